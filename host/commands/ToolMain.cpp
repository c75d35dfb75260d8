// The tool's entry: help, version and the commands.
#include <filesystem>
#include <ostream>

#include "host/Commands.h"
#include "host/Demo.h"

#ifndef MIRVANE_VERSION
#define MIRVANE_VERSION "unknown"
#endif

namespace mirvane_host {

namespace {

const std::vector<const CommandSpec*>& commands() {
  static const std::vector<const CommandSpec*> all = {&detectCommand(), &calibrateCommand(), &demoCommand()};
  return all;
}

const CommandSpec* commandNamed(const std::string& name) {
  for (const CommandSpec* c : commands())
    if (c->name == name) return c;
  return nullptr;
}

void printOverview(std::ostream& out) {
  out << "mirvane " << MIRVANE_VERSION
      << ": detects ring-coded marker boards in images and calibrates cameras from them.\n\n";
  for (const CommandSpec* c : commands()) {
    out << "=== mirvane " << c->name << "\n\n";
    printHelp(*c, out, false);
    out << "\n";
  }
  printExitStatuses(out);
  out << "\nmirvane help COMMAND and mirvane COMMAND --help show one command; mirvane --version the version.\n";
}

bool wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

}  // namespace

const CommandSpec& demoCommand() {
  static const CommandSpec spec{
      "demo",
      "Renders a synthetic scene, detects and calibrates it, and prints what it found beside the ground truth;\n"
      "its results (JSON containers, board files, images, annotated PNGs) go into the output folder.",
      {"demo [--out DIR]"},
      {{"--out", "DIR", OptionSpec::Single, "the output folder", "mirvane-demo"}},
      {}};
  return spec;
}

int runDemo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return runGuarded(demoCommand(), err, [&] {
    const ParsedArguments parsed = parseArguments(demoCommand(), args);
    const std::filesystem::path outDir = parsed.value("--out", "mirvane-demo");
    std::filesystem::create_directories(outDir);
    DemoContext ctx{outDir, out};
    demoFramework(ctx);
    demoPersistence(ctx);
    demoCamera(ctx);
    demoCameraModels(ctx);
    demoDepthCamera(ctx);
    demoDetection(ctx);
    demoBoards(ctx);
    demoCalibration(ctx);
    demoStereo(ctx);
    demoFit(ctx);
    demoRefine(ctx);
    out << "results written to " << outDir.string() << "\n";
    if (ctx.failures > 0) {
      err << "mirvane demo: " << ctx.failures << " check(s) failed\n";
      return int(kFailed);
    }
    return int(kDone);
  });
}

int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "mirvane: a command is needed\n";
    for (const CommandSpec* c : commands()) printForms(*c, err);
    err << "(mirvane --help explains every command and option)\n";
    return kUsage;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    printOverview(out);
    return kDone;
  }
  if (first == "--version") {
    out << "mirvane " << MIRVANE_VERSION << "\n";
    return kDone;
  }
  if (first == "help") {
    if (args.size() == 1) {
      printOverview(out);
      return kDone;
    }
    const CommandSpec* c = commandNamed(args[1]);
    if (!c || args.size() > 2) {
      err << "mirvane help: " << (c ? "one command at a time" : "no command '" + args[1] + "'") << "\n";
      err << "(the commands:";
      for (const CommandSpec* k : commands()) err << " " << k->name;
      err << ")\n";
      return kUsage;
    }
    printHelp(*c, out);
    return kDone;
  }
  const CommandSpec* command = commandNamed(first);
  if (!command) {
    err << "mirvane: unknown command '" << first << "' (the commands:";
    for (const CommandSpec* k : commands()) err << " " << k->name;
    err << "; mirvane --help explains them)\n";
    return kUsage;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (wantsHelp(rest)) {
    printHelp(*command, out);
    return kDone;
  }
  if (first == "detect") return runDetect(rest, out, err);
  if (first == "calibrate") return runCalibrate(rest, out, err);
  return runDemo(rest, out, err);
}

}  // namespace mirvane_host
