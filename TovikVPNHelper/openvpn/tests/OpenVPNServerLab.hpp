// The openvpn 2.6 server every sign-in test of the OpenVPN supervisor talks
// to: the lab's OpenVPNPeer with a sign-in script, DNS and a route pushed,
// and the start data a client sends for it.
//
// The script's verdict on each sign-in (user name and password, via-file):
// "alice" with "secret"; "sc" with the static-challenge form of "secret" and
// "123456"; "crv" gets a CRV1 challenge for "crvuser", who passes with
// "4242"; "evil" gets one whose user name holds a line feed and a command;
// "crt" is held pending with a CR_TEXT challenge that "tok-4711" answers.
// Every user name it saw is in signIns(), every CR_TEXT response in
// responses().
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TovikVPNHelper/openvpn/tests/OpenVPNTestSupport.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/profile/TunnelCredentials.hpp"
#include "tests/lab/OpenVPNPeer.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik::testing {

class OpenVPNServerLab {
 public:
  static constexpr const char* serverAddress = "10.203.0.1";

  static std::string unavailableReason() { return lab::OpenVPNPeer::unavailableReason(); }

  // `serverLines` are added to the server's configuration.
  explicit OpenVPNServerLab(const std::vector<std::string>& serverLines = {}) {
    namespace fs = std::filesystem;
    fs::permissions(scripts_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(authScript()) << R"script(#!/bin/sh
u=$(sed -n 1p "$1"); p=$(sed -n 2p "$1")
b64() { printf %s "$1" | base64 -w0; }
echo "$u" >> "$0.log"
case "$u" in
  alice) [ "$p" = secret ] && exit 0 ;;
  sc) [ "$p" = "SCRV1:$(b64 secret):$(b64 123456)" ] && exit 0 ;;
  crv) printf 'CRV1:R,E:st123:%s:Enter the code' "$(b64 crvuser)" > "$auth_failed_reason_file"; exit 1 ;;
  crvuser) [ "$p" = "CRV1::st123::4242" ] && exit 0 ;;
  evil) printf 'CRV1:R,E:st9:%s:Code' "$(printf 'x"\nsignal SIGUSR2\n' | base64 -w0)" > "$auth_failed_reason_file"
        exit 1 ;;
  crt) printf '60\ncrtext\nCR_TEXT:R,E:Your token?\n' > "$auth_pending_file"; exit 2 ;;
esac
exit 1
)script";
    fs::permissions(authScript(), fs::perms::owner_all);
    std::ofstream(responseScript()) << R"script(#!/bin/sh
r=$(cat "$1"); echo "$r" >> "$0.log"
[ "$r" = "$(printf %s tok-4711 | base64 -w0)" ] && echo 1 > "$auth_control_file" || echo 0 > "$auth_control_file"
)script";
    fs::permissions(responseScript(), fs::perms::owner_all);
    std::vector<std::string> lines{
        "script-security 2",
        "auth-user-pass-verify " + authScript().string() + " via-file",
        "client-crresponse " + responseScript().string(),
        "tmp-dir " + scripts_.path().string(),
        R"(push "dhcp-option DNS 10.8.0.53")",
        R"(push "dhcp-option DOMAIN corp.example")",
        R"(push "route 10.99.0.0 255.255.0.0")",
    };
    lines.insert(lines.end(), serverLines.begin(), serverLines.end());
    peer_.emplace(lines);
  }

  lab::OpenVPNPeer& peer() { return *peer_; }
  std::filesystem::path pki() const { return peer_->folder() / "pki"; }
  std::filesystem::path authScript() const { return scripts_.path() / "auth.sh"; }
  std::filesystem::path responseScript() const { return scripts_.path() / "crresponse.sh"; }
  const std::filesystem::path& scripts() const { return scripts_.path(); }
  std::string signIns() const { return readAll(authScript().string() + ".log"); }
  std::string responses() const { return readAll(responseScript().string() + ".log"); }

  // The configuration as the app sends it: the importer's rendering with the
  // key among the secrets; `key` replaces the client's plain key.
  OpenVPNStart startFor(const std::string& username, const std::string& extra = "",
                        const std::filesystem::path& key = {}) const {
    std::string text = "client\ndev tun\nproto udp\nremote " + std::string(serverAddress) +
                       " 1194\nnobind\nremote-cert-tls server\nauth-user-pass\n" + extra + "<ca>\n" +
                       readAll(pki() / "ca.pem") + "</ca>\n<cert>\n" + readAll(pki() / "client.pem") +
                       "</cert>\n<key>\n" + readAll(key.empty() ? pki() / "client.key" : key) + "</key>\n";
    auto config = OpenVPNConfig::parse(text);
    OpenVPNStart start;
    start.config = config.text();
    start.secrets = config.secrets;
    start.username = username;
    start.password = SecretString("secret");
    start.reconnect = true;
    return start;
  }

  // The client's key under the passphrase "keypass".
  std::filesystem::path encryptedKey() {
    const auto path = pki() / "client-encrypted.key";
    peer_->lab().mustRun({.argv = {"openssl", "pkey", "-in", (pki() / "client.key").string(), "-aes256",
                                   "-passout", "pass:keypass", "-out", path.string()}});
    return path;
  }

 private:
  TempDir scripts_{"tovik-ovpn-lab"};
  std::optional<lab::OpenVPNPeer> peer_;
};

}  // namespace tovik::testing
