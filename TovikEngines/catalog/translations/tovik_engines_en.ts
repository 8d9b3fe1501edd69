<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>TovikEngines</name>
    <message>
        <source>stage.resolve</source>
        <translation>Server lookup</translation>
    </message>
    <message>
        <source>stage.tls</source>
        <translation>Secure connection</translation>
    </message>
    <message>
        <source>stage.auth</source>
        <translation>Sign-in</translation>
    </message>
    <message>
        <source>stage.config</source>
        <translation>Configuration</translation>
    </message>
    <message>
        <source>stage.tunnel</source>
        <translation>Tunnel setup</translation>
    </message>
    <message>
        <source>stage.routes_dns</source>
        <translation>Routes and DNS</translation>
    </message>
    <message>
        <source>stage.connected</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>stage.disconnect</source>
        <translation>Disconnection</translation>
    </message>
    <message>
        <source>error.invalid_input.reason</source>
        <translation>The connection settings are not valid.</translation>
    </message>
    <message>
        <source>error.invalid_input.suggestion</source>
        <translation>Check the profile's settings and try again.</translation>
    </message>
    <message>
        <source>error.resolve_failed.reason</source>
        <translation>The server's name could not be found.</translation>
    </message>
    <message>
        <source>error.resolve_failed.suggestion</source>
        <translation>Check the server address in the profile and your internet connection.</translation>
    </message>
    <message>
        <source>error.connect_failed.reason</source>
        <translation>The server could not be reached.</translation>
    </message>
    <message>
        <source>error.connect_failed.suggestion</source>
        <translation>Check your internet connection and try again. If it keeps failing, the server may be down.</translation>
    </message>
    <message>
        <source>error.tls_failed.reason</source>
        <translation>A secure connection to the server could not be made.</translation>
    </message>
    <message>
        <source>error.tls_failed.suggestion</source>
        <translation>Try again later. If it keeps failing, tell your network administrator.</translation>
    </message>
    <message>
        <source>error.cert_rejected.reason</source>
        <translation>The server's certificate was not accepted.</translation>
    </message>
    <message>
        <source>error.cert_rejected.suggestion</source>
        <translation>Connect only if you trust this server. Ask your network administrator whether this certificate is expected.</translation>
    </message>
    <message>
        <source>error.cert_rejected.suggestion.openvpn</source>
        <translation>The server's certificate does not match the profile's configuration. Import an up-to-date .ovpn file from your VPN provider.</translation>
    </message>
    <message>
        <source>error.cert_pin_mismatch.reason</source>
        <translation>The server presented a different certificate from the one you accepted before.</translation>
    </message>
    <message>
        <source>error.cert_pin_mismatch.suggestion</source>
        <translation>Someone may be intercepting the connection, or the server's certificate was replaced. Check with your network administrator before you connect again.</translation>
    </message>
    <message>
        <source>error.auth_failed.reason</source>
        <translation>Sign-in failed.</translation>
    </message>
    <message>
        <source>error.auth_failed.suggestion</source>
        <translation>Check your username and password and try again.</translation>
    </message>
    <message>
        <source>error.auth_cancelled.reason</source>
        <translation>Sign-in was cancelled.</translation>
    </message>
    <message>
        <source>error.auth_cancelled.suggestion</source>
        <translation>Connect again when you are ready to sign in.</translation>
    </message>
    <message>
        <source>error.saml_unsupported.reason</source>
        <translation>The server asks for a web sign-in, which this app does not support for this kind of server.</translation>
    </message>
    <message>
        <source>error.saml_unsupported.suggestion</source>
        <translation>Ask your network administrator which sign-in method to use, and choose it in the profile.</translation>
    </message>
    <message>
        <source>error.session_rejected.reason</source>
        <translation>The server did not accept the session.</translation>
    </message>
    <message>
        <source>error.session_rejected.suggestion</source>
        <translation>Connect again and sign in.</translation>
    </message>
    <message>
        <source>error.session_expired.reason</source>
        <translation>Your session has expired.</translation>
    </message>
    <message>
        <source>error.session_expired.suggestion</source>
        <translation>Connect again to sign in.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.reason</source>
        <translation>The connection was lost and the session could not be resumed.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.suggestion</source>
        <translation>Connect again.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.reason.openvpn</source>
        <translation>The connection was lost and the OpenVPN session could not be restarted.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.suggestion.openvpn</source>
        <translation>Connect again. If the server asks for a one-time code, enter a new one.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.reason.strongswan</source>
        <translation>The connection was lost and the IPsec session could not be set up again.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.suggestion.strongswan</source>
        <translation>Connect again. If your password is not saved, you will be asked to sign in again.</translation>
    </message>
    <message>
        <source>error.proposal_mismatch.reason</source>
        <translation>The server and this app could not agree on encryption settings.</translation>
    </message>
    <message>
        <source>error.proposal_mismatch.suggestion</source>
        <translation>Ask your network administrator for the correct IPsec settings and enter them in the profile.</translation>
    </message>
    <message>
        <source>error.proposal_mismatch.suggestion.openvpn</source>
        <translation>The server may require a cipher that this configuration does not allow. Import an up-to-date .ovpn file from your VPN provider.</translation>
    </message>
    <message>
        <source>error.psk_rejected.reason</source>
        <translation>The server did not accept the pre-shared key.</translation>
    </message>
    <message>
        <source>error.psk_rejected.suggestion</source>
        <translation>Check the pre-shared key in the profile with your network administrator.</translation>
    </message>
    <message>
        <source>error.ike_port_busy.reason</source>
        <translation>Another program is using the network ports that IPsec needs.</translation>
    </message>
    <message>
        <source>error.ike_port_busy.suggestion</source>
        <translation>Quit other VPN programs and try again.</translation>
    </message>
    <message>
        <source>error.auth_timeout.reason</source>
        <translation>Sign-in took too long.</translation>
    </message>
    <message>
        <source>error.auth_timeout.suggestion</source>
        <translation>Try again. If it keeps happening, tell your network administrator.</translation>
    </message>
    <message>
        <source>error.server_terminated.reason</source>
        <translation>The server ended the connection.</translation>
    </message>
    <message>
        <source>error.server_terminated.suggestion</source>
        <translation>Connect again. If it keeps happening, tell your network administrator.</translation>
    </message>
    <message>
        <source>error.tunnel_setup_failed.reason</source>
        <translation>The VPN tunnel could not be set up on this computer.</translation>
    </message>
    <message>
        <source>error.tunnel_setup_failed.suggestion</source>
        <translation>Quit other VPN programs and try again. If it keeps failing, restart the computer.</translation>
    </message>
    <message>
        <source>error.script_failed.reason</source>
        <translation>The VPN's network settings could not be applied.</translation>
    </message>
    <message>
        <source>error.script_failed.suggestion</source>
        <translation>Disconnect and connect again. If it keeps failing, send the logs to your network administrator.</translation>
    </message>
    <message>
        <source>error.reconnect_timeout.reason</source>
        <translation>The connection was lost and could not be restored in time.</translation>
    </message>
    <message>
        <source>error.reconnect_timeout.suggestion</source>
        <translation>Check your internet connection and connect again.</translation>
    </message>
    <message>
        <source>error.protocol_error.reason</source>
        <translation>The server sent an answer that this app does not understand.</translation>
    </message>
    <message>
        <source>error.protocol_error.suggestion</source>
        <translation>Check that the profile's VPN type matches the server. If it does, send the logs to your network administrator.</translation>
    </message>
    <message>
        <source>error.engine_crashed.reason</source>
        <translation>The VPN engine stopped unexpectedly.</translation>
    </message>
    <message>
        <source>error.engine_crashed.suggestion</source>
        <translation>Connect again. If it keeps happening, send the logs to the app's support.</translation>
    </message>
    <message>
        <source>error.internal.reason</source>
        <translation>Something went wrong in the app.</translation>
    </message>
    <message>
        <source>error.internal.suggestion</source>
        <translation>Try again. If it keeps happening, send the logs to the app's support.</translation>
    </message>
    <message>
        <source>field.username</source>
        <translation>Username</translation>
    </message>
    <message>
        <source>field.password</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>field.code</source>
        <translation>Code</translation>
    </message>
    <message>
        <source>field.one_time_code</source>
        <translation>One-time code</translation>
    </message>
    <message>
        <source>openvpn.fields_missing</source>
        <translation>Fill in every field.</translation>
    </message>
    <message>
        <source>openvpn.password_too_long</source>
        <translation>The password and code together are too long to send to the server.</translation>
    </message>
    <message>
        <source>ipsec.username_missing</source>
        <translation>Enter your username.</translation>
    </message>
    <message>
        <source>trust.reason.unreadable</source>
        <translation>The server sent a certificate that cannot be read.</translation>
    </message>
    <message>
        <source>trust.reason.not_evaluated</source>
        <translation>The certificate could not be evaluated.</translation>
    </message>
    <message>
        <source>trust.reason.not_trusted</source>
        <translation>The certificate is not trusted.</translation>
    </message>
    <message>
        <source>trust.reason.self_signed</source>
        <translation>The certificate is self-signed: no authority that this computer trusts vouches for it.</translation>
    </message>
    <message>
        <source>trust.reason.unknown_issuer</source>
        <translation>The certificate was issued by an authority that this computer does not trust.</translation>
    </message>
    <message>
        <source>trust.reason.expired</source>
        <translation>The certificate has expired.</translation>
    </message>
    <message>
        <source>trust.reason.issuer_expired</source>
        <translation>A certificate in the server's chain has expired.</translation>
    </message>
    <message>
        <source>trust.reason.not_yet_valid</source>
        <translation>The certificate is not valid yet.</translation>
    </message>
    <message>
        <source>trust.reason.issuer_not_yet_valid</source>
        <translation>A certificate in the server's chain is not valid yet.</translation>
    </message>
    <message>
        <source>trust.reason.other_name</source>
        <translation>The certificate was issued for a different server name.</translation>
    </message>
    <message>
        <source>trust.reason.wrong_purpose</source>
        <translation>The certificate is not meant for a server.</translation>
    </message>
    <message>
        <source>trust.reason.weak</source>
        <translation>The certificate uses a key or signature that is too weak.</translation>
    </message>
    <message>
        <source>trust.reason.bad_signature</source>
        <translation>A signature in the server's certificate chain is not valid.</translation>
    </message>
    <message>
        <source>trust.reason.revoked</source>
        <translation>The certificate has been revoked.</translation>
    </message>
    <message>
        <source>trust.reason.other</source>
        <translation>The certificate could not be verified: %1</translation>
    </message>
</context>
</TS>
