<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR" sourcelanguage="en">
<context>
    <name>TovikEngines</name>
    <message>
        <source>stage.resolve</source>
        <translation>Sunucu adresini bulma</translation>
    </message>
    <message>
        <source>stage.tls</source>
        <translation>Güvenli bağlantı</translation>
    </message>
    <message>
        <source>stage.auth</source>
        <translation>Oturum açma</translation>
    </message>
    <message>
        <source>stage.config</source>
        <translation>Yapılandırma</translation>
    </message>
    <message>
        <source>stage.tunnel</source>
        <translation>Tünel kurulumu</translation>
    </message>
    <message>
        <source>stage.routes_dns</source>
        <translation>Yönlendirme ve DNS</translation>
    </message>
    <message>
        <source>stage.connected</source>
        <translation>Bağlı</translation>
    </message>
    <message>
        <source>stage.disconnect</source>
        <translation>Bağlantıyı kesme</translation>
    </message>
    <message>
        <source>error.invalid_input.reason</source>
        <translation>Bağlantı ayarları geçerli değil.</translation>
    </message>
    <message>
        <source>error.invalid_input.suggestion</source>
        <translation>Profilin ayarlarını kontrol edip yeniden deneyin.</translation>
    </message>
    <message>
        <source>error.resolve_failed.reason</source>
        <translation>Sunucunun adı bulunamadı.</translation>
    </message>
    <message>
        <source>error.resolve_failed.suggestion</source>
        <translation>Profildeki sunucu adresini ve internet bağlantınızı kontrol edin.</translation>
    </message>
    <message>
        <source>error.connect_failed.reason</source>
        <translation>Sunucuya ulaşılamadı.</translation>
    </message>
    <message>
        <source>error.connect_failed.suggestion</source>
        <translation>İnternet bağlantınızı kontrol edip yeniden deneyin. Sorun sürerse sunucu çalışmıyor olabilir.</translation>
    </message>
    <message>
        <source>error.tls_failed.reason</source>
        <translation>Sunucuyla güvenli bir bağlantı kurulamadı.</translation>
    </message>
    <message>
        <source>error.tls_failed.suggestion</source>
        <translation>Daha sonra yeniden deneyin. Sorun sürerse ağ yöneticinize bildirin.</translation>
    </message>
    <message>
        <source>error.cert_rejected.reason</source>
        <translation>Sunucunun sertifikası kabul edilmedi.</translation>
    </message>
    <message>
        <source>error.cert_rejected.suggestion</source>
        <translation>Yalnızca bu sunucuya güveniyorsanız bağlanın. Bu sertifikanın beklenen sertifika olup olmadığını ağ yöneticinize sorun.</translation>
    </message>
    <message>
        <source>error.cert_rejected.suggestion.openvpn</source>
        <translation>Sunucunun sertifikası profilin yapılandırmasıyla uyuşmuyor. VPN sağlayıcınızdan güncel bir .ovpn dosyası alıp içe aktarın.</translation>
    </message>
    <message>
        <source>error.cert_pin_mismatch.reason</source>
        <translation>Sunucu, daha önce kabul ettiğiniz sertifikadan farklı bir sertifika sundu.</translation>
    </message>
    <message>
        <source>error.cert_pin_mismatch.suggestion</source>
        <translation>Bağlantı başkası tarafından dinleniyor olabilir ya da sunucunun sertifikası değiştirilmiş olabilir. Yeniden bağlanmadan önce ağ yöneticinize danışın.</translation>
    </message>
    <message>
        <source>error.auth_failed.reason</source>
        <translation>Oturum açılamadı.</translation>
    </message>
    <message>
        <source>error.auth_failed.suggestion</source>
        <translation>Kullanıcı adınızı ve parolanızı kontrol edip yeniden deneyin.</translation>
    </message>
    <message>
        <source>error.auth_cancelled.reason</source>
        <translation>Oturum açma iptal edildi.</translation>
    </message>
    <message>
        <source>error.auth_cancelled.suggestion</source>
        <translation>Oturum açmaya hazır olduğunuzda yeniden bağlanın.</translation>
    </message>
    <message>
        <source>error.saml_unsupported.reason</source>
        <translation>Sunucu web üzerinden oturum açılmasını istiyor; bu uygulama bu tür sunucularda bunu desteklemiyor.</translation>
    </message>
    <message>
        <source>error.saml_unsupported.suggestion</source>
        <translation>Hangi oturum açma yöntemini kullanmanız gerektiğini ağ yöneticinize sorun ve profilde bu yöntemi seçin.</translation>
    </message>
    <message>
        <source>error.session_rejected.reason</source>
        <translation>Sunucu oturumu kabul etmedi.</translation>
    </message>
    <message>
        <source>error.session_rejected.suggestion</source>
        <translation>Yeniden bağlanıp oturum açın.</translation>
    </message>
    <message>
        <source>error.session_expired.reason</source>
        <translation>Oturumunuzun süresi doldu.</translation>
    </message>
    <message>
        <source>error.session_expired.suggestion</source>
        <translation>Oturum açmak için yeniden bağlanın.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.reason</source>
        <translation>Bağlantı koptu ve oturum sürdürülemedi.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.suggestion</source>
        <translation>Yeniden bağlanın.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.reason.openvpn</source>
        <translation>Bağlantı koptu ve OpenVPN oturumu yeniden başlatılamadı.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.suggestion.openvpn</source>
        <translation>Yeniden bağlanın. Sunucu tek kullanımlık kod isterse yeni bir kod girin.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.reason.strongswan</source>
        <translation>Bağlantı koptu ve IPsec oturumu yeniden kurulamadı.</translation>
    </message>
    <message>
        <source>error.session_not_resumed.suggestion.strongswan</source>
        <translation>Yeniden bağlanın. Parolanız kayıtlı değilse yeniden oturum açmanız istenecek.</translation>
    </message>
    <message>
        <source>error.proposal_mismatch.reason</source>
        <translation>Sunucu ile bu uygulama şifreleme ayarlarında uzlaşamadı.</translation>
    </message>
    <message>
        <source>error.proposal_mismatch.suggestion</source>
        <translation>Doğru IPsec ayarlarını ağ yöneticinizden öğrenip profile girin.</translation>
    </message>
    <message>
        <source>error.proposal_mismatch.suggestion.openvpn</source>
        <translation>Sunucu, bu yapılandırmanın izin vermediği bir şifreleme yöntemi istiyor olabilir. VPN sağlayıcınızdan güncel bir .ovpn dosyası alıp içe aktarın.</translation>
    </message>
    <message>
        <source>error.psk_rejected.reason</source>
        <translation>Sunucu ön paylaşımlı anahtarı kabul etmedi.</translation>
    </message>
    <message>
        <source>error.psk_rejected.suggestion</source>
        <translation>Profildeki ön paylaşımlı anahtarı ağ yöneticinizle birlikte kontrol edin.</translation>
    </message>
    <message>
        <source>error.ike_port_busy.reason</source>
        <translation>IPsec'in ihtiyaç duyduğu ağ bağlantı noktalarını başka bir program kullanıyor.</translation>
    </message>
    <message>
        <source>error.ike_port_busy.suggestion</source>
        <translation>Diğer VPN programlarını kapatıp yeniden deneyin.</translation>
    </message>
    <message>
        <source>error.auth_timeout.reason</source>
        <translation>Oturum açma çok uzun sürdü.</translation>
    </message>
    <message>
        <source>error.auth_timeout.suggestion</source>
        <translation>Yeniden deneyin. Bu durum tekrarlanırsa ağ yöneticinize bildirin.</translation>
    </message>
    <message>
        <source>error.server_terminated.reason</source>
        <translation>Sunucu bağlantıyı sonlandırdı.</translation>
    </message>
    <message>
        <source>error.server_terminated.suggestion</source>
        <translation>Yeniden bağlanın. Bu durum tekrarlanırsa ağ yöneticinize bildirin.</translation>
    </message>
    <message>
        <source>error.tunnel_setup_failed.reason</source>
        <translation>VPN tüneli bu bilgisayarda kurulamadı.</translation>
    </message>
    <message>
        <source>error.tunnel_setup_failed.suggestion</source>
        <translation>Diğer VPN programlarını kapatıp yeniden deneyin. Sorun sürerse bilgisayarı yeniden başlatın.</translation>
    </message>
    <message>
        <source>error.script_failed.reason</source>
        <translation>VPN'in ağ ayarları uygulanamadı.</translation>
    </message>
    <message>
        <source>error.script_failed.suggestion</source>
        <translation>Bağlantıyı kesip yeniden bağlanın. Sorun sürerse günlükleri ağ yöneticinize gönderin.</translation>
    </message>
    <message>
        <source>error.reconnect_timeout.reason</source>
        <translation>Bağlantı koptu ve zamanında yeniden kurulamadı.</translation>
    </message>
    <message>
        <source>error.reconnect_timeout.suggestion</source>
        <translation>İnternet bağlantınızı kontrol edip yeniden bağlanın.</translation>
    </message>
    <message>
        <source>error.protocol_error.reason</source>
        <translation>Sunucu, bu uygulamanın anlamadığı bir yanıt gönderdi.</translation>
    </message>
    <message>
        <source>error.protocol_error.suggestion</source>
        <translation>Profildeki VPN türünün sunucuyla uyuştuğunu kontrol edin. Uyuşuyorsa günlükleri ağ yöneticinize gönderin.</translation>
    </message>
    <message>
        <source>error.engine_crashed.reason</source>
        <translation>VPN motoru beklenmedik biçimde durdu.</translation>
    </message>
    <message>
        <source>error.engine_crashed.suggestion</source>
        <translation>Yeniden bağlanın. Bu durum tekrarlanırsa günlükleri uygulamanın destek ekibine gönderin.</translation>
    </message>
    <message>
        <source>error.internal.reason</source>
        <translation>Uygulamada bir sorun oluştu.</translation>
    </message>
    <message>
        <source>error.internal.suggestion</source>
        <translation>Yeniden deneyin. Bu durum tekrarlanırsa günlükleri uygulamanın destek ekibine gönderin.</translation>
    </message>
    <message>
        <source>field.username</source>
        <translation>Kullanıcı adı</translation>
    </message>
    <message>
        <source>field.password</source>
        <translation>Parola</translation>
    </message>
    <message>
        <source>field.code</source>
        <translation>Kod</translation>
    </message>
    <message>
        <source>field.one_time_code</source>
        <translation>Tek kullanımlık kod</translation>
    </message>
    <message>
        <source>openvpn.fields_missing</source>
        <translation>Lütfen tüm alanları doldurun.</translation>
    </message>
    <message>
        <source>openvpn.password_too_long</source>
        <translation>Parola ve kod birlikte sunucuya gönderilemeyecek kadar uzun.</translation>
    </message>
    <message>
        <source>ipsec.username_missing</source>
        <translation>Kullanıcı adınızı girin.</translation>
    </message>
    <message>
        <source>trust.reason.unreadable</source>
        <translation>Sunucu okunamayan bir sertifika gönderdi.</translation>
    </message>
    <message>
        <source>trust.reason.not_evaluated</source>
        <translation>Sertifika değerlendirilemedi.</translation>
    </message>
    <message>
        <source>trust.reason.not_trusted</source>
        <translation>Sertifikaya güvenilmiyor.</translation>
    </message>
    <message>
        <source>trust.reason.self_signed</source>
        <translation>Sertifika kendinden imzalı: bu bilgisayarın güvendiği hiçbir yetkili onu onaylamıyor.</translation>
    </message>
    <message>
        <source>trust.reason.unknown_issuer</source>
        <translation>Sertifika, bu bilgisayarın güvenmediği bir yetkili tarafından verilmiş.</translation>
    </message>
    <message>
        <source>trust.reason.expired</source>
        <translation>Sertifikanın süresi dolmuş.</translation>
    </message>
    <message>
        <source>trust.reason.issuer_expired</source>
        <translation>Sunucunun sertifika zincirindeki bir sertifikanın süresi dolmuş.</translation>
    </message>
    <message>
        <source>trust.reason.not_yet_valid</source>
        <translation>Sertifika henüz geçerli değil.</translation>
    </message>
    <message>
        <source>trust.reason.issuer_not_yet_valid</source>
        <translation>Sunucunun sertifika zincirindeki bir sertifika henüz geçerli değil.</translation>
    </message>
    <message>
        <source>trust.reason.other_name</source>
        <translation>Sertifika farklı bir sunucu adı için verilmiş.</translation>
    </message>
    <message>
        <source>trust.reason.wrong_purpose</source>
        <translation>Sertifika bir sunucuda kullanılmak için verilmemiş.</translation>
    </message>
    <message>
        <source>trust.reason.weak</source>
        <translation>Sertifika çok zayıf bir anahtar ya da imza kullanıyor.</translation>
    </message>
    <message>
        <source>trust.reason.bad_signature</source>
        <translation>Sunucunun sertifika zincirindeki bir imza geçerli değil.</translation>
    </message>
    <message>
        <source>trust.reason.revoked</source>
        <translation>Sertifika iptal edilmiş.</translation>
    </message>
    <message>
        <source>trust.reason.other</source>
        <translation>Sertifika doğrulanamadı: %1</translation>
    </message>
</context>
</TS>
