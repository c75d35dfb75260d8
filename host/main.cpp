// mirvane: the command-line host of the TeskMirvane module.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/Calibrate.h"
#include "host/CalibrateImages.h"
#include "host/Demo.h"

namespace {

// The stream is a parameter because requested help goes to standard output and usage mistakes go
// to standard error.
void usage(std::ostream& os) {
  os << "usage: mirvane demo [--out DIR]\n"
        "       mirvane detect --board FILE... --image FILE [--camera FILE] [--json OUT] [--draw OUT.png]\n"
        "       mirvane detect --image FILE [--json OUT] [--draw OUT.png] [--min-area N] [--passes N]\n"
        "                      [--threshold MIN:MAX:STEP]\n"
        "       mirvane calibrate --in FILE [--out DIR]\n"
        "       mirvane calibrate --board FILE... --images DIR [--camera FILE]... [--refine PX] [--out DIR]\n"
        "       mirvane calibrate --in FILE --refine PX [--out DIR]\n";
}

// Exit codes are 2 for bad arguments, 1 for failed checks and 0 otherwise. An exception from a
// demo leaves this function and becomes 1 in main.
int runDemo(const std::vector<std::string>& args) {
  std::filesystem::path outDir = "mirvane-demo";
  for (size_t i = 0; i < args.size(); ++i) {
    // An --out in last place has no value and falls through to the usage message.
    if (args[i] == "--out" && i + 1 < args.size()) {
      outDir = args[++i];
    } else {
      usage(std::cerr);
      return 2;
    }
  }
  std::filesystem::create_directories(outDir);
  // One context passes through the demos and collects their failures, so a failed check does not
  // by itself stop the later demos.
  mirvane_host::DemoContext ctx{outDir, std::cout};
  mirvane_host::demoFramework(ctx);
  mirvane_host::demoPersistence(ctx);
  mirvane_host::demoCamera(ctx);
  mirvane_host::demoCameraModels(ctx);
  mirvane_host::demoDepthCamera(ctx);
  mirvane_host::demoDetection(ctx);
  mirvane_host::demoBoards(ctx);
  mirvane_host::demoCalibration(ctx);
  mirvane_host::demoStereo(ctx);
  mirvane_host::demoFit(ctx);
  mirvane_host::demoRefine(ctx);
  std::cout << "results written to " << outDir.string() << "\n";
  if (ctx.failures > 0) {
    std::cerr << "mirvane demo: " << ctx.failures << " check(s) failed\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(std::cerr);
    return 2;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "demo") return runDemo(args);
    if (command == "detect") return mirvane_host::runDetect(args, std::cout, std::cerr);
    // The whole argument list is searched, so the position of the flag doesn't matter: `calibrate
    // --in rig.yml --refine 0.5` goes to the image path although it has --in, while `calibrate
    // --in rig.yml` alone goes to runCalibrate.
    if (command == "calibrate") {
      // From images, or with a refinement between two fits.
      for (const std::string& a : args)
        if (a == "--images" || a == "--refine") return mirvane_host::runCalibrateImages(args, std::cout, std::cerr);
      return mirvane_host::runCalibrate(args, std::cout, std::cerr);
    }
    if (command == "--help" || command == "help") {
      usage(std::cout);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "mirvane " << command << ": " << e.what() << "\n";
    return 1;
  }
  // Reached for an unknown command; the recognised ones have returned or thrown by now.
  usage(std::cerr);
  return 2;
}
