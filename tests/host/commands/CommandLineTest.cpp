// The tool's command lines, in process: every help form lists every option its parser accepts, and a
// bad argument is named.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <sstream>
#include <stdexcept>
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

// Runs a command line, given without the program name, with string streams in place of standard
// output and error. The demo command is passed in beside the arguments, so its options are tested
// on the same path as those of detect and calibrate.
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
    // Five forms for each of the three commands. The first two name no command, so the general
    // help must itself list the forms and options of all three.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"help"}, {"help", command->name}, {command->name, "--help"}, {command->name, "-h"}}) {
      const ToolOutput r = tool(args);
      const std::string form = args[0] + (args.size() > 1 ? " " + args[1] : "");
      EXPECT_EQ(r.code, 0) << form;
      EXPECT_TRUE(r.err.empty()) << form << ": " << r.err;
      for (const std::string& f : command->forms) EXPECT_NE(r.out.find("mirvane " + f), std::string::npos) << form;
      for (const OptionSpec& o : command->options) {
        // Matches the help's layout: two spaces, the option's name, one space and its value word,
        // so a name that merely occurs in running text does not count.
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
  // Just the opening is fixed, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("mirvane ", 0), 0u) << version.out;
}

// Each parser option is accepted: what the help lists is what the parser takes (a value each).
TEST(CommandLine, TheParserAcceptsWhatTheHelpLists) {
  // parseArguments is called alone, so the word "value" must pass even for a distance such as
  // --max-rms, and an option that needs another must be accepted without it.
  for (const CommandSpec* command : {&detectCommand(), &calibrateCommand(), &demoCommand()})
    for (const OptionSpec& o : command->options)
      EXPECT_NO_THROW(parseArguments(*command, {o.name, "value"})) << command->name << " " << o.name;
}

// The files named here need not exist: a usage error has to be found before a file is opened, and
// its status is 2 where a missing file gives 1.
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

// -h and --help ask for help where an option may stand; right after an option that takes a value
// they are its value, so the command runs with it (here it refuses the missing input it names).
TEST(CommandLine, HelpIsAskedOnlyWhereAnOptionMayStand) {
  // With `--image no.png --json --help`, --json takes "--help" as its file name, so the run goes
  // on and stops at the missing no.png with status 1. With `--out --help --help`, the first is the
  // value of --out and the second prints the help.
  const struct {
    std::vector<std::string> args;
    const char* refusal;  // null: the help is printed
  } cases[] = {
      {{"detect", "--image", "no.png", "--help"}, nullptr},
      {{"detect", "--board", "b.yml", "-h", "--image", "no.png"}, nullptr},  // after a list's values
      {{"detect", "--jsn", "-h"}, nullptr},                                  // after an unknown option
      {{"detect", "stray", "--help"}, nullptr},
      {{"detect", "--image", "no.png", "--json", "--help"}, "cannot read an image from no.png: no such file"},
      {{"detect", "--image", "no.png", "--json", "-h"}, "cannot read an image from no.png: no such file"},
      {{"detect", "--image", "-h"}, "cannot read an image from -h: no such file"},
      {{"calibrate", "--in", "no.json", "--out", "-h"}, "no such file: no.json"},
      {{"calibrate", "--in", "no.json", "--out", "--help"}, "no such file: no.json"},
      {{"demo", "--out", "--help", "--help"}, nullptr},
  };
  for (const auto& c : cases) {
    const ToolOutput r = tool(c.args);
    std::string words;
    for (const std::string& a : c.args) words += a + " ";
    // Help wins over the rest of the line: the missing files, unknown option and stray word given
    // before it are not reported, and the status is 0.
    if (!c.refusal) {
      EXPECT_EQ(r.code, 0) << words << "\n" << r.err;
      EXPECT_EQ(r.out.rfind("usage: mirvane " + c.args[0], 0), 0u) << words << "\n" << r.out;
      continue;
    }
    EXPECT_EQ(r.code, 1) << words << "\n" << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << words << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << words << "\n" << r.out;
  }
}

// The libraries' marks are left out of a message wherever they stand; the rest is kept word for word.
TEST(CommandLine, MessagesCarryNoLibraryMarks) {
  // Both texts are made by the libraries themselves, so the marks have the form of the versions
  // built in.
  std::string jsonText, openCvText;
  try {
    const nlohmann::json parsed = nlohmann::json::parse("{\"a\": }");
    ADD_FAILURE() << parsed.dump();
  } catch (const nlohmann::json::exception& e) {
    jsonText = e.what();
  }
  try {
    // cv::error throws a cv::Exception whose text puts version, file, line and error code before
    // the message and the function name after it.
    cv::error(cv::Error::StsError, "Unexpected end of input stream", "readBlock", "/src/bitstrm.cpp", 110);
  } catch (const cv::Exception& e) {
    openCvText = e.what();
  }
  // Without marks in the raw texts the checks below would have nothing to strip, so the test stops
  // here.
  ASSERT_NE(jsonText.find("[json.exception."), std::string::npos) << jsonText;
  ASSERT_NE(openCvText.find("OpenCV("), std::string::npos) << openCvText;
  // The mark ends at the first "] "; skipping those two characters leaves the message from its own
  // first word.
  const std::string jsonSays = jsonText.substr(jsonText.find("] ") + 2);
  // The third message carries two OpenCV texts, so stripping must go on past the first. The
  // function name and line break go too, which is why "stream" meets "b.png". The last has
  // look-alike pieces and must come back unchanged.
  const struct {
    std::string message;
    std::string says;
  } cases[] = {
      {"cannot read x.json: Malformed JSON: " + jsonText, "cannot read x.json: Malformed JSON: " + jsonSays},
      {"camera file c.json: " + openCvText, "camera file c.json: Unexpected end of input stream"},
      {"a.png: " + openCvText + "b.png: " + openCvText,
       "a.png: Unexpected end of input streamb.png: Unexpected end of input stream"},
      {"no marks [json] (-2:x) OpenCV", "no marks [json] (-2:x) OpenCV"},
  };
  // Wrapped in a std::runtime_error, a message must have its marks found in the text, not told
  // from the exception's type.
  for (const auto& c : cases) EXPECT_EQ(describeError(std::runtime_error(c.message)), c.says) << c.message;
  EXPECT_EQ(describeError(std::runtime_error(jsonText)), jsonSays);
}

}  // namespace
