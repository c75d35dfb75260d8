// mirvane: the command-line host of the TeskMirvane module.
#include <cstdlib>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "host/commands/Commands.h"
#include "host/demo/Demo.h"

int main(int argc, char** argv) {
  // OpenCV's own log lines ("[ WARN:0@0.003] ...") would only repeat what the tool says in its own
  // words; OPENCV_LOG_LEVEL asks for them.
  if (!std::getenv("OPENCV_LOG_LEVEL")) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status = mirvane_host::runTool(args, std::cout, std::cerr, {mirvane_host::demoToolCommand()});
  // Results on standard output count only when they reached it (a full disk, a closed pipe).
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "mirvane: cannot write to standard output\n";
    status = mirvane_host::kFailed;
  }
  return status;
}
