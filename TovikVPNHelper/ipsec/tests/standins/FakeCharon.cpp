// A stand-in for charon that plays a script, for what a real charon will not
// do on request: refuse "initiate" without a reason, send a second up event,
// come up without a virtual address, exit by itself after connecting. It
// reads its script from the file STRONGSWAN_CONF names, one step a line:
//
//   socket PATH        listen for VICI there (the first line)
//   print TEXT         write TEXT as a log line to standard error
//   up VIP [TS...]     send a child-updown event with up=yes (VIP "-": none)
//   down               send a child-updown event without up
//   reply yes|no [MSG] answer the pending "initiate" (MSG as errmsg)
//   sleep MS           wait
//   exit N             exit with status N
//   hold               wait for SIGTERM, then exit 0
//
// Until "initiate" arrives it confirms every registration and answers every
// other command with success; the steps run once "initiate" has come. Lines
// and VICI packets travel apart: where the script goes from one to the other
// it pauses, so that they arrive in the script's order.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TovikVPNHelper/ipsec/VICIFramer.hpp"

using namespace tovik;

namespace {

int peer = -1;

void send(const VICIPacket& packet) {
  VICIBytes frame = packet.encode();
  std::size_t at = 0;
  while (at < frame.size()) {
    ssize_t n = ::write(peer, frame.data() + at, frame.size() - at);
    if (n <= 0) std::exit(70);
    at += static_cast<std::size_t>(n);
  }
}

VICIMessage childUpdown(bool up, const std::string& vip, const std::vector<std::string>& selectors) {
  VICIMessage child{{"name", "tovik"}, {"state", up ? "INSTALLED" : "DELETED"},
                    {"remote-ts", VICIMessage::Value::List(selectors)}};
  VICIMessage sa{{"state", "ESTABLISHED"}};
  if (!vip.empty()) sa.entries.push_back({"local-vips", VICIMessage::Value::List{vip}});
  sa.entries.push_back({"child-sas", VICIMessage{{"tovik-1", child}}});
  VICIMessage event;
  if (up) event.entries.push_back({"up", "yes"});
  event.entries.push_back({"tovik", sa});
  return event;
}

}  // namespace

int main() {
  // A SIGTERM that comes before "hold" waits for it, so the status stays 0.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  const char* script = std::getenv("STRONGSWAN_CONF");
  std::ifstream in(script ? script : "");
  std::vector<std::string> steps;
  for (std::string line; std::getline(in, line);) steps.push_back(line);
  if (steps.empty() || steps.front().rfind("socket ", 0) != 0) return 64;
  const std::string path = steps.front().substr(7);

  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
    return 71;
  peer = ::accept(listener, nullptr, nullptr);
  if (peer < 0) return 71;

  VICIFramer framer;
  std::uint8_t buffer[4096];
  bool initiated = false;
  while (!initiated) {
    ssize_t n = ::read(peer, buffer, sizeof buffer);
    if (n <= 0) return 0;
    for (const auto& packet : framer.feed({buffer, static_cast<std::size_t>(n)})) {
      if (packet.as<VICIPacket::Register>()) {
        send(VICIPacket::Confirm{});
      } else if (const auto* request = packet.as<VICIPacket::Request>()) {
        if (request->command == "initiate") {
          initiated = true;
          break;
        }
        send(VICIPacket::Response{VICIMessage{{"success", "yes"}}});
      }
    }
  }

  bool lastWasLine = false;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    std::istringstream step(steps[i]);
    std::string verb;
    step >> verb;
    const bool isLine = verb == "print";
    const bool isPacket = verb == "up" || verb == "down" || verb == "reply";
    if (i > 1 && ((isLine && !lastWasLine) || (isPacket && lastWasLine)))
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (isLine || isPacket) lastWasLine = isLine;
    std::string rest;
    std::getline(step, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (verb == "print") {
      std::cerr << rest << std::endl;
    } else if (verb == "up" || verb == "down") {
      std::istringstream words(rest);
      std::string vip, selector;
      std::vector<std::string> selectors;
      if (verb == "up") words >> vip;
      if (vip == "-") vip.clear();
      while (words >> selector) selectors.push_back(selector);
      send(VICIPacket::Event{"child-updown", childUpdown(verb == "up", vip, selectors)});
    } else if (verb == "reply") {
      std::istringstream words(rest);
      std::string success;
      words >> success;
      std::string reason;
      std::getline(words, reason);
      VICIMessage reply{{"success", success}};
      if (!reason.empty()) reply.entries.push_back({"errmsg", reason.substr(1)});
      send(VICIPacket::Response{reply});
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (verb == "exit") {
      return std::stoi(rest);
    } else if (verb == "hold") {
      int signal = 0;
      sigwait(&term, &signal);
      return 0;
    }
  }
  return 0;
}
