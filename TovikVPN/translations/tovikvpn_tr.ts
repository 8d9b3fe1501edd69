<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR">
<context>
    <name>ConnectionCoordinator</name>
    <message>
        <source>Answer</source>
        <translation>Yanıt</translation>
    </message>
    <message>
        <source>Signing in again takes a new one-time code.</source>
        <translation>Yeniden oturum açmak için yeni bir tek kullanımlık kod gerekir.</translation>
    </message>
    <message>
        <source>One-time code</source>
        <translation>Tek kullanımlık kod</translation>
    </message>
    <message>
        <source>The profile&apos;s private key is protected by a password.</source>
        <translation>Profilin özel anahtarı bir parolayla korunuyor.</translation>
    </message>
    <message>
        <source>Private key password</source>
        <translation>Özel anahtar parolası</translation>
    </message>
</context>
<context>
    <name>DiagnosticsArchive</name>
    <message>
        <source>The file couldn’t be saved.</source>
        <translation>Dosya kaydedilemedi.</translation>
    </message>
</context>
<context>
    <name>LogSources</name>
    <message>
        <source>The helper’s log cannot be read, so its events are missing. Members of the group “adm” may read it.</source>
        <translation>Yardımcı programın günlüğü okunamıyor, bu yüzden olayları eksik. “adm” grubunun üyeleri onu okuyabilir.</translation>
    </message>
