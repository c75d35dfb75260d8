// mirvane: the command-line host of the TeskMirvane module.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "host/commands/Commands.h"
#include "host/commands/OutputFiles.h"
#include "host/demo/Demo.h"

int main(int argc, char** argv) {
  // OpenCV's own log lines ("[ WARN:0@0.003] ...") would only repeat what the tool says in its own
  // words; OPENCV_LOG_LEVEL asks for them.
  if (!std::getenv("OPENCV_LOG_LEVEL")) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // A closed pipe on stdout is a failed stdout like any other (exit 1 with the message below), not a
  // death by SIGPIPE; SIGINT and SIGTERM take back what the run was writing.
  std::signal(SIGPIPE, SIG_IGN);
  mirvane_host::removeOutputsOnSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status = mirvane_host::runTool(args, std::cout, std::cerr, {mirvane_host::demoToolCommand()});
  // Results on standard output count only when they reached it (a full disk, a closed pipe). The
  // commands flush theirs before they commit their files and then give up without a message of
  // their own: this one says it.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "mirvane: cannot write to standard output\n";
    status = mirvane_host::kFailed;
  }
  return status;
}
