<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ConnectionCoordinator</name>
    <message>
        <source>Answer</source>
        <translation>Answer</translation>
    </message>
    <message>
        <source>Signing in again takes a new one-time code.</source>
        <translation>Signing in again takes a new one-time code.</translation>
    </message>
    <message>
        <source>One-time code</source>
        <translation>One-time code</translation>
    </message>
    <message>
        <source>The profile&apos;s private key is protected by a password.</source>
        <translation>The profile&apos;s private key is protected by a password.</translation>
    </message>
    <message>
        <source>Private key password</source>
        <translation>Private key password</translation>
    </message>
</context>
<context>
    <name>DiagnosticsArchive</name>
    <message>
        <source>The file couldn’t be saved.</source>
        <translation>The file couldn’t be saved.</translation>
    </message>
</context>
<context>
    <name>LogSources</name>
    <message>
        <source>The helper’s log cannot be read, so its events are missing. Members of the group “adm” may read it.</source>
        <translation>The helper’s log cannot be read, so its events are missing. Members of the group “adm” may read it.</translation>
    </message>
</context>
<context>
    <name>ProfileEditor</name>
    <message>
        <source>Enter a name.</source>
        <translation>Enter a name.</translation>
    </message>
    <message>
        <source>Choose the profile&apos;s .ovpn file.</source>
        <translation>Choose the profile&apos;s .ovpn file.</translation>
    </message>
    <message>
        <source>Enter the server address.</source>
        <translation>Enter the server address.</translation>
    </message>
    <message>
        <source>MTU must be between 576 and 9000.</source>
        <translation>MTU must be between 576 and 9000.</translation>
    </message>
    <message>
        <source>For IPsec, enter only the server&apos;s name or address, without a port or path.</source>
        <translation>For IPsec, enter only the server&apos;s name or address, without a port or path.</translation>
    </message>
    <message>
        <source>Enter backup servers by name or address, without a port or path.</source>
        <translation>Enter backup servers by name or address, without a port or path.</translation>
    </message>
    <message>
        <source>Enter the pre-shared key.</source>
        <translation>Enter the pre-shared key.</translation>
    </message>
    <message>
        <source>The local ID may hold only letters, digits and . _ @ + -</source>
        <translation>The local ID may hold only letters, digits and . _ @ + -</translation>
    </message>
    <message>
        <source>Choose at least one DH group for phase 1.</source>
        <translation>Choose at least one DH group for phase 1.</translation>
    </message>
    <message>
        <source>The phase 1 key life must be %1 to %2 seconds.</source>
        <translation>The phase 1 key life must be %1 to %2 seconds.</translation>
    </message>
    <message>
        <source>The phase 2 key life must be %1 to %2 seconds.</source>
        <translation>The phase 2 key life must be %1 to %2 seconds.</translation>
    </message>
    <message>
        <source>Limit the phase 2 key life by seconds, kilobytes or both.</source>
        <translation>Limit the phase 2 key life by seconds, kilobytes or both.</translation>
    </message>
    <message>
        <source>The phase 2 key life must be %1 to %2 kilobytes.</source>
        <translation>The phase 2 key life must be %1 to %2 kilobytes.</translation>
    </message>
    <message>
        <source>The configuration&apos;s keys could not be read.</source>
        <translation>The configuration&apos;s keys could not be read.</translation>
    </message>
    <message>
        <source>The pre-shared key was not saved.</source>
        <translation>The pre-shared key was not saved.</translation>
    </message>
    <message>
        <source>The configuration&apos;s keys were not saved.</source>
        <translation>The configuration&apos;s keys were not saved.</translation>
    </message>
    <message>
        <source>The file cannot be read as an OpenVPN configuration.</source>
        <translation>The file cannot be read as an OpenVPN configuration.</translation>
    </message>
    <message>
        <source>Delete “%1”?</source>
        <translation>Delete “%1”?</translation>
    </message>
    <message>
        <source>Its saved password and pre-shared key are deleted too.</source>
        <translation>Its saved password and pre-shared key are deleted too.</translation>
    </message>
    <message>
        <source>Its saved password and the configuration&apos;s keys are deleted too.</source>
        <translation>Its saved password and the configuration&apos;s keys are deleted too.</translation>
    </message>
    <message>
        <source>Its saved password is deleted too.</source>
        <translation>Its saved password is deleted too.</translation>
    </message>
    <message>
        <source>Line %1 is not text.</source>
        <translation>Line %1 is not text.</translation>
    </message>
    <message>
        <source>Line %1 cannot be read the way OpenVPN reads it: check its quotes and backslashes.</source>
        <translation>Line %1 cannot be read the way OpenVPN reads it: check its quotes and backslashes.</translation>
    </message>
    <message>
        <source>Line %1 is longer than OpenVPN reads.</source>
        <translation>Line %1 is longer than OpenVPN reads.</translation>
    </message>
    <message>
        <source>&lt;%1&gt; on line %2 is never closed.</source>
        <translation>&lt;%1&gt; on line %2 is never closed.</translation>
    </message>
    <message>
        <source>&lt;%1&gt; on line %2 does not hold what it should.</source>
        <translation>&lt;%1&gt; on line %2 does not hold what it should.</translation>
    </message>
    <message>
        <source>&lt;%1&gt; appears again on line %2.</source>
        <translation>&lt;%1&gt; appears again on line %2.</translation>
    </message>
    <message>
        <source>Line %1 puts a file inside &lt;connection&gt;, which Tovik VPN does not take.</source>
        <translation>Line %1 puts a file inside &lt;connection&gt;, which Tovik VPN does not take.</translation>
    </message>
    <message>
        <source>The values of %1 on line %2 are not valid.</source>
        <translation>The values of %1 on line %2 are not valid.</translation>
    </message>
    <message>
        <source>%1 on line %2 cannot be inside &lt;connection&gt;.</source>
        <translation>%1 on line %2 cannot be inside &lt;connection&gt;.</translation>
    </message>
    <message>
        <source>Line %1 names %2, which is not next to the configuration.</source>
        <translation>Line %1 names %2, which is not next to the configuration.</translation>
    </message>
    <message>
        <source>Line %1 names %2, outside the configuration&apos;s folder.</source>
        <translation>Line %1 names %2, outside the configuration&apos;s folder.</translation>
    </message>
    <message>
        <source>The configuration asks for a TAP device (line %1), which Tovik VPN does not support.</source>
        <translation>The configuration asks for a TAP device (line %1), which Tovik VPN does not support.</translation>
    </message>
    <message>
        <source>The configuration uses a static key instead of certificates (line %1), which OpenVPN 2.7 no longer allows.</source>
        <translation>The configuration uses a static key instead of certificates (line %1), which OpenVPN 2.7 no longer allows.</translation>
    </message>
    <message>
        <source>The file is larger than an OpenVPN configuration can be.</source>
        <translation>The file is larger than an OpenVPN configuration can be.</translation>
    </message>
    <message>
        <source>This is not a client configuration.</source>
        <translation>This is not a client configuration.</translation>
    </message>
    <message>
        <source>The configuration names no server.</source>
        <translation>The configuration names no server.</translation>
    </message>
    <message>
        <source>The configuration has no CA certificate to check the server with.</source>
        <translation>The configuration has no CA certificate to check the server with.</translation>
    </message>
    <message>
        <source>The configuration has a client certificate but not its key.</source>
        <translation>The configuration has a client certificate but not its key.</translation>
    </message>
    <message>
        <source>The configuration has a client key but not its certificate.</source>
        <translation>The configuration has a client key but not its certificate.</translation>
    </message>
    <message>
        <source>The configuration has no client certificate and asks for no password.</source>
        <translation>The configuration has no client certificate and asks for no password.</translation>
    </message>
    <message>
        <source>%1 on line %2 cannot be used together with %3.</source>
        <translation>%1 on line %2 cannot be used together with %3.</translation>
    </message>
    <message>
        <source>Tovik VPN sets this itself</source>
        <translation>Tovik VPN sets this itself</translation>
    </message>
    <message>
        <source>runs a program</source>
        <translation>runs a program</translation>
    </message>
    <message>
        <source>loads code into OpenVPN</source>
        <translation>loads code into OpenVPN</translation>
    </message>
    <message>
        <source>for servers only</source>
        <translation>for servers only</translation>
    </message>
    <message>
        <source>for Windows or Linux only</source>
        <translation>for Windows or Linux only</translation>
    </message>
    <message>
        <source>not supported yet</source>
        <translation>not supported yet</translation>
    </message>
    <message>
        <source>OpenVPN 2.7 no longer has it</source>
        <translation>OpenVPN 2.7 no longer has it</translation>
    </message>
    <message>
        <source>a password file: Tovik VPN asks, or keeps it in the keyring</source>
        <translation>a password file: Tovik VPN asks, or keeps it in the keyring</translation>
    </message>
    <message>
        <source>unknown to Tovik VPN</source>
        <translation>unknown to Tovik VPN</translation>
    </message>
    <message>
        <source>Line %1: %2 (%3)</source>
        <translation>Line %1: %2 (%3)</translation>
    </message>
    <message>
        <source>The keyring is locked: unlock it and try again.</source>
        <translation>The keyring is locked: unlock it and try again.</translation>
    </message>
    <message>
        <source>No keyring is running.</source>
        <translation>No keyring is running.</translation>
    </message>
    <message>
        <source>The keyring did not answer in time.</source>
        <translation>The keyring did not answer in time.</translation>
    </message>
    <message>
        <source>The keyring reported: %1</source>
        <translation>The keyring reported: %1</translation>
    </message>
</context>
<context>
    <name>ProfileStore</name>
    <message>
        <source>Your profiles could not be saved.</source>
        <translation>Your profiles could not be saved.</translation>
    </message>
    <message>
        <source>Your profiles could not be read.</source>
        <translation>Your profiles could not be read.</translation>
    </message>
</context>
</TS>
