#include "OrvoLib/Exceptions.h"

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

InternalErrorException::InternalErrorException(const Tesk_1_1::String& message, std::string function,
                                               std::string file, int line)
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
  // The name ends at the '(' of the parameter list that is not inside template brackets.
  int depth = 0;
  size_t end = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0) {
      // "operator()" keeps its own parentheses.
      if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      end = i;
      break;
    }
  }
  std::string_view head = s.substr(0, end);
  // The name starts after the last space outside template brackets (return type before it).
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

}  // namespace Orvo
