// The tool's entry: help, version and the commands.
#include <ostream>

#include "host/commands/Commands.h"

#ifndef MIRVANE_VERSION
// Stands in when the build defines no version. A definition from outside must be a string literal
// or something else that can be streamed.
#define MIRVANE_VERSION "unknown"
#endif

namespace mirvane_host {

namespace {

// The built-in commands come first and commandNamed takes the first match, so an entry of `more`
// that repeats a built-in's name would be listed but not run.
std::vector<ToolCommand> commandsWith(const std::vector<ToolCommand>& more) {
  std::vector<ToolCommand> all = {{&detectCommand(), runDetect}, {&calibrateCommand(), runCalibrate}};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The pointer leads into `commands` and holds only while that vector lives unchanged; null means
// no such name.
const ToolCommand* commandNamed(const std::vector<ToolCommand>& commands, const std::string& name) {
  for (const ToolCommand& c : commands)
    if (c.spec->name == name) return &c;
  return nullptr;
}

void printOverview(const std::vector<ToolCommand>& commands, std::ostream& out) {
  out << "mirvane " << MIRVANE_VERSION
      << ": detects ring-coded marker boards in images and calibrates cameras from them.\n\n";
  for (const ToolCommand& c : commands) {
    out << "=== mirvane " << c.spec->name << "\n\n";
    printHelp(*c.spec, out, false);
    out << "\n";
  }
  printExitStatuses(out);
  out << "\nmirvane help COMMAND and mirvane COMMAND --help show one command; mirvane --version the version.\n";
}

}  // namespace

int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::vector<ToolCommand>& more) {
  const std::vector<ToolCommand> commands = commandsWith(more);
  const auto listCommands = [&](std::ostream& os) {
    for (const ToolCommand& k : commands) os << " " << k.spec->name;
  };
  // Help that was asked for goes to `out` with kDone; a usage mistake goes to `err` with kUsage.
  if (args.empty()) {
    err << "mirvane: a command is needed\n";
    for (const ToolCommand& c : commands) printForms(*c.spec, err);
    err << "(mirvane --help explains every command and option)\n";
    return kUsage;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    printOverview(commands, out);
    return kDone;
  }
  if (first == "--version") {
    out << "mirvane " << MIRVANE_VERSION << "\n";
    return kDone;
  }
  if (first == "help") {
    if (args.size() == 1) {
      printOverview(commands, out);
      return kDone;
    }
    const ToolCommand* c = commandNamed(commands, args[1]);
    // The unknown name is reported first: `help nosuch extra` names 'nosuch', while a known
    // command followed by another word gets "one command at a time".
    if (!c || args.size() > 2) {
      err << "mirvane help: " << (c ? "one command at a time" : "no command '" + args[1] + "'") << "\n";
      err << "(the commands:";
      listCommands(err);
      err << ")\n";
      return kUsage;
    }
    printHelp(*c->spec, out);
    return kDone;
  }
  const ToolCommand* command = commandNamed(commands, first);
  if (!command) {
    err << "mirvane: unknown command '" << first << "' (the commands:";
    listCommands(err);
    err << "; mirvane --help explains them)\n";
    return kUsage;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Checked before the command runs, so a request for help among its arguments does none of its
  // work.
  if (asksForHelp(*command->spec, rest)) {
    printHelp(*command->spec, out);
    return kDone;
  }
  return command->run(rest, out, err);
}

}  // namespace mirvane_host
