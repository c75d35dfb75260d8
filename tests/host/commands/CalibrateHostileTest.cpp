// `mirvane calibrate` on hostile input, as a user runs it: fits that cannot be made are refused
// (exit 1, nothing written), fits that are not to be trusted say so (exit 3, results and the reason
// written), and folders with entries that cannot be read or images of another size go on without
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "OrvoLib/Persistence.h"
#include "RenderedRig.h"
#include "ToolTestSupport.h"
#include "host/commands/Calibrate.h"
#include "host/commands/ModuleSession.h"
#include "host/demo/MixedRigInput.h"
#include "host/demo/RigInput.h"
#include "sim/BoardScene.h"

namespace fs = std::filesystem;

namespace {

using namespace mirvane_host;
using Tesk_1_1::SmartPtr;
using tool_test::quoted;
using ObservationList = std::vector<SmartPtr<Orvo::Observation>>;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> all;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) all.push_back(fs::relative(e.path(), dir).string());
  std::sort(all.begin(), all.end());
  return all;
}

nlohmann::json readJson(const fs::path& p) { return nlohmann::json::parse(tool_test::readText(p)); }

// A stored rig (2 cameras, 4 frames, noise 0.1 px) with its observations changed by `change`.
fs::path storedRig(const fs::path& dir, const std::string& name,
                   const std::function<void(CalibrationInput&)>& change = {}) {
  attachModule();
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 4;
  options.noiseSigma = 0.1;
  CalibrationInput input = rigInput(mirvane_sim::makeRigScene(options));
  if (change) change(input);
  const fs::path file = dir / (name + ".json");
  Orvo::saveJsonFile(file, *storedInput(input));
  return file;
}

