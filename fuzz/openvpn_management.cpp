// openvpn's management lines and log through the parsers and the whole
// management dialogue: nothing crashes, and whatever the lines say, every
// command written to openvpn is whole lines with no carriage return or NUL,
// none longer than openvpn reads whole, so no line from openvpn or a server
// can add a command of its own.
// Input: lines; one starting with "L" is a log line, "A" answers the newest
// question with the rest, anything else is a management line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "TovikVPNHelper/openvpn/ManagementDialogue.hpp"
#include "TovikVPNHelper/openvpn/OpenVPNLog.hpp"
#include "TovikVPNHelper/openvpn/OpenVPNManagement.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void requireWholeCommands(std::string_view written) {
  require(!written.empty() && written.back() == '\n');
  require(written.find('\r') == std::string_view::npos && written.find('\0') == std::string_view::npos);
  for (std::size_t begin = 0; begin < written.size();) {
    std::size_t end = written.find('\n', begin);
    require(end + 1 - begin <= tovik::OpenVPN::managementLineLimit);
    begin = end + 1;
  }
}

// The size of the username command for `argument`, quoted and escaped.
std::size_t quotedSize(std::string_view argument) {
  std::size_t size = std::string_view("username \"Auth\" \"\"\n").size() + argument.size();
  for (char c : argument) size += c == '"' || c == '\\';
  return size;
}

class Effects : public tovik::ManagementDialogue::Effects {
 public:
  void output(tovik::SupervisorOutput output) override {
    if (const auto* challenge = std::get_if<tovik::TunnelChallenge>(&output.value)) newest = challenge->id;
  }
  void send(std::string commands) override { requireWholeCommands(commands); }
  void sendLater(std::chrono::seconds delay, std::string commands) override {
    require(delay.count() > 0 && delay <= tovik::ManagementDialogue::longestHoldPause);
    requireWholeCommands(commands);
  }
  void terminate() override {}
  std::optional<tovik::OpenVPN::DNSFile> readDNSFile() override { return std::nullopt; }
  std::string newest;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tovik::OpenVPNStart start;
  start.username = "user";
  start.password = tovik::SecretString("password");
  start.reconnect = true;
  Effects effects;
  tovik::ManagementDialogue dialogue(start, effects);
  dialogue.begin();
  while (!input.empty()) {
    auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

    if (auto challenge = tovik::OpenVPN::parseDynamicChallenge(line)) require(!challenge->state.empty());
    auto [level, message] = tovik::OpenVPN::parseLogLine(line);
    (void)level;
    (void)tovik::OpenVPN::errorCode(message);
    if (auto command = tovik::OpenVPN::managementCommand("username", {"Auth", std::string(line)}))
      requireWholeCommands(*command);
    else
      require(!tovik::OpenVPN::isManagementArgument(line) || quotedSize(line) > tovik::OpenVPN::managementLineLimit);

    if (!line.empty() && line[0] == 'L') {
      dialogue.handleLogLine(line.substr(1));
    } else if (!line.empty() && line[0] == 'A') {
      std::optional<tovik::SecretString> response;
      if (line.size() > 1) response = tovik::SecretString(std::string(line.substr(1)));
      if (auto question = dialogue.takeAnswer(effects.newest, response)) dialogue.deliverAnswer(*question, response);
    } else if (!line.empty() && line[0] == 'R') {
      dialogue.reconnect();
    } else {
      dialogue.handle(line);
    }
  }
  (void)dialogue.exitReport(1);
  return 0;
}
