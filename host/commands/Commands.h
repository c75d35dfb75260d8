#pragma once
// The commands of the `mirvane` tool. Each takes the words after its name and gives the exit status
// (see ExitStatus); results go to `out` or to files, progress and messages to `err`.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/commands/CommandLine.h"

namespace mirvane_host {

// `mirvane detect`: markers in one image, or the boards of board definition files in it.
const CommandSpec& detectCommand();
int runDetect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `mirvane calibrate`: a rig calibration from a stored input or from images.
const CommandSpec& calibrateCommand();
int runCalibrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A command of the tool declared outside this folder (the demo): its declaration and its body.
struct ToolCommand {
  const CommandSpec* spec = nullptr;
  std::function<int(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)> run;
};

// The whole tool: argv without the program name (`mirvane --help`, `mirvane help COMMAND`,
// `mirvane --version`, `mirvane COMMAND ...`), with detect, calibrate and the commands `more`.
int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::vector<ToolCommand>& more = {});

}  // namespace mirvane_host
