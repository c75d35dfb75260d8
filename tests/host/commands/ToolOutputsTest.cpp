// What the tool's runs do to the files around them, as a user runs it: an output that names an input
// (however spelt) or another output is a usage error before anything is read; a stdout that fails
// (a full device, a closed pipe) is exit 1 with every output as it was; long names and links are
// written as a shell would write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RenderedRig.h"
#include "ToolTestSupport.h"

namespace fs = std::filesystem;

namespace {

using tool_test::quoted;
using tool_test::Stdout;

// The demo's files, made once for the test process: boards.png with its board_1.yml, and the
// refinement's detections, board file and images.
const fs::path& demo() {
  // The static is initialised on the first call, so the tool's demo runs once however many tests
  // ask for it. The check is an EXPECT because an ASSERT returns without a value, which a lambda
  // returning a path cannot do.
  static const fs::path dir = [] {
    const fs::path d = tool_test::scratch("outputs-demo");
    EXPECT_EQ(tool_test::runTool("demo --out " + quoted(d / "demo"), d / "log.txt"), 0)
        << tool_test::readText(d / "log.txt");
    return d / "demo";
  }();
  return dir;
}

// Every entry below `dir`: a file's bytes, a link's target (marked), a folder's name alone.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // The map keeps its entries sorted by name, so two snapshots can be compared name by name
  // whatever order the directory iterator yields.
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      all[name] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      all[name] = tool_test::readText(e.path());
    else
      all[name] = "folder";
  }
  return all;
}

struct Case {
  std::string name;
  // Runs before the first snapshot, so whatever it creates counts as the state to be kept. The
  // string it returns goes to the shell after the command name, so its paths must be quoted.
  std::function<std::string(const fs::path& dir)> setUp;  // makes the case's files; the arguments
  Stdout to;
  int code;
  // Each text must occur somewhere in stderr, and an empty list checks nothing.
  std::vector<std::string> says;     // in stderr
  // Paths relative to the case's folder, such as o/result.json.
  std::vector<std::string> changed;  // the entries whose bytes change; all others stay as they were
};

