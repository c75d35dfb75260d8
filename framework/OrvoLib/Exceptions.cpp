#include "OrvoLib/Exceptions.h"

#include <cctype>
#include <string_view>

namespace Orvo {

namespace {
std::string messageText(const Tesk_1_1::String& message) {
  try {
    return message.stringAnsi();
  } catch (const std::exception&) {
    return "(message not representable)";
  }
}
}  // namespace

InternalErrorException::InternalErrorException(const Tesk_1_1::String& message, std::string function, std::string file,
                                               int line)
    : IntException(0, messageText(message)),
      message_(message),
      function_(std::move(function)),
      file_(std::move(file)),
      line_(line) {}

std::string InternalErrorException::describe() const {
  return what_ + " [" + function_ + ", " + file_ + ":" + std::to_string(line_) + "]";
}

std::string qualifiedFunctionName(const char* prettyFunction) {
  if (!prettyFunction) return {};
  std::string_view s(prettyFunction);
  // Drop a trailing " [with T = ...]".
  if (const size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // Find where an operator's symbol is (its '<', '>' and '(' are not brackets).
  size_t opStart = std::string_view::npos, opEnd = std::string_view::npos;
  for (size_t pos = s.find("operator"); pos != std::string_view::npos; pos = s.find("operator", pos + 1)) {
    const size_t after = pos + 8;
    const bool wordStart = pos == 0 || !(std::isalnum(static_cast<unsigned char>(s[pos - 1])) || s[pos - 1] == '_');
    if (!wordStart || after >= s.size() || std::isalnum(static_cast<unsigned char>(s[after])) || s[after] == '_') {
      continue;
    }
    opStart = pos;
    opEnd = s.compare(after, 2, "()") == 0 ? after + 2 : s.find('(', after);
    break;
  }
  // The name ends at the '(' of the parameter list that is not inside template brackets.
  int depth = 0;
  size_t end = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == opStart) {
      i = opEnd == std::string_view::npos ? s.size() : opEnd;
      if (i >= s.size()) break;
    }
    const char c = s[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = s.substr(0, end);
  // The name starts after the last space outside template brackets (return type before it).
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size() && i < opStart; ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

}  // namespace Orvo
