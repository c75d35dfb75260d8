// `mirvane calibrate --board ... --images DIR` and `--refine` as a user runs them: folders of
// rendered images in, calibrated cameras and a summary out; skipped images and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "OrvoLib/Persistence.h"
#include "RenderedRig.h"
#include "ToolTestSupport.h"
#include "host/commands/Calibrate.h"
#include "host/commands/ModuleSession.h"
#include "host/demo/MixedRigInput.h"
#include "sim/BoardFileWriter.h"
#include "sim/BoardScene.h"
#include "sim/MixedRig.h"

namespace fs = std::filesystem;

namespace {

using namespace mirvane_host;

// Another prefix than in the other calibrate tests, so that equal short names such as "single"
// cannot share a folder with theirs.
fs::path scratch(const std::string& name) { return tool_test::scratch("images-" + name); }

// Callers quote the paths in args, since the whole command line is passed on as one string.
tool_test::ToolRun calibrateTool(const std::string& args, const fs::path& dir) {
  return tool_test::runToolIn("calibrate " + args, dir);
}

using tool_test::quoted;
using Rendered = tool_test::RenderedRig;
// One rig shared by the tests: its image folder is only read. A test that adds, removes or renames
// images first copies the folder to its own scratch directory.
const Rendered& rendered() { return tool_test::renderedRig(); }

// A file that is missing or empty makes parse throw, which fails the calling test instead of
// handing it an empty summary.
nlohmann::json readJson(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

TEST(CalibrateImagesTool, CalibratesFromFoldersOfImagesAndSkipsWhatItCannotUse) {
  const Rendered& r = rendered();
  const fs::path dir = scratch("folders");
  // The copy takes the two bad images below, so the shared folder stays as rendered for the other
  // tests.
  fs::copy(r.root / "images", dir / "images", fs::copy_options::recursive);
  // An image that is not one, and one that shows no board.
  std::ofstream(dir / "images" / "1" / "7.png") << "not a png";
  // Mat takes rows first, so this is 1280 x 1024, the size of the rendered images. It is therefore
  // skipped for showing no board and not for its size.
  cv::imwrite((dir / "images" / "0" / "8.png").string(), cv::Mat(1024, 1280, CV_8UC1, cv::Scalar(200)));

  const tool_test::ToolRun run =
      calibrateTool(r.boards + " --images " + quoted(dir / "images") + " --refine 1 --out " + quoted(dir / "out"), dir);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("7.png): cannot be read: not an image OpenCV reads, skipped"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("8.png): holds no board, skipped"), std::string::npos) << run.err;
  // Two cameras with three views each give 6; the two added files count in the total of 8 but are
  // not used.
  EXPECT_NE(run.err.find("6 of 8 images used"), std::string::npos) << run.err;
  for (const char* file : {"result.json", "camera_0.json", "camera_1.json", "summary.json"})
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / file)) << file;

  const nlohmann::json summary = readJson(dir / "out" / "summary.json");
  // Moments 7 and 8 add no frame, because their only images were skipped.
  EXPECT_EQ(summary["frames"], 3);
  EXPECT_LT(summary["rms"].get<double>(), 0.05);
  EXPECT_GT(summary["observations"].get<int>(), 200);
  // Checks only that the count is present as a number. How many dots the refinement identifies is
  // left open here; the stored input test below asks for a real number.
  EXPECT_GE(summary["identified"].get<int>(), 0);
  // A limit of 1 px must not switch off good observations when the fit is as close as the RMS
  // above.
  EXPECT_EQ(summary["deactivated"], 0);
  ASSERT_EQ(summary["cameras"].size(), 2u);
  for (const nlohmann::json& c : summary["cameras"]) {
    // The id serves as an index into the scene's cameras, which works because the folders are
    // named 0 and 1. at() throws on any other id.
    const mirvane_sim::RigCamera& truth = r.rig.scene.cameras.at(c["id"].get<size_t>());
    EXPECT_NEAR(c["fx"].get<double>(), truth.cameraMatrix(0, 0), 2.0);
    EXPECT_NEAR(c["cy"].get<double>(), truth.cameraMatrix(1, 2), 2.0);
    EXPECT_NEAR(c["distortion"][0].get<double>(), truth.distortion[0], 0.01);
    EXPECT_EQ(c["distortion"].size(), 5u);
    EXPECT_EQ(c["rvec"].size(), 3u);
    // The written pose goes from the rig to the camera, the same direction as camFromRig, so the
    // two translations compare without inverting either.
    EXPECT_NEAR(c["tvec"][0].get<double>(), truth.camFromRig.translation[0], 2.0);
  }