// Runs each case in a folder of its own and compares the folder before and after.
void runCases(const std::string& command, const std::vector<Case>& cases) {
  // The run's out.txt and err.txt go to a folder outside the case's own. Inside it they would
  // appear as new entries in the second snapshot and fail every case.
  const fs::path logs = tool_test::scratch(command + "-outputs-logs");
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const fs::path dir = tool_test::scratch(command + "-outputs-" + std::to_string(k));
    const std::string args = c.setUp(dir);
    const std::map<std::string, std::string> before = snapshot(dir);
    // A tool killed by SIGPIPE would give 128 + 13 = 141 here, so an expected code of 1 for a
    // closed pipe also demands that the tool survives the failed write and reports it itself.
    const tool_test::ToolRun run = tool_test::runToolWithStdout(command + " " + args, logs, c.to);
    EXPECT_EQ(run.code, c.code) << c.name << "\n" << run.err;
    for (const std::string& words : c.says)
      EXPECT_NE(run.err.find(words), std::string::npos) << c.name << "\n" << run.err;
    const std::map<std::string, std::string> after = snapshot(dir);
    // Names are compared apart from contents, so a stray or lost file is reported by name without
    // printing the bytes of images. An output that did not exist before the run therefore fails
    // the case, which is why the successful cases create an older version of each output first.
    std::vector<std::string> namesBefore, namesAfter;  // nothing left behind, nothing gone
    for (const auto& [entry, bytes] : before) namesBefore.push_back(entry);
    for (const auto& [entry, bytes] : after) namesAfter.push_back(entry);
    EXPECT_EQ(namesAfter, namesBefore) << c.name;
    for (const auto& [entry, bytes] : before) {
      // A vanished entry has already failed the name comparison, and after.at() would throw on it.
      if (!after.count(entry)) continue;
      // The check works both ways: an unlisted entry that changed fails, and so does a listed one
      // that kept its bytes.
      const bool changes = std::find(c.changed.begin(), c.changed.end(), entry) != c.changed.end();
      EXPECT_EQ(after.at(entry) != bytes, changes) << c.name << ": " << entry;
      EXPECT_EQ(after.at(entry).rfind("link to ", 0) == 0, bytes.rfind("link to ", 0) == 0) << c.name << ": " << entry;
    }
  }
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the tool is started.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(ToolOutputs, DetectKeepsItsInputsAndWritesOnlyWhatItReports) {
  const fs::path& d = demo();
  // The photograph and its board file in the case's folder, and an older drawing.
  const auto photo = [&](const fs::path& dir) {
    fs::copy_file(d / "boards.png", dir / "a.png");
    fs::copy_file(d / "board_1.yml", dir / "board_1.yml");
    write(dir / "d.png", "an older drawing");
    return "--board " + quoted(dir / "board_1.yml") + " --image " + quoted(dir / "a.png");
  };
  // File systems commonly allow 255 bytes in a name, which leaves 10 here. A temporary name made
  // by adding a longer suffix to this one could not be created.
  const std::string longName = std::string(240, 'n') + ".json";  // 245 bytes, a legal name
  const std::vector<Case> cases = {
      {"--draw over the photograph",
       [&](const fs::path& dir) { return photo(dir) + " --draw " + quoted(dir / "a.png"); },
       Stdout::File,
       2,
       {"--draw", "is the input --image", "a.png"},
       {}},
      {"... spelt ./a.png",
       [&](const fs::path& dir) { return photo(dir) + " --draw " + quoted(dir / "." / "a.png"); },
       Stdout::File,
       2,
       {"is the input --image"},
       {}},
      {"... spelt sub/../a.png",
       [&](const fs::path& dir) {
         // The folder has to exist, since the system resolves sub/.. by really entering sub.
         fs::create_directory(dir / "sub");
         return photo(dir) + " --draw " + quoted(dir / "sub" / ".." / "a.png");
       },
       Stdout::File,
       2,
       {"is the input --image"},
       {}},
      {"... a hard link to it",
       [&](const fs::path& dir) {
         const std::string args = photo(dir);
         // Both names now refer to one inode. Neither comparing the spelling nor resolving the
         // path can show that, only the identity of the file. The photograph must be copied first,
         // as a hard link needs an existing file.
         fs::create_hard_link(dir / "a.png", dir / "same.png");
         return args + " --draw " + quoted(dir / "same.png");
       },
       Stdout::File,
       2,
       {"--draw", "same.png", "is the input --image"},
       {}},
      {"--json over the board file",
       [&](const fs::path& dir) { return photo(dir) + " --json " + quoted(dir / "board_1.yml"); },
       Stdout::File,
       2,
       {"--json", "is the input --board", "board_1.yml"},
       {}},
      {"--json and --draw on one path",
       [&](const fs::path& dir) {
         // Nothing exists at x.png yet, so this clash has to be found from the paths alone, and
         // the name check fails if the refused run leaves the file behind.
         return photo(dir) + " --json " + quoted(dir / "x.png") + " --draw " + quoted(dir / "x.png");
       },
       Stdout::File,
       2,
       {"--json", "--draw", "are one file"},
       {}},
      {"stdout on /dev/full, an older --draw",
       [&](const fs::path& dir) {
         // Called only for the files it makes; the arguments returned below leave out --board.
         photo(dir);
         return "--image " + quoted(dir / "a.png") + " --draw " + quoted(dir / "d.png");
       },
       Stdout::Full,
       1,
       {"cannot write to standard output"},
       {}},
      {"stdout into a closed pipe, an older --draw",
       [&](const fs::path& dir) { return photo(dir) + " --draw " + quoted(dir / "d.png"); },
       Stdout::ClosedPipe,
       1,
       {"cannot write to standard output"},
       {}},
      {"a 245-byte --json name",
       [&](const fs::path& dir) {
         // The older text makes the name present in both snapshots and differs from any JSON the
         // tool writes, so the entry counts as changed.
         write(dir / longName, "older");
         return photo(dir) + " --json " + quoted(dir / longName);
       },
       Stdout::File,
       0,
       {},
       {longName}},
      {"--json a link: written through, still a link",
       [&](const fs::path& dir) {
         write(dir / "real.json", "older");
         // A relative link target is resolved from the link's own folder, not from the working
         // directory of the test.
         fs::create_symlink("real.json", dir / "link.json");
         return photo(dir) + " --json " + quoted(dir / "link.json");
       },
       Stdout::File,
       0,
       {},
       {"real.json"}},
  };
  runCases("detect", cases);
}

