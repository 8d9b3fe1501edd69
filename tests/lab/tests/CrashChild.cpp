// tovik_lab_crash_child RECORD: builds a lab with everything a lab can hold (namespaces with a resolv.conf, a
// veth pair, programs with private mounts, one in the host's namespace, and every peer that can run here),
// writes what it made to RECORD, ends it with "ready", and waits to be killed. LabTests kills it with SIGKILL
// and checks that the guardians leave nothing behind.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "tests/lab/CharonPeer.hpp"
#include "tests/lab/Lab.hpp"
#include "tests/lab/OcservPeer.hpp"
#include "tests/lab/OpenVPNPeer.hpp"
#include "tests/lab/Teardown.hpp"

using namespace tovik::lab;

namespace {

void describe(std::ofstream& record, Lab& lab) {
  record << "guardian " << lab.guardianPid() << "\n";
  record << "path " << lab.folder().string() << "\n";
  for (const auto& netns : lab.namespaces()) {
    record << "netns " << netns->name() << "\n";
    if (!netns->resolvConf().empty()) record << "path " << netns->resolvConf().parent_path().string() << "\n";
    for (pid_t pid : processesInNamespace(netns->name())) record << "pid " << pid << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tovik_lab_crash_child RECORD\n";
    return 64;
  }
  try {
    std::ofstream record(argv[1]);
    Lab lab;
    auto& a = lab.addNamespace("a", "nameserver 10.78.0.1\n");
    auto& b = lab.addNamespace("b");
    lab.join(a, "10.78.0.2/24", b, "10.78.0.1/24");
    std::filesystem::create_directory(lab.folder() / "run");
    Process bound = lab.start(a, {.argv = {"sleep", "600"}, .privateRun = true, .runFolder = lab.folder() / "run"});
    Process fresh = lab.start(b, {.argv = {"sleep", "600"}, .privateRun = true});
    Process onHost = lab.start({.argv = {"sleep", "600"}});
    record << "pid " << onHost.pid() << "\n";
    describe(record, lab);

    std::optional<OcservPeer> ocserv;
    if (OcservPeer::unavailableReason().empty()) {
      ocserv.emplace();
      if (!ocserv->startFakeGateway("gp", 8443)) throw LabError("the fake gateway did not start");
      describe(record, ocserv->lab());
    }
    std::optional<OpenVPNPeer> openvpn;
    if (OpenVPNPeer::unavailableReason().empty()) {
      openvpn.emplace(std::vector<std::string>{});
      openvpn->startClient({});
      describe(record, openvpn->lab());
    }
    std::optional<CharonPeer> charon;
    if (CharonPeer::unavailableReason().empty()) {
      charon.emplace();
      charon->startInitiator();
      describe(record, charon->lab());
    }
    record << "ready\n";
    record.close();
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::cerr << "tovik_lab_crash_child: " << e.what() << "\n";
    return 1;
  }
}