  // The cameras written start the next run, by position.
  const tool_test::ToolRun again = calibrateTool(
      r.boards + " --images " + quoted(r.root / "images") + " --camera " + quoted(dir / "out" / "camera_0.json") +
          " --camera " + quoted(dir / "out" / "camera_1.json") + " --out " + quoted(dir / "again"),
      dir);
  // This run reads the shared images, not the copy with the two bad files, and starts from the
  // cameras just fitted.
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  // The second --camera file belongs to the second folder; the message shows which file the camera
  // was started from.
  EXPECT_NE(again.err.find("start " + (dir / "out" / "camera_1.json").string()), std::string::npos) << again.err;
  const nlohmann::json second = readJson(dir / "again" / "summary.json");
  EXPECT_EQ(second["identified"], 0);  // no refinement asked for
  // Without refinement the second fit may rest on other observations, so the focal lengths agree
  // within 2 px and not exactly.
  EXPECT_NEAR(second["cameras"][1]["fx"].get<double>(), summary["cameras"][1]["fx"].get<double>(), 2.0);
}

TEST(CalibrateImagesTool, OneFolderIsOneCameraAndNamesNeedNotBeNumbers) {
  const Rendered& r = rendered();
  const fs::path dir = scratch("single");
  // The images lie directly in this folder, without a subfolder per camera, which is what makes it
  // one camera. The test needs a file system that tells .png from .PNG, or the copy below would
  // meet its own source.
  fs::create_directories(dir / "shots");
  for (const char* name : {"0", "1", "2"})
    fs::copy_file(r.root / "images" / "1" / (std::string(name) + ".png"),
                  dir / "shots" / ("view-" + std::string(name) + ".png"));
  // The same view once more under the same name: taken once, not counted twice.
  fs::copy_file(dir / "shots" / "view-2.png", dir / "shots" / "view-2.PNG");
  const tool_test::ToolRun run =
      calibrateTool(r.boards + " --images " + quoted(dir / "shots") + " --out " + quoted(dir / "out"), dir);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("camera 0, frame 2 ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("view-2.png skipped: "), std::string::npos) << run.err;
  // The duplicate is missing from the total as well, unlike an unreadable image, which is counted
  // there: 3 of 3, not 3 of 4.
  EXPECT_NE(run.err.find("3 of 3 images used"), std::string::npos) << run.err;
  const nlohmann::json summary = readJson(dir / "out" / "summary.json");
  ASSERT_EQ(summary["cameras"].size(), 1u);
  // The images come from the folder of camera 1, but a single folder is numbered 0.
  EXPECT_EQ(summary["cameras"][0]["id"], 0);
  EXPECT_EQ(summary["frames"], 3);
}

TEST(CalibrateImagesTool, RefinesAStoredInput) {
  // Needed before detectedInput and storedInput do their work in this process; the tests here that
  // only start the tool do not call it.
  attachModule();
  const Rendered& r = rendered();
  const fs::path dir = scratch("stored");
  Orvo::saveJsonFile(dir / "detections.json", *storedInput(detectedInput(r.rig, boardDetectionParams())));
  const tool_test::ToolRun run =
      calibrateTool("--in " + quoted(dir / "detections.json") + " --refine 1 --out " + quoted(dir / "out"), dir);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("refinement: "), std::string::npos) << run.out;
  const nlohmann::json summary = readJson(dir / "out" / "summary.json");
  // Every plain dot was detected without ids: the refinement gives them theirs.
  EXPECT_GT(summary["identified"].get<int>(), 100);
  // Giving ids to dots must not cost observations: none may be switched off at this limit.
  EXPECT_EQ(summary["deactivated"], 0);
}

