#pragma once
// The tool's command lines: each command declares its forms and options once, and both the parser
// and the help text are made from that declaration, so an option cannot be accepted without being
// documented. Also the exit statuses and the errors that carry them.

#include <functional>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirvane_host {

// What the help of the commands that read board files says of their checks.
inline constexpr const char* kBoardFileChecks =
    "Board files are refused for a key given twice, an unknown key, an integer beyond 32 bits or with a\n"
    "leading zero, a coded id listed twice or outside 1001-2023 (id = code + 1000), or a frame definition\n"
    "the reader cannot use; values that are wrong but well formed (a mistyped coordinate, a unit mixed\n"
    "up, a row left out) cannot be told.";

// Exit statuses, the same for every command.
enum ExitStatus : int {
  kDone = 0,       // done
  kFailed = 1,     // refused or failed; nothing of the run is left in its outputs
  kUsage = 2,      // the command line is wrong
  kUntrusted = 3,  // finished and results written, but not to be trusted (the reason on stderr and in summary.json)
};

// A wrong command line: exit status 2; the message names the argument at fault.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input that is refused or a step that failed: exit status 1.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  enum Kind {
    Single,    // --name VALUE, at most once
    Repeated,  // --name VALUE, as often as wanted (in order)
    List,      // --name VALUE VALUE ...: the words up to the next option (the option may be repeated)
  };
  std::string name;   // "--image"
  std::string value;  // the value's placeholder: "FILE", "PX", ...
  Kind kind = Single;
  std::string help;          // what it is, with its unit
  std::string defaultValue;  // as the help shows it; empty when there is none
};

struct CommandSpec {
  std::string name;                // "detect"
  std::string summary;             // one line
  std::vector<std::string> forms;  // synopsis lines, without "mirvane "
  std::vector<OptionSpec> options;
  std::vector<std::string> notes;  // further lines of the help text
};

// The options of one command line: each option's values in the order given.
class ParsedArguments {
 public:
  bool has(const std::string& option) const { return values_.count(option) > 0; }
  // The value of a Single option, or `fallback` when it was not given.
  std::string value(const std::string& option, const std::string& fallback = {}) const;
  // Every value of a Repeated or List option (empty when not given).
  std::vector<std::string> values(const std::string& option) const;
  std::vector<std::string>& at(const std::string& option) { return values_[option]; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Parses `args` (the words after the command) against the command's options. Throws UsageError
// for an unknown option, a missing value, a Single option given twice, or a word that belongs to
// no option.
ParsedArguments parseArguments(const CommandSpec& command, const std::vector<std::string>& args);

// The whole help of a command: forms, options with their defaults and units, notes, and the exit
// statuses unless they are said once for several commands.
void printHelp(const CommandSpec& command, std::ostream& out, bool withExitStatuses = true);
void printOptions(const CommandSpec& command, std::ostream& out);
// The forms alone, as after a usage error.
void printForms(const CommandSpec& command, std::ostream& out);
// The exit statuses, as every help text ends.
void printExitStatuses(std::ostream& out);

// Whether -h or --help stands where an option may stand (after a value or a list's values); right
// after an option that takes a value it is that value.
bool asksForHelp(const CommandSpec& command, const std::vector<std::string>& args);

// The message of an exception in the tool's words: a library assertion becomes its failed
// condition; OpenCV's banners and source paths and the JSON library's exception ids are left out,
// wherever in the message they stand.
std::string describeError(const std::exception& error);

// Runs a command's body: a UsageError prints the message, the command's forms and where its help is
// (exit status 2); a Refusal or any other exception prints its message in the tool's words (1).
int runGuarded(const CommandSpec& command, std::ostream& err, const std::function<int()>& body);

// Whole-text number parsing: false when `text` is not exactly one number.
bool parseWholeNumber(const std::string& text, double& value);
bool parseWholeNumber(const std::string& text, int& value);

}  // namespace mirvane_host