TEST(CalibrateHostile, FitsThatCannotBeMadeAreRefusedAndWriteNothing) {
  const fs::path dir = tool_test::scratch("calibrate-hostile-refused");
  const fs::path logs = tool_test::scratch("calibrate-hostile-refused-logs");
  const struct {
    std::string name;
    std::function<void(CalibrationInput&)> change;
    std::string options;
    std::string says;
  } cases[] = {
      {"camera 1 without a used observation",
       [](CalibrationInput& in) {
         for (auto& o : in.observations)
           if (o->CameraID() == 1) o->Deactivated(true);
       },
       "", "camera 1 has no used observation"},
      {"fewer residuals than free parameters",
       [](CalibrationInput& in) {
         // One camera, one frame, one board, four markers: 8 residuals for 9 intrinsics and a
         // frame pose.
         in.cameras.erase(1);
         const int board = in.targets.begin()->first;
         in.targets.erase(std::next(in.targets.begin()), in.targets.end());
         ObservationList kept;
         for (auto& o : in.observations)
           if (o->CameraID() == 0 && o->BoardID() == board && o->FrameID() == in.observations.front()->FrameID() &&
               kept.size() < 4)
             kept.push_back(o);
         in.observations = kept;
       },
       "", "residuals for"},
      {"an output folder that is a file", {}, "--out " + quoted(dir / "plain-file"), "plain-file"},
      {"summary.json a folder", {}, "--out " + quoted(dir / "taken"), "summary.json: it is a folder"},
  };
  std::ofstream(dir / "plain-file") << "a file";
  fs::create_directories(dir / "taken" / "summary.json");
  for (const auto& c : cases) {
    const fs::path input = storedRig(dir, "input");
    if (c.change) {
      attachModule();
      CalibrationInput in = readCalibrationInput(*Orvo::loadJsonFile(input));
      c.change(in);
      Orvo::saveJsonFile(input, *storedInput(in));
    }
    const std::vector<std::string> before = entries(dir);
    const std::string out = c.options.empty() ? "--out " + quoted(dir / "out") : c.options;
    const tool_test::ToolRun run = tool_test::runToolIn("calibrate --in " + quoted(input) + " " + out, logs);
    EXPECT_EQ(run.code, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << "\n" << run.err;
    std::vector<std::string> after = entries(dir);
    EXPECT_EQ(after, before) << c.name;
  }
  // Bytes after a NUL were once ignored: the file is read whole.
  const fs::path input = storedRig(dir, "input");
  std::ofstream(input, std::ios::app | std::ios::binary) << std::string("\0garbage", 8);
  const tool_test::ToolRun run =
      tool_test::runToolIn("calibrate --in " + quoted(input) + " --out " + quoted(dir / "out"), logs);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("cannot read " + input.string() + ": Malformed JSON: a NUL byte at byte offset"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(CalibrateHostile, AFrameTooSmallToPoseIsLeftOutAndNamed) {
  const fs::path dir = tool_test::scratch("calibrate-hostile-frame");
  const fs::path input = storedRig(dir, "input", [](CalibrationInput& in) {
    for (auto& o : in.observations)
      if (o->BoardID() >= 0) {
        o->FrameID(99);
        break;
      }
  });
  const tool_test::ToolRun run =
      tool_test::runToolIn("calibrate --in " + quoted(input) + " --out " + quoted(dir / "out"), dir);
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string note = "frame 99 left out: 1 used observation, fewer than the 4 a frame pose needs";
  EXPECT_NE(run.err.find("warning: " + note), std::string::npos) << run.err;
  const nlohmann::json summary = readJson(dir / "out" / "summary.json");
  EXPECT_EQ(summary["frames"], 4);
  EXPECT_NE(summary["warnings"].dump().find(note), std::string::npos) << summary["warnings"];
}

// Each reason for exit status 3: the results are written, the reason is on stderr and in summary.json.
TEST(CalibrateHostile, ResultsNotToBeTrustedSayWhy) {
  const fs::path dir = tool_test::scratch("calibrate-hostile-untrusted");
  const fs::path input = storedRig(dir, "input");
  const tool_test::ToolRun run =
      tool_test::runToolIn("calibrate --in " + quoted(input) + " --max-rms 0.01 --out " + quoted(dir / "out"), dir);
  ASSERT_EQ(run.code, 3) << run.err;
  EXPECT_NE(run.err.find("not to be trusted: RMS 0.1"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("px exceeds --max-rms 0.01 px"), std::string::npos) << run.err;
  for (const char* file : {"result.json", "camera_0.json", "camera_1.json", "summary.json"})
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / file)) << file;
  const nlohmann::json summary = readJson(dir / "out" / "summary.json");
  EXPECT_EQ(summary["status"], 3);
  ASSERT_EQ(summary["reasons"].size(), 1u);
  EXPECT_NE(summary["reasons"][0].get<std::string>().find("exceeds --max-rms 0.01 px"), std::string::npos);

  // In process: the optimiser stopped early, and a cost that is not finite.
  attachModule();
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 4;
  options.noiseSigma = 0.1;
  const CalibrationInput in = rigInput(mirvane_sim::makeRigScene(options));
  FitOptions early;
  early.maxIterations = 1;
  early.polishSteps = 0;
  CalibrationOutcome stopped = calibrate(in, early);
  const std::vector<std::string> reasons = untrustedReasons(stopped, 1.0);
  ASSERT_FALSE(reasons.empty());
  EXPECT_NE(reasons[0].find("the fit ended NO_CONVERGENCE after 1 iterations"), std::string::npos) << reasons[0];
  EXPECT_TRUE(untrustedReasons(calibrate(in, {}), 1.0).empty());
  stopped.fit.termination = "CONVERGENCE";
  stopped.fit.sumOfSquares = std::numeric_limits<double>::infinity();
  EXPECT_EQ(untrustedReasons(stopped, 1.0), std::vector<std::string>{"the final cost is not finite"});
}

// The refinement: a limit that switches off nearly everything leaves too little to fit (refused); one
// that takes every stray gives a fit not to be trusted.
TEST(CalibrateHostile, RefinementLimitsOutOfReason) {
  attachModule();
  const tool_test::RenderedRig& r = tool_test::renderedRig();
  const fs::path dir = tool_test::scratch("calibrate-hostile-refine");
  Orvo::saveJsonFile(dir / "detections.json", *storedInput(detectedInput(r.rig, boardDetectionParams())));
  const std::string in = "calibrate --in " + quoted(dir / "detections.json") + " --out " + quoted(dir / "out");

  const tool_test::ToolRun tight = tool_test::runToolIn(in + " --refine 0.0001", dir);
  EXPECT_EQ(tight.code, 1) << tight.err;
  EXPECT_NE(tight.err.find("after the refinement ("), std::string::npos) << tight.err;
  EXPECT_FALSE(fs::exists(dir / "out"));

  const tool_test::ToolRun wide = tool_test::runToolIn(in + " --refine 1e300", dir);
  EXPECT_EQ(wide.code, 3) << wide.err;
  EXPECT_NE(wide.err.find("exceeds --max-rms 1 px"), std::string::npos) << wide.err;
  EXPECT_EQ(readJson(dir / "out" / "summary.json")["status"], 3);
}

// Board files of other boards for the images: the fit does not hold, and says so.
TEST(CalibrateHostile, WrongBoardFilesGiveAFitNotToBeTrusted) {
  const tool_test::RenderedRig& r = tool_test::renderedRig();
  const fs::path dir = tool_test::scratch("calibrate-hostile-boards");
  std::string boards = "--board";
  for (const mirvane_sim::MixedBoard& b : r.rig.boards) {
    // The same codes at other places: the coded markers' codes turned by one position.
    mirvane_sim::Board shuffled = b.board;
    std::vector<size_t> coded;
    for (size_t k = 0; k < shuffled.markers.size(); ++k)
      if (shuffled.markers[k].code > 0) coded.push_back(k);
    for (size_t k = 0; k < coded.size(); ++k)
      shuffled.markers[coded[k]].code = b.board.markers[coded[(k + 1) % coded.size()]].code;
    mirvane_sim::BoardFileOptions options;
    options.boardId = b.id;
    const fs::path file = dir / ("board_" + std::to_string(b.id) + ".yml");
    bool ok = false;
    mirvane_sim::writeBoardFile(file.string(), shuffled, options, &ok);
    ASSERT_TRUE(ok);
    boards += " " + quoted(file);
  }
  const tool_test::ToolRun run = tool_test::runToolIn(
      "calibrate " + boards + " --images " + quoted(r.root / "images") + " --out " + quoted(dir / "out"), dir);
  ASSERT_EQ(run.code, 3) << run.err;
  EXPECT_NE(run.err.find("not to be trusted: "), std::string::npos) << run.err;
  const nlohmann::json summary = readJson(dir / "out" / "summary.json");
  EXPECT_EQ(summary["status"], 3);
  EXPECT_FALSE(summary["reasons"].empty());
}

// Entries of an image folder that cannot be read, wherever they sort, and an image of another size
// are named and skipped; the rest calibrates as before.
TEST(CalibrateHostile, UnreadableEntriesAndStrayImageSizesAreSkipped) {
  const tool_test::RenderedRig& r = tool_test::renderedRig();
  const fs::path dir = tool_test::scratch("calibrate-hostile-folders");
  fs::copy(r.root / "images", dir / "images", fs::copy_options::recursive);
  fs::create_symlink("9.png", dir / "images" / "1" / "9.png");                 // a link to itself
  tool_test::writeDeclaredPng(dir / "images" / "0" / "0a.png", 65535, 65535);  // a moment of its own
  cv::imwrite((dir / "images" / "1" / "!.png").string(), cv::Mat(64, 64, CV_8UC1, cv::Scalar(128)));
  // Images cut short: a JPEG and a PNG in half, a BMP's header, a PGM by its last byte.
  const cv::Mat whole = cv::imread((dir / "images" / "0" / "1.png").string(), cv::IMREAD_GRAYSCALE);
  const struct {
    const char* name;
    std::function<size_t(size_t)> kept;
    const char* says;
  } cut[] = {
      {"cut-j.jpg", [](size_t n) { return n / 2; },
       "the image is cut short (the JPEG data ends before its end marker)"},
      {"cut-p.png", [](size_t n) { return n / 2; }, "the image is cut short (its PNG chunk \"IDAT\""},
      {"cut-b.bmp", [](size_t) { return 40; }, "the image is cut short (the BMP header ends beyond the file)"},
      {"cut-g.pgm", [](size_t n) { return n - 1; }, "the image is cut short (its header declares 1310720 bytes"},
  };
  for (const auto& c : cut) {
    const fs::path path = dir / "images" / "0" / c.name;
    cv::imwrite(path.string(), whole);
    const std::string bytes = tool_test::readText(path);
    std::ofstream(path, std::ios::binary) << bytes.substr(0, c.kept(bytes.size()));
  }
  cv::Mat small = cv::imread((dir / "images" / "1" / "2.png").string());
  cv::resize(small, small, cv::Size(), 0.5, 0.5);
  cv::imwrite((dir / "images" / "1" / "2b.png").string(), small);

  const tool_test::ToolRun run = tool_test::runToolIn(
      "calibrate " + r.boards + " --images " + quoted(dir / "images") + " --out " + quoted(dir / "out"), dir);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("9.png): cannot be read: a symbolic link that leads to no file"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("0a.png): cannot be read"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("!.png): holds no board, skipped"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("2b.png): 640 x 512 pixels, not 1280 x 1024 as most of the camera's images; skipped"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("camera 1 (" + (dir / "images" / "1").string() + "): 1280 x 1024 pixels"), std::string::npos)
      << run.err;
  for (const auto& c : cut)
    EXPECT_NE(run.err.find(std::string(c.name) + "): cannot be read: " + c.says), std::string::npos) << run.err;
  for (const char* text : tool_test::kLibraryTexts) EXPECT_EQ(run.err.find(text), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("6 of 14 images used"), std::string::npos) << run.err;
  EXPECT_LT(readJson(dir / "out" / "summary.json")["rms"].get<double>(), 0.05);
}

// -h and --help right after an option are its value: the results go to a folder of that name.
TEST(CalibrateHostile, HelpWordsAsValuesAreValues) {
  const fs::path dir = tool_test::scratch("calibrate-hostile-help-values");
  const fs::path input = storedRig(dir, "input");
  for (const char* name : {"-h", "--help"}) {
    const tool_test::ToolRun run = tool_test::runToolIn("calibrate --in " + quoted(input) + " --out " + name, dir, dir);
    ASSERT_EQ(run.code, 0) << name << "\n" << run.err;
    EXPECT_EQ(run.out.find("usage:"), std::string::npos) << name << "\n" << run.out;
    EXPECT_LT(readJson(dir / name / "summary.json")["rms"].get<double>(), 0.5) << name;
  }
}

}  // namespace