// A board file and two camera folders of small blank images: enough for the runs that end before
// any detection, without rendering.
struct Unrendered {
  fs::path root;
  // Ready to paste into a command line: the --board option with its quoted path.
  std::string boards;
};

// Writes the files anew under a scratch folder of the given name, so two callers need different
// names.
Unrendered unrendered(const std::string& name) {
  Unrendered u;
  u.root = scratch(name);
  mirvane_sim::BoardFileOptions options;
  options.boardId = 1;
  const fs::path board = u.root / "board_1.yml";
  // Starts as false, so a writer that never sets it counts as a failure.
  bool ok = false;
  mirvane_sim::writeBoardFile(board.string(), mirvane_sim::mixedBoard(4, 6, 6.0, 12.0), options, &ok);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(ok);
  u.boards = "--board " + quoted(board);
  // Two folders make two cameras, the number the check on too many --camera files is tested
  // against.
  for (const char* camera : {"0", "1"}) {
    fs::create_directories(u.root / "images" / camera);
    cv::imwrite((u.root / "images" / camera / "0.png").string(), cv::Mat(100, 100, CV_8UC1, cv::Scalar(200)));
  }
  return u;
}

TEST(CalibrateImagesTool, UsageAndInputErrors) {
  const Unrendered r = unrendered("errors-input");
  const fs::path dir = scratch("errors");
  // Begins with a space so it can be appended straight to the board option.
  const std::string images = " --images " + quoted(r.root / "images");
  // Code 2 stands for a command line that is wrong in itself, code 1 for files or folders that
  // cannot be used. The names a.json, b.json, c.json and x.json are never created: those cases
  // must be refused with 2 before the files matter.
  const struct {
    std::string args;
    int code;
    const char* says;
  } cases[] = {
      {images, 2, "usage"},
      {r.boards + " --images", 2, "usage"},
      {r.boards + images + " --refine 0", 2, "--refine needs a distance in pixels above 0, not '0'"},
      {r.boards + images + " --refine 1px", 2, "--refine needs"},
      {r.boards + images + " --camera a.json --camera b.json --camera c.json", 2, "3 --camera files for 2 camera(s)"},
      {"--in x.json --images " + quoted(r.root / "images") + " --refine 1", 2, "usage"},
      {r.boards + " --images " + quoted(dir / "missing"), 1, "no such folder"},
      {"--board " + quoted(dir / "none.yml") + images, 1, "cannot read a board definition"},
      {r.boards + images + " --camera " + quoted(dir / "none.json"), 1, "cannot open"},
      {"--in " + quoted(dir / "none.json") + " --refine 1", 1, "no such file"},
  };
  for (const auto& k : cases) {
    // The --out added here follows every case, so in the one that ends in --images it stands where
    // the folder should be.
    const tool_test::ToolRun run = calibrateTool(k.args + " --out " + quoted(dir / "out"), dir);
    EXPECT_EQ(run.code, k.code) << k.args << "\n" << run.err;
    EXPECT_NE(run.err.find(k.says), std::string::npos) << k.args << "\n" << run.err;
  }
  // No usable image: a folder of blank ones.
  fs::create_directories(dir / "blank");
  cv::imwrite((dir / "blank" / "0.png").string(), cv::Mat(100, 100, CV_8UC1, cv::Scalar(200)));
  // Run without --out and still expected to end with 1, so the missing option is not what stops
  // it; the blank image is.
  const tool_test::ToolRun blank = calibrateTool(r.boards + " --images " + quoted(dir / "blank"), dir);
  EXPECT_EQ(blank.code, 1);
  EXPECT_NE(blank.err.find("no usable image"), std::string::npos) << blank.err;
}

