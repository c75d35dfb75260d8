#pragma once
// The parts of `mirvane demo`, one per subsystem; each prints what it shows and writes its
// results into the output folder.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/commands/Commands.h"

namespace mirvane_host {

// `mirvane demo [--out DIR]`: every part below, writing into the output folder.
const CommandSpec& demoCommand();
int runDemo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
ToolCommand demoToolCommand();

struct DemoContext {
  std::filesystem::path outDir;
  std::ostream& out;
  int failures = 0;  // checks of the demo that did not hold; the tool then exits non-zero

  // Counts a failed check; gives `ok` back.
  bool check(bool ok) {
    if (!ok) ++failures;
    return ok;
  }
};

void demoFramework(DemoContext& ctx);
void demoPersistence(DemoContext& ctx);
void demoCamera(DemoContext& ctx);
void demoCameraModels(DemoContext& ctx);
void demoDepthCamera(DemoContext& ctx);
void demoDetection(DemoContext& ctx);
void demoCalibration(DemoContext& ctx);
void demoStereo(DemoContext& ctx);
void demoFit(DemoContext& ctx);
void demoBoards(DemoContext& ctx);
void demoRefine(DemoContext& ctx);

}  // namespace mirvane_host