</context>
<context>
    <name>ProfileEditor</name>
    <message>
        <source>Enter a name.</source>
        <translation>Bir ad girin.</translation>
    </message>
    <message>
        <source>Choose the profile&apos;s .ovpn file.</source>
        <translation>Profilin .ovpn dosyasını seçin.</translation>
    </message>
    <message>
        <source>Enter the server address.</source>
        <translation>Sunucu adresini girin.</translation>
    </message>
    <message>
        <source>MTU must be between 576 and 9000.</source>
        <translation>MTU 576 ile 9000 arasında olmalıdır.</translation>
    </message>
    <message>
        <source>For IPsec, enter only the server&apos;s name or address, without a port or path.</source>
        <translation>IPsec için yalnızca sunucunun adını ya da adresini girin; bağlantı noktası ya da yol eklemeyin.</translation>
    </message>
    <message>
        <source>Enter backup servers by name or address, without a port or path.</source>
        <translation>Yedek sunucuları adlarıyla ya da adresleriyle girin; bağlantı noktası ya da yol eklemeyin.</translation>
    </message>
    <message>
        <source>Enter the pre-shared key.</source>
        <translation>Ön paylaşımlı anahtarı girin.</translation>
    </message>
    <message>
        <source>The local ID may hold only letters, digits and . _ @ + -</source>
        <translation>Yerel kimlik yalnızca harf, rakam ve . _ @ + - içerebilir</translation>
    </message>
    <message>
        <source>Choose at least one DH group for phase 1.</source>
        <translation>1. aşama için en az bir DH grubu seçin.</translation>
    </message>
    <message>
        <source>The phase 1 key life must be %1 to %2 seconds.</source>
        <translation>1. aşamanın anahtar ömrü %1 ile %2 saniye arasında olmalıdır.</translation>
    </message>
    <message>
        <source>The phase 2 key life must be %1 to %2 seconds.</source>
        <translation>2. aşamanın anahtar ömrü %1 ile %2 saniye arasında olmalıdır.</translation>
    </message>
    <message>
        <source>Limit the phase 2 key life by seconds, kilobytes or both.</source>
        <translation>2. aşamanın anahtar ömrünü saniyeyle, kilobaytla ya da ikisiyle sınırlayın.</translation>
    </message>
    <message>
        <source>The phase 2 key life must be %1 to %2 kilobytes.</source>
        <translation>2. aşamanın anahtar ömrü %1 ile %2 kilobayt arasında olmalıdır.</translation>
    </message>
    <message>
        <source>The configuration&apos;s keys could not be read.</source>
        <translation>Yapılandırmanın anahtarları okunamadı.</translation>
    </message>
    <message>
        <source>The pre-shared key was not saved.</source>
        <translation>Ön paylaşımlı anahtar kaydedilmedi.</translation>
    </message>
    <message>
        <source>The configuration&apos;s keys were not saved.</source>
        <translation>Yapılandırmanın anahtarları kaydedilmedi.</translation>
    </message>
    <message>
        <source>The file cannot be read as an OpenVPN configuration.</source>
        <translation>Dosya bir OpenVPN yapılandırması olarak okunamıyor.</translation>
    </message>
    <message>
        <source>Delete “%1”?</source>
        <translation>“%1” silinsin mi?</translation>
    </message>
    <message>
        <source>Its saved password and pre-shared key are deleted too.</source>
        <translation>Kayıtlı parolası ve ön paylaşımlı anahtarı da silinir.</translation>
    </message>
    <message>
        <source>Its saved password and the configuration&apos;s keys are deleted too.</source>
        <translation>Kayıtlı parolası ve yapılandırmanın anahtarları da silinir.</translation>
    </message>
    <message>
        <source>Its saved password is deleted too.</source>
        <translation>Kayıtlı parolası da silinir.</translation>
    </message>
    <message>
        <source>Line %1 is not text.</source>
        <translation>%1. satır metin değil.</translation>
    </message>
    <message>
        <source>Line %1 cannot be read the way OpenVPN reads it: check its quotes and backslashes.</source>
        <translation>%1. satır OpenVPN&apos;in okuduğu biçimde okunamıyor: tırnaklarını ve ters eğik çizgilerini denetleyin.</translation>
    </message>
    <message>
        <source>Line %1 is longer than OpenVPN reads.</source>
        <translation>%1. satır OpenVPN&apos;in okuyabileceğinden uzun.</translation>
    </message>
    <message>
        <source>&lt;%1&gt; on line %2 is never closed.</source>
        <translation>%2. satırdaki &lt;%1&gt; hiç kapatılmıyor.</translation>
    </message>
    <message>
        <source>&lt;%1&gt; on line %2 does not hold what it should.</source>
        <translation>%2. satırdaki &lt;%1&gt; içermesi gerekeni içermiyor.</translation>
    </message>
    <message>
        <source>&lt;%1&gt; appears again on line %2.</source>
        <translation>&lt;%1&gt; %2. satırda yeniden geçiyor.</translation>
    </message>
    <message>
        <source>Line %1 puts a file inside &lt;connection&gt;, which Tovik VPN does not take.</source>
        <translation>%1. satır &lt;connection&gt; içine bir dosya koyuyor; Tovik VPN bunu kabul etmiyor.</translation>
    </message>
    <message>
        <source>The values of %1 on line %2 are not valid.</source>
        <translation>%2. satırdaki %1 değerleri geçerli değil.</translation>
    </message>
    <message>
        <source>%1 on line %2 cannot be inside &lt;connection&gt;.</source>
        <translation>%2. satırdaki %1 &lt;connection&gt; içinde olamaz.</translation>
    </message>
    <message>
        <source>Line %1 names %2, which is not next to the configuration.</source>
        <translation>%1. satır %2 dosyasını anıyor; bu dosya yapılandırmanın yanında değil.</translation>
    </message>
    <message>
        <source>Line %1 names %2, outside the configuration&apos;s folder.</source>
        <translation>%1. satır yapılandırmanın klasörü dışındaki %2 dosyasını anıyor.</translation>
    </message>
    <message>
        <source>The configuration asks for a TAP device (line %1), which Tovik VPN does not support.</source>
        <translation>Yapılandırma bir TAP aygıtı istiyor (%1. satır); Tovik VPN bunu desteklemiyor.</translation>
    </message>
    <message>
        <source>The configuration uses a static key instead of certificates (line %1), which OpenVPN 2.7 no longer allows.</source>
        <translation>Yapılandırma sertifikalar yerine statik bir anahtar kullanıyor (%1. satır); OpenVPN 2.7 buna artık izin vermiyor.</translation>
    </message>
    <message>
        <source>The file is larger than an OpenVPN configuration can be.</source>
        <translation>Dosya, bir OpenVPN yapılandırmasının olabileceğinden büyük.</translation>
    </message>
    <message>
        <source>This is not a client configuration.</source>
        <translation>Bu bir istemci yapılandırması değil.</translation>
    </message>
    <message>
        <source>The configuration names no server.</source>
        <translation>Yapılandırma hiçbir sunucu belirtmiyor.</translation>
    </message>
    <message>
        <source>The configuration has no CA certificate to check the server with.</source>
        <translation>Yapılandırmada sunucuyu denetleyecek bir CA sertifikası yok.</translation>
    </message>
    <message>
        <source>The configuration has a client certificate but not its key.</source>
        <translation>Yapılandırmada bir istemci sertifikası var ama anahtarı yok.</translation>
    </message>
    <message>
        <source>The configuration has a client key but not its certificate.</source>
        <translation>Yapılandırmada bir istemci anahtarı var ama sertifikası yok.</translation>
    </message>
    <message>
        <source>The configuration has no client certificate and asks for no password.</source>
        <translation>Yapılandırmada istemci sertifikası yok ve parola da istenmiyor.</translation>
    </message>
    <message>
        <source>%1 on line %2 cannot be used together with %3.</source>
        <translation>%2. satırdaki %1, %3 ile birlikte kullanılamaz.</translation>
    </message>
    <message>
        <source>Tovik VPN sets this itself</source>
        <translation>Tovik VPN bunu kendisi ayarlar</translation>
    </message>
    <message>
        <source>runs a program</source>
        <translation>bir program çalıştırır</translation>
    </message>
    <message>
        <source>loads code into OpenVPN</source>
        <translation>OpenVPN&apos;e kod yükler</translation>
    </message>
    <message>
        <source>for servers only</source>
        <translation>yalnızca sunucular için</translation>
    </message>
    <message>
        <source>for Windows or Linux only</source>
        <translation>yalnızca Windows ya da Linux için</translation>
    </message>
    <message>
        <source>not supported yet</source>
        <translation>henüz desteklenmiyor</translation>
    </message>
    <message>
        <source>OpenVPN 2.7 no longer has it</source>
        <translation>OpenVPN 2.7&apos;de artık yok</translation>
    </message>
    <message>
        <source>a password file: Tovik VPN asks, or keeps it in the keyring</source>
        <translation>bir parola dosyası: Tovik VPN parolayı sorar ya da anahtarlıkta saklar</translation>
    </message>
    <message>
        <source>unknown to Tovik VPN</source>
        <translation>Tovik VPN bunu tanımıyor</translation>
    </message>
    <message>
        <source>Line %1: %2 (%3)</source>
        <translation>%1. satır: %2 (%3)</translation>
    </message>
    <message>
        <source>The keyring is locked: unlock it and try again.</source>
        <translation>Anahtarlık kilitli: kilidini açıp yeniden deneyin.</translation>
    </message>
    <message>
        <source>No keyring is running.</source>
        <translation>Çalışan bir anahtarlık yok.</translation>
    </message>
    <message>
        <source>The keyring did not answer in time.</source>
        <translation>Anahtarlık zamanında yanıt vermedi.</translation>
    </message>
    <message>
        <source>The keyring reported: %1</source>
        <translation>Anahtarlığın bildirdiği: %1</translation>
    </message>
</context>
<context>
    <name>ProfileStore</name>
    <message>
        <source>Your profiles could not be saved.</source>
        <translation>Profilleriniz kaydedilemedi.</translation>
    </message>
    <message>
        <source>Your profiles could not be read.</source>
        <translation>Profilleriniz okunamadı.</translation>
    </message>
</context>
</TS>