// The same photographs as JPEG and as TIFF calibrate as the PNG folder does: TIFF bit for bit,
// JPEG within its compression's noise.
TEST(CalibrateImagesTool, JpegAndTiffFoldersCalibrateAsPngDoes) {
  const Rendered& r = rendered();
  const fs::path dir = scratch("formats");
  // Writes both cameras' images again in the format named by ext, calibrates them and returns the
  // summary. Each format has its own image and output folders, so the three runs cannot pick up
  // each other's files.
  const auto summaryOf = [&](const std::string& ext) {
    const fs::path images = dir / ext;
    for (const char* camera : {"0", "1"}) {
      fs::create_directories(images / camera);
      for (const auto& e : fs::directory_iterator(r.root / "images" / camera)) {
        // Unchanged keeps depth and channels as stored, so a lossless format gets exactly the
        // pixels of the source.
        const cv::Mat image = cv::imread(e.path().string(), cv::IMREAD_UNCHANGED);
        fs::path target = images / camera / e.path().filename();
        // The extension also picks the encoder: 0.png becomes 0.TIF or 0.jpg. The upper case .TIF
        // checks that folders are searched without regard to case.
        target.replace_extension(ext);
        // The quality setting matters only for the JPEG files.
        EXPECT_TRUE(cv::imwrite(target.string(), image, {cv::IMWRITE_JPEG_QUALITY, 98})) << target;
      }
    }
    const tool_test::ToolRun run =
        calibrateTool(r.boards + " --images " + quoted(images) + " --out " + quoted(dir / (ext + "-out")), dir);
    EXPECT_EQ(run.code, 0) << ext << "\n" << run.err;
    EXPECT_NE(run.err.find("6 of 6 images used"), std::string::npos) << ext << "\n" << run.err;
    return readJson(dir / (ext + "-out") / "summary.json");
  };
  const nlohmann::json png = summaryOf(".png"), tif = summaryOf(".TIF"), jpg = summaryOf(".jpg");
  ASSERT_EQ(png["cameras"].size(), 2u);
  for (size_t c = 0; c < 2; ++c) {
    for (const char* value : {"fx", "fy", "cx", "cy"}) {
      // Equal without tolerance: the same pixels must give the same detections and the same fit.
      EXPECT_EQ(tif["cameras"][c][value], png["cameras"][c][value]) << value;
      // The allowed difference scales with how well the PNG fit knows the value: a deviation of
      // 0.2 allows 0.6.
      const double deviation = png["cameras"][c]["deviations"][value].get<double>();
      EXPECT_NEAR(jpg["cameras"][c][value].get<double>(), png["cameras"][c][value].get<double>(), 3 * deviation)
          << value;
    }
  }
}

}  // namespace

