// The tool's command lines, in process: every help form lists every option its parser accepts, and a
// bad argument is named.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/commands/Commands.h"
#include "host/demo/Demo.h"

namespace {

using namespace mirvane_host;

struct ToolOutput {
  int code = -1;
  std::string out, err;
};

ToolOutput tool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  ToolOutput r;
  r.code = runTool(args, out, err, {demoToolCommand()});
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(CommandLine, EveryHelpFormListsEveryOptionWithItsDefault) {
  for (const CommandSpec* command : {&detectCommand(), &calibrateCommand(), &demoCommand()}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"help"}, {"help", command->name}, {command->name, "--help"}, {command->name, "-h"}}) {
      const ToolOutput r = tool(args);
      const std::string form = args[0] + (args.size() > 1 ? " " + args[1] : "");
      EXPECT_EQ(r.code, 0) << form;
      EXPECT_TRUE(r.err.empty()) << form << ": " << r.err;
      for (const std::string& f : command->forms) EXPECT_NE(r.out.find("mirvane " + f), std::string::npos) << form;
      for (const OptionSpec& o : command->options) {
        EXPECT_NE(r.out.find("  " + o.name + " " + o.value), std::string::npos) << form << ": " << o.name;
        if (!o.defaultValue.empty()) {
          EXPECT_NE(r.out.find("[default: " + o.defaultValue + "]"), std::string::npos) << form << ": " << o.name;
        }
      }
      EXPECT_NE(r.out.find("exit status: 0 done; 1 refused"), std::string::npos) << form;
    }
  }
  const ToolOutput version = tool({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("mirvane ", 0), 0u) << version.out;
}

// Each parser option is accepted: what the help lists is what the parser takes (a value each).
TEST(CommandLine, TheParserAcceptsWhatTheHelpLists) {
  for (const CommandSpec* command : {&detectCommand(), &calibrateCommand(), &demoCommand()})
    for (const OptionSpec& o : command->options)
      EXPECT_NO_THROW(parseArguments(*command, {o.name, "value"})) << command->name << " " << o.name;
}

TEST(CommandLine, UsageErrorsNameTheArgumentAtFault) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "mirvane: a command is needed"},
      {{"frobnicate"}, "mirvane: unknown command 'frobnicate'"},
      {{"help", "frobnicate"}, "mirvane help: no command 'frobnicate'"},
      {{"detect"}, "mirvane detect: --image is needed"},
      {{"detect", "--image", "a.png", "--jsn", "x"}, "mirvane detect: unknown option '--jsn'"},
      {{"detect", "--image"}, "mirvane detect: --image needs a value (FILE)"},
      {{"detect", "--image", "a.png", "--image", "b.png"}, "mirvane detect: --image given twice"},
      {{"detect", "--board", "b.yml", "--image", "a.png", "--camera", "c.json", "d.json"},
       "mirvane detect: unexpected argument 'd.json' (--camera takes one FILE)"},
      {{"detect", "a.png"}, "mirvane detect: unexpected argument 'a.png'"},
      {{"detect", "--board", "b.yml", "--image", "a.png", "--passes", "3"},
       "mirvane detect: --passes applies to markers without --board"},
      {{"detect", "--image", "a.png", "--camera", "c.json"}, "mirvane detect: --camera needs --board"},
      {{"detect", "--board", "b.yml", "--image", "a.png", "--max-board-rms", "0"},
       "mirvane detect: --max-board-rms needs a distance in pixels above 0, not '0'"},
      {{"detect", "--image", "a.png", "--draw", "o.xyz"}, "mirvane detect: --draw needs a file name whose extension"},
      {{"calibrate"}, "mirvane calibrate: --in FILE or --board and --images needed"},
      {{"calibrate", "--in", "x.json", "--images", "dir"}, "mirvane calibrate: --in takes its cameras"},
      {{"calibrate", "--board", "b.yml"}, "mirvane calibrate: --images DIR is needed with --board"},
      {{"calibrate", "--images", "dir"}, "mirvane calibrate: --board FILE... is needed with --images"},
      {{"calibrate", "--in", "x.json", "--max-rms", "-1"},
       "mirvane calibrate: --max-rms needs a distance in pixels above 0, not '-1'"},
      {{"calibrate", "--in", "x.json", "--refine", "1px"}, "mirvane calibrate: --refine needs a distance"},
      {{"demo", "--out"}, "mirvane demo: --out needs a value (DIR)"},
  };
  for (const auto& c : cases) {
    const ToolOutput r = tool(c.args);
    std::string words;
    for (const std::string& a : c.args) words += a + " ";
    EXPECT_EQ(r.code, 2) << words;
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << words << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << words;
  }
}

}  // namespace
