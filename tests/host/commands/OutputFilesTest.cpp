// A run's outputs are written whole or not at all.
#include <gtest/gtest.h>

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

}  // namespace