// Frames are matched by image name, whole numbers by value. A view missing from the reference
// camera starts through the other camera and the rig fits as the whole set does; a camera whose
// names share no moment with the reference camera's is refused by name.
TEST(CalibrateImagesTool, FramesAreMatchedByNameAndAViewMissingIsFilledThroughAnotherCamera) {
  const Rendered& r = rendered();
  const fs::path dir = scratch("moments");
  // Each case starts from a fresh copy of the images, changes it and calibrates. The results go
  // beside the image folder, not into it, so they are not taken for images.
  const auto run = [&](const std::string& name, const std::function<void(const fs::path&)>& change) {
    const fs::path images = dir / name;
    fs::copy(r.root / "images", images, fs::copy_options::recursive);
    change(images);
    return calibrateTool(r.boards + " --images " + quoted(images) + " --out " + quoted(dir / (name + "-out")), dir);
  };
  // Builds a change that renames one camera's three images. The length of width is the number of
  // digits, not its text: "000" puts two zeros before the frame, so 1.png becomes 001.png, while
  // "0" adds none. It must not be empty, as the length less one would wrap around.
  const auto renamed = [](const std::string& camera, const std::string& prefix, const std::string& width) {
    // Captures by copy, because the strings passed in are gone by the time the change is run.
    return [=](const fs::path& images) {
      for (const char* frame : {"0", "1", "2"})
        fs::rename(images / camera / (std::string(frame) + ".png"),
                   images / camera / (prefix + std::string(width.size() - 1, '0') + frame + ".png"));
    };
  };
  // The unchanged set is the yardstick for the three fits below.
  const tool_test::ToolRun whole = run("whole", [](const fs::path&) {});
  ASSERT_EQ(whole.code, 0) << whole.err;
  const nlohmann::json wholeSummary = readJson(dir / "whole-out" / "summary.json");

  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    // Images used by each camera, then those of camera 1 at moments camera 0 has too. Without
    // 0/2.png camera 0 has moments 0 and 1 and camera 1 has 0, 1 and 2, which gives 2, 3 and 2.
    int frames0, frames1, shared1;
  } fits[] = {
      {"no-reference-view", [](const fs::path& images) { fs::remove(images / "0" / "2.png"); }, 2, 3, 2},
      {"no-other-view", [](const fs::path& images) { fs::remove(images / "1" / "2.png"); }, 3, 2, 2},
      {"padded-names", renamed("1", "", "000"), 3, 3, 3},
  };
  for (const auto& k : fits) {
    SCOPED_TRACE(k.name);
    const tool_test::ToolRun fit = run(k.name, k.change);
    ASSERT_EQ(fit.code, 0) << fit.err;
    EXPECT_NE(fit.err.find(std::to_string(k.frames0) + " images used, the reference camera"), std::string::npos)
        << fit.err;
    EXPECT_NE(fit.err.find(std::to_string(k.frames1) + " images used, " + std::to_string(k.shared1) +
                           " of them at moments camera 0 has"),
              std::string::npos)
        << fit.err;
    const nlohmann::json summary = readJson(dir / (std::string(k.name) + "-out") / "summary.json");
    // The ratio may be off by a tenth, so losing one view must not noticeably worsen the fit.
    EXPECT_NEAR(summary["rms"].get<double>() / wholeSummary["rms"].get<double>(), 1.0, 0.1);
    EXPECT_EQ(summary["cameras"][0]["frames"], k.frames0);
    EXPECT_EQ(summary["cameras"][1]["frames"], k.frames1);
    EXPECT_EQ(summary["cameras"][1]["shared_frames"], k.shared1);
    for (size_t c = 0; c < 2; ++c)
      for (const char* value : {"fx", "fy", "cx", "cy"})
        EXPECT_LE(
            std::abs(summary["cameras"][c][value].get<double>() - wholeSummary["cameras"][c][value].get<double>()),
            3 * summary["cameras"][c]["deviations"][value].get<double>())
            << "camera " << c << " " << value;
  }

  // right_0 is not a whole number and so does not match 0, although the order of the files is the
  // same. Pairing by order would let this run pass.
  const tool_test::ToolRun apart = run("apart", renamed("1", "right_", "0"));
  EXPECT_EQ(apart.code, 1) << apart.err;
  EXPECT_NE(apart.err.find("camera 1 shares no moment with camera 0 (3 images, 0 of them at a moment camera 0 has): "
                           "frames are matched by image name"),
            std::string::npos)
      << apart.err;
  // The refusal comes before any output, so not even the folder is made.
  EXPECT_FALSE(fs::exists(dir / "apart-out"));
}

// When no image shows a board, the message names the coded ids the images show and those the
// board files list.
TEST(CalibrateImagesTool, NoBoardFoundNamesTheCodedIdsSeenAndListed) {
  const Rendered& r = rendered();
  const fs::path dir = scratch("codes");
  const fs::path board = dir / "other.yml";
  mirvane_sim::BoardFileOptions options;
  options.boardId = 1;
  bool ok = false;
  // The board gets coded ids the rendered images do not show: the file lists them from 1056 on,
  // the images show them from 1001 on.
  mirvane_sim::writeBoardFile(board.string(), mirvane_sim::mixedBoard(4, 6, 6.0, 12.0, 600), options, &ok);
  ASSERT_TRUE(ok);
  const tool_test::ToolRun run = calibrateTool(
      "--board " + quoted(board) + " --images " + quoted(r.root / "images") + " --out " + quoted(dir / "out"), dir);
  EXPECT_EQ(run.code, 1);
  // The pieces are looked for one by one, since the lists of ids between them are not spelled out
  // here. Only the first 4 of the 6 images are sampled for the message. An id is the code plus
  // 1000, so 1001 is code 1 and 1056 is code 56.
  for (const char* says :
       {"no usable image: none of the 6 shows a board; the first 4 readable images show coded ids 1001",
        ", the board files list coded ids 1056, 1157", "a coded marker's id is its code + 1000"})
    EXPECT_NE(run.err.find(says), std::string::npos) << says << "\n" << run.err;
}
