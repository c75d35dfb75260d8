// A run's outputs are written whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <opencv2/core.hpp>

#include "ToolTestSupport.h"
#include "host/commands/CommandLine.h"
#include "host/commands/OutputFiles.h"

namespace fs = std::filesystem;

namespace {

using mirvane_host::OutputFiles;
using mirvane_host::Refusal;
using tool_test::readText;

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) all.push_back(e.path());
  std::sort(all.begin(), all.end());
  return all;
}

TEST(OutputFiles, CommitReplacesWhatWasThereAndLeavesNoTemporaries) {
  const fs::path dir = tool_test::scratch("output-replace");
  std::ofstream(dir / "a.json") << "old";
  OutputFiles files;
  files.makeFolder(dir / "new" / "deeper");
  files.stage(dir / "a.json", "new a");
  files.stage(dir / "new" / "deeper" / "b.json", "new b");
  EXPECT_EQ(readText(dir / "a.json"), "old");  // nothing moves before commit
  const std::vector<fs::path> written = files.commit();
  EXPECT_EQ(written, (std::vector<fs::path>{dir / "a.json", dir / "new" / "deeper" / "b.json"}));
  EXPECT_EQ(readText(dir / "a.json"), "new a");
  EXPECT_EQ(readText(dir / "new" / "deeper" / "b.json"), "new b");
  EXPECT_EQ(entries(dir), (std::vector<fs::path>{dir / "a.json", dir / "new", dir / "new" / "deeper",
                                                 dir / "new" / "deeper" / "b.json"}));
}

TEST(OutputFiles, AFailedRunLeavesTheOutputsAsTheyWere) {
  const fs::path dir = tool_test::scratch("output-failed");
  std::ofstream(dir / "a.json") << "old";
  fs::create_directories(dir / "summary.json");  // a folder where a file is to go
  const std::vector<fs::path> before = entries(dir);

  {  // failed before commit: the folders made and the staged files go
    OutputFiles files;
    files.makeFolder(dir / "made" / "here");
    files.stage(dir / "made" / "here" / "x.json", "x");
    files.stage(dir / "a.json", "new");
    EXPECT_THROW(files.stage(dir / "summary.json", "s"), Refusal);
  }
  EXPECT_EQ(entries(dir), before);

  {  // failed in commit: a file already moved into place is put back
    OutputFiles files;
    files.stage(dir / "a.json", "new");
    files.stage(dir / "b.json", "b");
    fs::remove(dir / "summary.json");
    files.stage(dir / "summary.json", "s");
    fs::create_directories(dir / "summary.json");  // turns into a folder between staging and commit
    EXPECT_THROW(files.commit(), Refusal);
  }
  EXPECT_EQ(entries(dir), before);
  EXPECT_EQ(readText(dir / "a.json"), "old");
}

TEST(OutputFiles, AFullDeviceAndAnUnknownImageFormatAreRefused) {
  const fs::path dir = tool_test::scratch("output-device");
  {
    OutputFiles files;
    files.stage(dir / "a.json", "a");
    files.stage("/dev/full", "does not fit");
    try {
      files.commit();
      ADD_FAILURE() << "a full device was taken";
    } catch (const Refusal& e) {
      EXPECT_NE(std::string(e.what()).find("cannot write /dev/full"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  OutputFiles files;
  EXPECT_THROW(files.stageImage(dir / "o.xyz", cv::Mat::zeros(4, 4, CV_8UC1)), Refusal);
  EXPECT_FALSE(mirvane_host::isWritableImagePath(dir / "o.xyz"));
  EXPECT_TRUE(mirvane_host::isWritableImagePath(dir / "o.PNG"));
  EXPECT_TRUE(entries(dir).empty());
}

// A commit interrupted after two of its five renames (the hook raises the signal), or a run
// interrupted before its commit. SIGINT and SIGTERM put back what was replaced and leave nothing of
// the run; a SIGKILL leaves each target with its old bytes or its new ones, never none.
TEST(OutputFiles, AnInterruptedRunLeavesEveryOutputWhole) {
  static int raised = 0;
  const struct {
    int signal;
    bool inCommit;
  } cases[] = {{SIGTERM, false}, {SIGTERM, true}, {SIGINT, true}, {SIGKILL, true}};
  const std::vector<std::string> old = {"a.json", "b.json", "c.json"}, fresh = {"d.json", "new/e.json"};
  for (const auto& c : cases) {
    const std::string name = std::string(c.signal == SIGKILL  ? "SIGKILL"
                                         : c.signal == SIGINT ? "SIGINT"
                                                              : "SIGTERM") +
                             (c.inCommit ? " in the commit" : " before it");
    const fs::path dir = tool_test::scratch("output-interrupted");
    for (const std::string& f : old) std::ofstream(dir / f) << "old " << f;
    const std::vector<fs::path> before = entries(dir);
    raised = c.signal;
    EXPECT_EXIT(
        {
          mirvane_host::removeOutputsOnSignals();
          OutputFiles::setCommitStepHook([](size_t replaced) {
            if (replaced == 2) ::raise(raised);
          });
          OutputFiles files;
          files.makeFolder(dir / "new");
          for (const std::string& f : old) files.stage(dir / f, "new " + f);
          for (const std::string& f : fresh) files.stage(dir / f, "new " + f);
          if (!c.inCommit) ::raise(raised);
          files.commit();
          std::_Exit(0);
        },
        testing::KilledBySignal(c.signal), "")
        << name;
    if (c.signal != SIGKILL) {
      EXPECT_EQ(entries(dir), before) << name;
      for (const std::string& f : old) EXPECT_EQ(readText(dir / f), "old " + f) << name;
      continue;
    }
    for (const std::string& f : old) {
      const std::string bytes = readText(dir / f);
      EXPECT_TRUE(bytes == "old " + f || bytes == "new " + f) << name << ": " << f << " holds '" << bytes << "'";
    }
    EXPECT_EQ(readText(dir / "a.json"), "new a.json");  // the renames go in the order staged
    EXPECT_EQ(readText(dir / "c.json"), "old c.json");
    for (const std::string& f : fresh)
      if (fs::exists(dir / f)) {
        EXPECT_EQ(readText(dir / f), "new " + f) << name;
      }
  }
}

// While a commit moves files, every target folder is locked: another run's commit waits.
TEST(OutputFiles, ACommitLocksItsFolders) {
  static std::vector<fs::path> folders;
  static int lockedOut = 0;
  const fs::path dir = tool_test::scratch("output-locked");
  folders = {dir / "x", dir / "y"};
  for (const fs::path& f : folders) fs::create_directory(f);
  // Whether another open description of the folder gets the lock.
  static const auto lockable = [](const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  OutputFiles::setCommitStepHook([](size_t) {
    for (const fs::path& f : folders) lockedOut += !lockable(f);
  });
  OutputFiles files;
  files.stage(dir / "x" / "1.json", "1");
  files.stage(dir / "x" / "2.json", "2");
  files.stage(dir / "y" / "3.json", "3");
  files.commit();
  OutputFiles::setCommitStepHook(nullptr);
  EXPECT_EQ(lockedOut, 3 * 2);  // both folders at each of the three renames
  for (const fs::path& f : folders) EXPECT_TRUE(lockable(f));
}

}  // namespace
