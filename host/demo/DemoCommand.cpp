// `mirvane demo`: the demo's steps, one after the other, as a command of the tool.
#include <filesystem>
#include <ostream>

#include "host/demo/Demo.h"

namespace mirvane_host {

// Defines the demo subcommand and runs its parts in a fixed order on one shared DemoContext, which
// carries the output folder, the output stream and the failure count. A failed check does not stop
// the later parts; the count is examined once at the end and decides the exit code. The same spec
// serves for parsing the arguments and for registering the command.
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
    // The fallback repeats the default given in the spec, so the two have to be changed together.
    const std::filesystem::path outDir = parsed.value("--out", "mirvane-demo");
    // The parts open files in this folder without creating it, so it must exist before the first
    // one runs. A folder that is already there is accepted.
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

// The spec is a static object, so its address stays valid after this function returns.
ToolCommand demoToolCommand() { return {&demoCommand(), runDemo}; }

}  // namespace mirvane_host