TEST(ToolOutputs, CalibrateKeepsItsInputsAndWritesOnlyWhatItReports) {
  const fs::path& d = demo();
  // Read straight from the demo's folder, so this input is not part of the snapshots.
  const std::string stored = "--in " + quoted(d / "refine" / "detections.json");
  // An older calibration in dir/o.
  const auto older = [](const fs::path& dir) {
    fs::create_directory(dir / "o");
    // Each file holds its own short text, such as "older result.json", so a replaced file is sure
    // to differ.
    for (const char* name : {"result.json", "camera_0.json", "camera_1.json", "summary.json"})
      write(dir / "o" / name, std::string("older ") + name);
    // The leading space lets callers append this directly to their other arguments.
    return " --out " + quoted(dir / "o");
  };
  // The demo's photographs in dir/images/<camera>/ and their board file.
  const auto photos = [&](const fs::path& dir) {
    // Without the recursive option the camera subfolders would not be copied.
    fs::copy(d / "refine" / "images", dir / "images", fs::copy_options::recursive);
    return "--board " + quoted(d / "refine" / "board_1.yml") + " --images " + quoted(dir / "images");
  };
  const std::vector<std::string> all = {"o/result.json", "o/camera_0.json", "o/camera_1.json", "o/summary.json"};
  const std::vector<Case> cases = {
      {"--in the older result, spelt o/./result.json",
       [&](const fs::path& dir) {
         // The older result is plain text and no calibration. A run that parsed --in before
         // comparing paths would complain about its contents and miss the expected words.
         const std::string out = older(dir);
         return "--in " + quoted(dir / "o" / "." / "result.json") + out;
       },
       Stdout::File,
       2,
       {"--out", "is the input --in", "result.json"},
       {}},
      {"--in a hard link to the older result",
       [&](const fs::path& dir) {
         // The older files must exist before the hard link is made, so this call cannot move into
         // the return statement.
         const std::string out = older(dir);
         fs::create_hard_link(dir / "o" / "result.json", dir / "in.json");
         return "--in " + quoted(dir / "in.json") + out;
       },
       Stdout::File,
       2,
       {"is the input --in", "in.json"},
       {}},
      {"--camera an older camera_0.json",
       [&](const fs::path& dir) {
         // This camera file is plain text as well, so the clash has to be reported before its
         // contents matter.
         const std::string out = older(dir);
         return photos(dir) + " --camera " + quoted(dir / "o" / "camera_0.json") + out;
       },
       Stdout::File,
       2,
       {"is the input --camera", "camera_0.json"},
       {}},
      {"--out the --images folder",
       [&](const fs::path& dir) { return photos(dir) + " --out " + quoted(dir / "images"); },
       Stdout::File,
       2,
       {"--out", "--images", "a folder of their own"},
       {}},
      {"--out a camera folder",
       [&](const fs::path& dir) { return photos(dir) + " --out " + quoted(dir / "images" / "0"); },
       Stdout::File,
       2,
       {"--out", "--images", "a folder of their own"},
       {}},
      {"stdout on /dev/full, an older calibration",
       [&](const fs::path& dir) { return stored + older(dir); },
       Stdout::Full,
       1,
       {"cannot write to standard output"},
       {}},
      {"stdout into a closed pipe, an older calibration",
       [&](const fs::path& dir) { return stored + older(dir); },
       Stdout::ClosedPipe,
       1,
       {"cannot write to standard output"},
       {}},
      {"result.json a link: written through, still a link",
       [&](const fs::path& dir) {
         const std::string out = older(dir);
         // Moving the file keeps its older bytes at the place the new link will point to.
         fs::rename(dir / "o" / "result.json", dir / "real.json");
         // Seen from dir/o, ../real.json is dir/real.json.
         fs::create_symlink(fs::path("..") / "real.json", dir / "o" / "result.json");
         return stored + out;
       },
       Stdout::File,
       0,
       {"wrote "},
       {"real.json", "o/camera_0.json", "o/camera_1.json", "o/summary.json"}},
      {"an older calibration replaced",
       [&](const fs::path& dir) { return stored + older(dir); },
       Stdout::File,
       0,
       {"wrote "},
       all},
  };
  runCases("calibrate", cases);
}

}  // namespace
