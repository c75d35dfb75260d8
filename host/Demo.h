#pragma once
// The parts of `mirvane demo`, one per subsystem; each prints what it shows and writes its
// results into the output folder.

#include <filesystem>
#include <iosfwd>

namespace mirvane_host {

struct DemoContext {
  std::filesystem::path outDir;
  std::ostream& out;
};

void demoFramework(DemoContext& ctx);
void demoPersistence(DemoContext& ctx);
void demoCamera(DemoContext& ctx);
void demoDetection(DemoContext& ctx);
void demoCalibration(DemoContext& ctx);

}  // namespace mirvane_host
