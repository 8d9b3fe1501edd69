// Building the openvpn server and client; see the header for the layout.
#include "tests/lab/OpenVPNPeer.hpp"

#include <sys/stat.h>

#include "tests/lab/TestCA.hpp"

namespace tovik::lab {

namespace fs = std::filesystem;

namespace {

// Kept without a prefix length because both configurations need the bare address (`local` and
// `remote`); the constructor adds "/24" for the veth end.
constexpr const char* serverAddress = "10.203.0.1";
constexpr int port = 1194;

}  // namespace

std::string OpenVPNPeer::unavailableReason() {
  return Lab::unavailableReason({"/usr/sbin/openvpn", "/usr/bin/openssl", "/dev/net/tun"});
}

// The steps build on each other: the certificates must exist before the configurations name them,
// and the client's run folder before startClient() binds it over /run.
OpenVPNPeer::OpenVPNPeer(const std::vector<std::string>& serverLines)
    : PeerNetwork("10.203.0.2/24", std::string(serverAddress) + "/24") {
  const auto& folder = lab_.folder();
  fs::path pki = folder / "pki";
  fs::create_directory(pki);
  ::chmod(pki.c_str(), 0700);
  TestCA ca(lab_, pki, "Tovik Test CA");
  // client.conf says `remote-cert-tls server`, so the client refuses a server certificate without
  // the serverAuth usage; each side therefore gets its own extended key usage.
  for (const std::string who : {"server", "client"}) {
    ca.issue(who, who,
             "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=" +
                 std::string(who == "server" ? "serverAuth" : "clientAuth") + "\n");
  }

  std::string server = "dev tun\nproto udp\nlocal " + std::string(serverAddress) + "\nport " + std::to_string(port) +
                       "\ntopology subnet\nserver 10.8.0.0 255.255.255.0\nca " + (pki / "ca.pem").string() + "\ncert " +
                       (pki / "server.pem").string() + "\nkey " + (pki / "server.key").string() + "\ndh none\nverb 3\n";
  for (const auto& line : serverLines) server += line + "\n";
  lab_.writeFile(folder / "server.conf", server);
  lab_.writeFile(folder / "client.conf", "client\ndev tun\nproto udp\nremote " + std::string(serverAddress) + " " +
                                             std::to_string(port) + "\nnobind\nconnect-retry 1\nca " +
                                             (pki / "ca.pem").string() + "\ncert " + (pki / "client.pem").string() +
                                             "\nkey " + (pki / "client.key").string() +
                                             "\nremote-cert-tls server\nverb 3\n");
  fs::create_directory(folder / "run");
  fs::create_directory(runFolder());
  ::chmod(runFolder().c_str(), 0700);

  serverProcess_ = lab_.start(*server_, Program{.argv = {"openvpn", "--config", (folder / "server.conf").string()},
                                                .log = folder / "server.log"});
  // The wait also ends when the server dies, so a bad line in `serverLines` fails at once instead
  // of after 20 seconds. That is why running() is asked again below: a true result alone does not
  // mean that it listens.
  bool listening = waitUntil([this] { return !serverProcess_.running() || server_->listens("udp", port); },
                             std::chrono::seconds(20));
  if (!listening || !serverProcess_.running()) throw LabError("the openvpn server did not start:\n" + serverLog());
}

void OpenVPNPeer::startClient(const std::vector<std::string>& options) {
  // running() also reaps a client that ended by itself, so a new start after that is allowed.
  // Without this check the assignment below would kill the client still running.
  if (clientProcess_.running()) throw LabError("the client is already running");
  std::vector<std::string> argv = {"openvpn", "--config", (folder() / "client.conf").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  clientProcess_ = lab_.start(
      *client_,
      Program{.argv = argv, .log = folder() / "client.log", .privateRun = true, .runFolder = folder() / "run"});
}

}  // namespace tovik::lab
