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

std::string ParsedArguments::value(const std::string& option, const std::string& fallback) const {
  const auto it = values_.find(option);
  return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> ParsedArguments::values(const std::string& option) const {
  const auto it = values_.find(option);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

namespace {

bool isOption(const std::string& word) { return word.size() > 2 && word.rfind("--", 0) == 0; }

}  // namespace

ParsedArguments parseArguments(const CommandSpec& command, const std::vector<std::string>& args) {
  ParsedArguments parsed;
  const OptionSpec* last = nullptr;  // the option whose value the previous word was
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!isOption(word)) {
      if (last)
        throw UsageError("unexpected argument '" + word + "' (" + last->name + " takes one " + last->value + ")");
      throw UsageError("unexpected argument '" + word + "'");
    }
    const auto spec = std::find_if(command.options.begin(), command.options.end(),
                                   [&](const OptionSpec& o) { return o.name == word; });
    if (spec == command.options.end()) throw UsageError("unknown option '" + word + "'");
    if (spec->kind == OptionSpec::Single && parsed.has(word)) throw UsageError(word + " given twice");
    std::vector<std::string>& values = parsed.at(word);
    const size_t before = values.size();
    if (spec->kind == OptionSpec::List) {
      while (i + 1 < args.size() && !isOption(args[i + 1])) values.push_back(args[++i]);
    } else if (i + 1 < args.size() && !isOption(args[i + 1])) {
      values.push_back(args[++i]);
    }
    if (values.size() == before) throw UsageError(word + " needs a value (" + spec->value + ")");
    last = spec->kind == OptionSpec::List ? nullptr : &*spec;
  }
  return parsed;
}

void printForms(const CommandSpec& command, std::ostream& out) {
  for (size_t i = 0; i < command.forms.size(); ++i)
    out << (i == 0 ? "usage: " : "       ") << "mirvane " << command.forms[i] << "\n";
}

void printExitStatuses(std::ostream& out) {
  out << "exit status: 0 done; 1 refused or failed (the message names the input and the value; nothing of the\n"
         "             run is left in its outputs); 2 usage; 3 finished and results written, but not to be\n"
         "             trusted (the reason on stderr and in summary.json)\n";
}

namespace {

// `words` wrapped to lines of at most `width` columns (a longer word stands alone), each line after
// the first indented by `indent`.
std::string wrapped(const std::vector<std::string>& words, size_t indent, size_t width) {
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

std::string describeError(const std::exception& error) {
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
    std::string text = fs->code().message();
    if (!fs->path1().empty()) text = fs->path1().string() + ": " + text;
    return text;
  }
  return error.what();
}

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

bool parseWholeNumber(const std::string& text, double& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

bool parseWholeNumber(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace mirvane_host
