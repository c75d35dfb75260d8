#pragma once
// The commands of the `mirvane` tool. Each takes the words after its name and gives the exit status
// (see ExitStatus); results go to `out` or to files, progress and messages to `err`.

#include <iosfwd>
#include <string>
#include <vector>

#include "host/CommandLine.h"

namespace mirvane_host {

// `mirvane detect`: markers in one image, or the boards of board definition files in it.
const CommandSpec& detectCommand();
int runDetect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `mirvane calibrate`: a rig calibration from a stored input or from images.
const CommandSpec& calibrateCommand();
int runCalibrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `mirvane demo`: the built-in synthetic scene.
const CommandSpec& demoCommand();
int runDemo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The whole tool: argv without the program name (`mirvane --help`, `mirvane help COMMAND`,
// `mirvane --version`, `mirvane COMMAND ...`).
int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mirvane_host
