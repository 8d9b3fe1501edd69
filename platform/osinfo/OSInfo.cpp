#include "platform/osinfo/OSInfo.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace tovik {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readSmallFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  // These files are a few hundred bytes; a larger one is not what it should be.
  while (text.size() < 65536 && in.read(buffer, sizeof buffer).gcount() > 0)
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  return text;
}

// Up to the first NUL (the device tree ends its texts with one), without the
// white space around it.
std::string trimmed(std::string text) {
  text = text.substr(0, text.find('\0'));
  const char* space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// An os-release value: shell-like, optionally in single or double quotes,
// where a backslash escapes the next character inside double quotes.
std::string unquote(const std::string& value) {
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'')) return value;
  const char quote = value.front();
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    char c = value[i];
    if (c == quote) break;
    if (quote == '"' && c == '\\' && i + 1 < value.size()) c = value[++i];
    out.push_back(c);
  }
  return out;
}

std::int64_t leadingNumber(const std::string& text) {
  std::int64_t number = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || digits == 9) break;
    number = number * 10 + (c - '0');
    ++digits;
  }
  return digits == 0 ? -1 : number;
}

}  // namespace

OSInfo OSInfo::read(const fs::path& root, std::string kernelRelease) {
  OSInfo info;
  info.kernelRelease = std::move(kernelRelease);
  auto release = readSmallFile(root / "etc/os-release");
  if (!release) release = readSmallFile(root / "usr/lib/os-release");
  if (release) {
    std::istringstream lines(*release);
    for (std::string line; std::getline(lines, line);) {
      auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = line.substr(0, equals);
      const std::string value = unquote(trimmed(line.substr(equals + 1)));
      if (name == "PRETTY_NAME") info.prettyName = value;
      if (name == "VERSION_ID") info.versionID = value;
    }
  }
  for (const char* model : {"sys/devices/virtual/dmi/id/product_name", "proc/device-tree/model"}) {
    if (auto text = readSmallFile(root / model)) info.hardwareModel = trimmed(*text);
    if (!info.hardwareModel.empty()) break;
  }
  return info;
}

OSInfo OSInfo::current() {
  utsname names{};
  std::string kernel = ::uname(&names) == 0 ? names.release : "";
  return read("/", std::move(kernel));
}

std::int64_t OSInfo::majorVersion() const {
  for (const std::string* text : {&versionID, &kernelRelease})
    if (auto number = leadingNumber(*text); number >= 0) return number;
  return 0;
}

}  // namespace tovik
