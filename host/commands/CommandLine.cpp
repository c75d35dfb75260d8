/*
 * Checks the words of a command line against the options a command declares, prints help from that
 * same declaration, and turns what a command's body throws into a message and an exit status. One
 * walk over the words serves both parseArguments, which throws the first error recorded, and
 * asksForHelp, which ignores errors. Values are then read back by option name from
 * ParsedArguments. A UsageError thrown under runGuarded is shown with the command's forms, while
 * other standard exceptions pass through describeError, which strips library text from them.
 */
#include "host/commands/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <new>
#include <opencv2/core.hpp>
#include <ostream>
#include <system_error>

namespace mirvane_host {

// The last value wins if there are several. An option that is recorded but has no values gives the
// fallback too, so back() is not called on an empty vector.
std::string ParsedArguments::value(const std::string& option, const std::string& fallback) const {
  const auto it = values_.find(option);
  return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> ParsedArguments::values(const std::string& option) const {
  const auto it = values_.find(option);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

namespace {

// A bare "--" and words such as "-5" are not options, so a negative number can stand as a value.
// "--help" does count as one.
bool isOption(const std::string& word) { return word.size() > 2 && word.rfind("--", 0) == 0; }

bool isHelp(const std::string& word) { return word == "-h" || word == "--help"; }

// One pass over a command line: the options' values, whether help was asked where an option may
// stand, and the first usage error (the parser throws it; the help check does not care).
struct Walk {
  ParsedArguments parsed;
  bool help = false;
  std::string firstError;
};

Walk walkArguments(const CommandSpec& command, const std::vector<std::string>& args) {
  Walk walk;
  // Keeps the first error only: the walk goes on after a mistake so that a later help word is
  // still seen, and later errors may merely follow from the first.
  const auto fail = [&](const std::string& error) {
    if (walk.firstError.empty()) walk.firstError = error;
  };
  // Right after an option, any word but another option is its value, -h and --help included; help
  // is asked only where an option may stand.
  const auto isValue = [&](size_t k) { return k < args.size() && (!isOption(args[k]) || args[k] == "--help"); };
  const OptionSpec* last = nullptr;  // the option whose value the previous word was
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words taken as values are skipped by the ++i below, so a help word seen here stands where an
    // option may. It still falls through to the error branches: -h as an unexpected argument,
    // --help as an unknown option unless the command declares it.
    if (isHelp(word)) walk.help = true;
    if (!isOption(word)) {
      if (last)
        fail("unexpected argument '" + word + "' (" + last->name + " takes one " + last->value + ")");
      else
        fail("unexpected argument '" + word + "'");
      continue;
    }
    const auto spec = std::find_if(command.options.begin(), command.options.end(),
                                   [&](const OptionSpec& o) { return o.name == word; });
    if (spec == command.options.end()) {
      fail("unknown option '" + word + "'");
      last = nullptr;
      continue;
    }
    // Must come before at(), which creates the entry and would make has() true on the first use.
    if (spec->kind == OptionSpec::Single && walk.parsed.has(word)) fail(word + " given twice");
    std::vector<std::string>& values = walk.parsed.at(word);
    // A repeated option already holds earlier values, so only growth beyond this count shows that
    // the present occurrence brought one.
    const size_t before = values.size();
    if (isValue(i + 1)) values.push_back(args[++i]);
    // A list's further words stop at a help word, unlike its first: "--board a -h" asks for help,
    // while "--board -h" takes -h as the value.
    if (spec->kind == OptionSpec::List && values.size() > before)
      while (i + 1 < args.size() && !isOption(args[i + 1]) && !isHelp(args[i + 1])) values.push_back(args[++i]);
    if (values.size() == before) fail(word + " needs a value (" + spec->value + ")");
    // Points into command.options, which outlives the walk. A list clears it because "takes one"
    // would be untrue of a list.
    last = spec->kind == OptionSpec::List ? nullptr : &*spec;
  }
  return walk;
}

}  // namespace

ParsedArguments parseArguments(const CommandSpec& command, const std::vector<std::string>& args) {
  Walk walk = walkArguments(command, args);
  if (!walk.firstError.empty()) throw UsageError(walk.firstError);
  // The move is needed because returning a member of a local object would otherwise copy it.
  return std::move(walk.parsed);
}

// True even on a faulty line: "--bogus x --help" records an error for --bogus, yet help is still
// found. Callers need to ask this before parseArguments, which would throw.
bool asksForHelp(const CommandSpec& command, const std::vector<std::string>& args) {
  return walkArguments(command, args).help;
}

void printForms(const CommandSpec& command, std::ostream& out) {
  for (size_t i = 0; i < command.forms.size(); ++i)
    out << (i == 0 ? "usage: " : "       ") << "mirvane " << command.forms[i] << "\n";
}

void printExitStatuses(std::ostream& out) {
  out << "exit status: 0 done; 1 refused or failed (the message names the input and the value; every output\n"
         "             file is as it was before the run); 2 usage (also an output naming an input or another\n"
         "             output); 3 finished and results written, but not to be trusted (the reason on stderr\n"
         "             and in summary.json)\n";
}

namespace {

// `words` wrapped to lines of at most `width` columns (a longer word stands alone), each line after
// the first indented by `indent`.
std::string wrapped(const std::vector<std::string>& words, size_t indent, size_t width) {
  // The first line is taken to start at column `indent` already, so `indent` counts towards its
  // width but is not written. With indent 30, width 110 and a line of 75, a word of 4 fits (30 +
  // 75 + 1 + 4 = 110) and one of 5 wraps.
  std::string text, line;
  for (const std::string& w : words) {
    if (!line.empty() && indent + line.size() + 1 + w.size() > width) {
      text += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  return text + line;
}

std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added space flushes the last word; runs of spaces yield no empty words.
  for (char c : text + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

}  // namespace

void printOptions(const CommandSpec& command, std::ostream& out) {
  constexpr size_t kWidth = 110;
  size_t width = 0;
  const auto head = [](const OptionSpec& o) {
    return o.name + " " + o.value + (o.kind == OptionSpec::List ? "..." : "");
  };
  // The widest head sets the help column, so the subtraction in the padding below cannot go under
  // zero. With a widest head of 20, "--image FILE" (12) gets 10 spaces: 2 + 12 + 10 = 24, the
  // width + 4 passed to wrapped().
  for (const OptionSpec& o : command.options) width = std::max(width, head(o).size());
  for (const OptionSpec& o : command.options) {
    const std::string h = head(o);
    std::vector<std::string> words = splitWords(o.help + (o.kind == OptionSpec::Repeated ? " (may be repeated)" : ""));
    // The default stays in one piece.
    if (!o.defaultValue.empty()) words.push_back("[default: " + o.defaultValue + "]");
    out << "  " << h << std::string(width - h.size() + 2, ' ') << wrapped(words, width + 4, kWidth) << "\n";
  }
}

void printHelp(const CommandSpec& command, std::ostream& out, bool withExitStatuses) {
  printForms(command, out);
  out << "\n" << command.summary << "\n";
  if (!command.options.empty()) {
    out << "\noptions:\n";
    printOptions(command, out);
  }
  if (!command.notes.empty()) {
    out << "\n";
    for (const std::string& line : command.notes) out << line << "\n";
  }
  if (withExitStatuses) {
    out << "\n";
    printExitStatuses(out);
  }
}

namespace {

// `text` without the marks of the libraries it passed through: the JSON library's exception ids
// ("[json.exception.parse_error.101] ") and OpenCV's banner ("OpenCV(4.6.0) path:line: error:
// (-2:Unspecified error) ", with its " in function '...'" after the description).
std::string withoutLibraryMarks(std::string text) {
  for (size_t at = text.find("[json.exception."); at != std::string::npos; at = text.find("[json.exception.", at)) {
    const size_t close = text.find(']', at);
    if (close == std::string::npos) break;
    // Takes one following space along with the id. The next search starts at the same place
    // because the rest of the text has moved up to it.
    text.erase(at, close + 1 - at + (close + 1 < text.size() && text[close + 1] == ' '));
  }
  // Searching from at + 1 gets past a banner that is left in place by the continue below;
  // otherwise the loop would not end.
  for (size_t at = text.find("OpenCV("); at != std::string::npos; at = text.find("OpenCV(", at + 1)) {
    const size_t lineEnd = std::min(text.find('\n', at), text.size());
    const size_t error = text.find(": error: (", at);
    // The 10 is the length of ": error: (", so the search for the closing bracket starts inside
    // the code. A code that closes beyond this line belongs to other text, and the banner is left
    // alone.
    const size_t code = error == std::string::npos ? error : text.find(')', error + 10);
    if (code == std::string::npos || code >= lineEnd) continue;
    const size_t from = code + 1 + (code + 1 < lineEnd && text[code + 1] == ' ');
    std::string description = text.substr(from, lineEnd - from);
    if (const size_t function = description.rfind(" in function '");
        function != std::string::npos && description.back() == '\'')
      description.erase(function);
    // The line break goes as well: "x: OpenCV(4.6.0) a.cpp:5: error: (-2:Unspecified error) bad
    // size in function 'f'\n" becomes "x: bad size".
    text.replace(at, lineEnd + (lineEnd < text.size()) - at, description);
  }
  return text;
}

std::string describeLibraryError(const std::exception& error) {
  if (const auto* cv = dynamic_cast<const cv::Exception*>(&error)) {
    // what() carries OpenCV's banner, the source file and line; the description is the part
    // that concerns the user's input.
    if (cv->code == cv::Error::StsAssert)
      return "its values are not of the expected form (failed check: " + cv->err + ")";
    if (cv->code == cv::Error::StsNoMem) return "not enough memory";
    return cv->err;
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "not enough memory";
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    // The code's message alone, since what() would add the library's own wording; the first path
    // is put in front when there is one.
    std::string text = fs->code().message();
    if (!fs->path1().empty()) text = fs->path1().string() + ": " + text;
    return text;
  }
  return error.what();
}

}  // namespace

std::string describeError(const std::exception& error) { return withoutLibraryMarks(describeLibraryError(error)); }

// The UsageError clause has to come first: it is a std::exception too and would otherwise end with
// status 1. Something thrown that is not a std::exception passes through.
int runGuarded(const CommandSpec& command, std::ostream& err, const std::function<int()>& body) {
  const std::string who = "mirvane " + command.name + ": ";
  try {
    return body();
  } catch (const UsageError& e) {
    err << who << e.what() << "\n";
    printForms(command, err);
    err << "(mirvane help " << command.name << " lists every option)\n";
    return kUsage;
  } catch (const std::exception& e) {
    err << who << describeError(e) << "\n";
    return kFailed;
  }
}

// from_chars skips no white space, takes no leading "+" and ignores the locale. It does accept
// "inf" and "nan", so callers that need a finite number must check. On false, `value` may have
// changed: "5px" stores 5 and then fails the end test.
bool parseWholeNumber(const std::string& text, double& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// A number beyond int, such as 2147483648, is reported as out of range and gives false; "1.5"
// fails because parsing stops at the point.
bool parseWholeNumber(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace mirvane_host
