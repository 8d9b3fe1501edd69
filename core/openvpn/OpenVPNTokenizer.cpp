#include "core/openvpn/OpenVPNTokenizer.hpp"

#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/text/ASCII.hpp"
#include "core/text/UTF8.hpp"

namespace tovik::openvpn {

namespace {

constexpr std::string_view escapeMessage = "a backslash escapes only \\, \" and spaces";

// openvpn also ends a word at a NUL byte.
bool isSpace(char c) { return ascii::isSpace(c) || c == 0; }
bool isControlSpace(char c) { return c != ' ' && ascii::isSpace(c); }

enum class State { between, bare, doubleQuoted, singleQuoted };

}  // namespace

std::vector<std::string> tokenizeLine(std::string_view line, int lineNumber) {
  using Problem = OpenVPNConfig::Problem;
  std::vector<std::string> words;
  std::string word;
  State state = State::between;

  auto add = [&](char c) {
    if (word.size() >= maximumWordLength) throw Problem::syntax(lineNumber, "an argument is too long");
    word.push_back(c);
  };
  // Inside a word a backslash escapes only blanks, a quote or itself.
  auto addEscaped = [&](unsigned char c) {
    if (c != ' ' && c != '"' && c != '\\' && !isControlSpace(c))
      throw Problem::syntax(lineNumber, std::string(escapeMessage));
    add(static_cast<char>(c));
  };
  auto finish = [&] {
    if (!utf8::isValid(word)) throw Problem::notUTF8(lineNumber);
    words.push_back(std::move(word));
    word.clear();
    state = State::between;
  };
  auto checkCount = [&] {
    if (words.size() > maximumWords)
      throw Problem::syntax(lineNumber, "more than " + std::to_string(maximumWords) + " words");
  };

  // The line with its end marker: index line.size() reads as a zero byte.
  const std::size_t end = line.size();
  auto at = [&](std::size_t i) -> unsigned char { return i < end ? static_cast<unsigned char>(line[i]) : 0; };

  for (std::size_t i = 0; i <= end; ++i) {
    unsigned char c = at(i);
    bool escaped = false;
    if (c == '\\' && state != State::singleQuoted) {
      escaped = true;
      ++i;
      c = at(i);  // past the end marker this stays the zero byte
    }
    switch (state) {
      case State::between:
        if (isSpace(c)) break;
        if (c == '#' || c == ';') {
          checkCount();
          return words;
        }
        if (!escaped && c == '"') {
          state = State::doubleQuoted;
        } else if (!escaped && c == '\'') {
          state = State::singleQuoted;
        } else if (escaped && c != '"' && c != '\\') {
          throw Problem::syntax(lineNumber, std::string(escapeMessage));
        } else {
          state = State::bare;
          add(static_cast<char>(c));
        }
        break;
      case State::bare:
        if (escaped) {
          if (i >= end) {
            // A backslash as the line's last byte: the line ends inside the word.
            i = end;
            break;
          }
          addEscaped(c);
          break;
        }
        if (isSpace(c)) {
          finish();
          break;
        }
        add(static_cast<char>(c));
        break;
      case State::doubleQuoted:
        if (c == 0) break;
        if (escaped) {
          addEscaped(c);
          break;
        }
        if (c == '"') {
          finish();
          break;
        }
        add(static_cast<char>(c));
        break;
      case State::singleQuoted:
        if (c == 0) break;
        if (c == '\'') {
          finish();
          break;
        }
        add(static_cast<char>(c));
        break;
    }
  }

  switch (state) {
    case State::between:
      break;
    case State::bare:
      throw Problem::syntax(lineNumber, "the line ends with a backslash");
    case State::doubleQuoted:
      throw Problem::syntax(lineNumber, "a quotation is never closed");
    case State::singleQuoted:
      throw Problem::syntax(lineNumber, "a single quotation is never closed");
  }
  checkCount();
  return words;
}

}  // namespace tovik::openvpn
