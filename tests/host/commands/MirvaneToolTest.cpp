// The command-line tool as a user runs it: exit codes, the demo's output folder, and detect's
// JSON against the ground truth of a rendered board.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "ToolTestSupport.h"
#include "sim/SyntheticBoard.h"

namespace fs = std::filesystem;
using tool_test::readText;
using tool_test::runTool;
using tool_test::scratch;

// Exit code 2 stands for a command line the tool refuses; exit code 1, checked last, for a
// well-formed command that fails while running.
TEST(MirvaneTool, UsageErrorsExitWithTwo) {
  const fs::path dir = scratch("usage");
  // The last entry names a valid command but ends where its option's value should be.
  for (const char* args : {"", "frobnicate", "detect", "detect --image", "detect --bogus x", "demo --out"}) {
    EXPECT_EQ(runTool(args, dir / "log.txt"), 2) << args;
  }
  EXPECT_EQ(runTool("detect --image '" + (dir / "missing.png").string() + "'", dir / "log.txt"), 1);
}

TEST(MirvaneTool, DetectRefusesBadSettingsWithTwo) {
  const fs::path dir = scratch("settings");
  // The image does not exist: a bad value must be refused before it is read (which would exit 1).
  const std::string image = "detect --image '" + (dir / "missing.png").string() + "' ";
  // Each row is appended to a complete command, so its one bad value is the only reason for a 2.
  // Trailing characters (5x), a fraction, a missing third number, a zero third number and a first
  // number above the second (200:10) are all refused.
  const struct {
    const char* args;
    const char* option;
  } cases[] = {
      {"--min-area 5x", "--min-area"},
      {"--min-area -1", "--min-area"},
      {"--min-area 10000", "--min-area"},
      {"--passes -1", "--passes"},
      {"--passes 1.5", "--passes"},
      {"--threshold 10:200", "--threshold"},
      {"--threshold 10:200:0", "--threshold"},
      {"--threshold 200:10:5", "--threshold"},
      {"--threshold 0:256:10", "--threshold"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runTool(image + c.args, dir / "log.txt"), 2) << c.args;
    const std::string log = readText(dir / "log.txt");
    // Exit code 2 alone would also fit a usage error, so the message must name the very option
    // that was refused.
    EXPECT_NE(log.find(std::string("mirvane detect: ") + c.option + " needs"), std::string::npos)
        << c.args << ": " << log;
  }
  EXPECT_EQ(runTool(image + "--passes", dir / "log.txt"), 2);  // no value: the usage
  EXPECT_NE(readText(dir / "log.txt").find("usage: mirvane detect"), std::string::npos);
}

TEST(MirvaneTool, DemoWritesItsResults) {
  const fs::path dir = scratch("demo");
  ASSERT_EQ(runTool("demo --out '" + (dir / "out").string() + "'", dir / "log.txt"), 0);
  std::ifstream log(dir / "log.txt");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("DIFFERENT"), std::string::npos) << text;
  EXPECT_NE(text.find("31 registered classes"), std::string::npos) << text;
  size_t jsonFiles = 0, pngFiles = 0;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    // The comparison adds 0 or 1. The iterator does not descend, so files inside out/refine are
    // not counted.
    jsonFiles += entry.path().extension() == ".json";
    pngFiles += entry.path().extension() == ".png";
  }
  EXPECT_GE(jsonFiles, 3u);
  EXPECT_GE(pngFiles, 1u);

  // The detections the demo wrote are calibrate's input (its images too: CalibrateImagesTool).
  const fs::path refine = dir / "out" / "refine";
  EXPECT_EQ(runTool("calibrate --in '" + (refine / "detections.json").string() + "' --refine 1 --out '" +
                        (dir / "fromDetections").string() + "'",
                    dir / "log.txt"),
            0)
      << readText(dir / "log.txt");
  EXPECT_TRUE(fs::is_regular_file(dir / "fromDetections" / "summary.json"));
}

TEST(MirvaneTool, DetectFindsTheRenderedMarkers) {
  const fs::path dir = scratch("detect");
  mirvane_sim::Camera camera;
  camera.width = 800;
  camera.height = 600;
  // With pixel centres at whole coordinates, the middle of 800 columns is (800 - 1) / 2 = 399.5.
  camera.cx = 399.5;
  camera.cy = 299.5;
  const mirvane_sim::Board board = mirvane_sim::gridBoard(3, 4, 1.0, 12.0, true, 17);
  mirvane_sim::RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = 2.0;
  const mirvane_sim::Rendered rendered =
      mirvane_sim::render(camera, mirvane_sim::lookAtBoard(100.0, 20.0, 30.0), board, options);
  ASSERT_TRUE(cv::imwrite((dir / "board.png").string(), rendered.image));

  ASSERT_EQ(runTool("detect --image '" + (dir / "board.png").string() + "' --json '" + (dir / "markers.json").string() +
                        "' --draw '" + (dir / "drawn.png").string() + "'",
                    dir / "log.txt"),
            0);
  // imread returns an empty matrix instead of throwing, so this covers both a missing and an
  // undecodable drawing.
  EXPECT_FALSE(cv::imread((dir / "drawn.png").string()).empty());
  std::ifstream in(dir / "markers.json");
  const nlohmann::json json = nlohmann::json::parse(in);
  std::map<int, cv::Point2d> found;
  for (const auto& m : json.at("markers")) {
    const int id = m.at("id").get<int>();
    // An id of 1017 must come with code 17; an id of 1000 or less with -1.
    EXPECT_EQ(m.at("code").get<int>(), id > 1000 ? id - 1000 : -1);
    found[id] = {m.at("center")[0].get<double>(), m.at("center")[1].get<double>()};
  }
  int inside = 0;
  for (const auto& truth : rendered.truth) {
    if (!truth.inside) continue;
    ++inside;
    // The count must come first: operator[] below would insert a marker at (0, 0) for an id that
    // was not found.
    ASSERT_TRUE(found.count(truth.id)) << "marker " << truth.id << " not found";
    EXPECT_LT(cv::norm(found[truth.id] - truth.dotEllipseCentre), 0.5) << truth.id;
  }
  // Without this count the loop would also pass if no marker lay inside the image.
  EXPECT_EQ(inside, 12);
}

// Small tilted markers (dot radius 6 px at the board centre, tilt 50 degrees, a wide lens: minor
// half-axes from 2.5 to 5.8 px): the tool's blob settings (those of a board detection) let
// every dot through; the library's default area limit (100 px^2) drops the smaller ones.
TEST(MirvaneTool, DetectFindsSmallTiltedMarkersWithTheirCodes) {
  const fs::path dir = scratch("small");
  mirvane_sim::Camera camera;
  camera.width = 800;
  camera.height = 600;
  camera.fx = camera.fy = 600.0;
  camera.cx = 399.7;
  camera.cy = 300.2;
  const mirvane_sim::Board board = mirvane_sim::gridBoard(5, 8, 1.0, 12.0, true, 301, 15.0, 53.0);
  mirvane_sim::RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = 2.0;
  const mirvane_sim::Rendered rendered =
      mirvane_sim::render(camera, mirvane_sim::lookAtBoard(camera.fx / 6.0, 50.0, 10.0, 5.0), board, options);
  const fs::path image = dir / "board.png";
  ASSERT_TRUE(cv::imwrite(image.string(), rendered.image));

  // Markers found within 0.5 px of a dot: their number, and how many carry the dot's id.
  auto detect = [&](const std::string& settings, int& nearDots, int& rightIds) {
    // ASSERT_EQ needs a lambda returning void, hence the reference results. It leaves only the
    // lambda, so after a failed run the caller goes on with both counts at zero.
    nearDots = rightIds = 0;
    const fs::path json = dir / "markers.json";
    // Otherwise a run that wrote nothing could be judged by the JSON of the previous settings.
    fs::remove(json);
    ASSERT_EQ(
        runTool("detect --image '" + image.string() + "' --json '" + json.string() + "' " + settings, dir / "log.txt"),
        0)
        << settings << ": " << readText(dir / "log.txt");
    std::ifstream in(json);
    // A copy, since the parsed document is a temporary that is gone after this statement.
    const nlohmann::json markers = nlohmann::json::parse(in).at("markers");
    for (const auto& truth : rendered.truth) {
      for (const auto& m : markers) {
        const cv::Point2d centre(m.at("center")[0].get<double>(), m.at("center")[1].get<double>());
        if (cv::norm(centre - truth.dotEllipseCentre) >= 0.5) continue;
        // Pairs are counted, not dots: a second marker on one dot raises the total to 41 and fails
        // the check for 40.
        ++nearDots;
        rightIds += m.at("id").get<int>() == truth.id;
      }
    }
  };
  int inside = 0;
  for (const auto& truth : rendered.truth) inside += truth.inside;
  // The lambda does not look at the inside flag, so its expected 40 holds only if the whole 5 x 8
  // board is in view.
  ASSERT_EQ(inside, 40);

  int nearDots = 0, rightIds = 0;
  // An area limit of 12 still passes the smallest dots: a half-axis of at least 2.5 px gives π *
  // 2.5 * 2.5, about 19.6 px^2.
  for (const char* settings : {"", "--passes 3", "--threshold 40:200:10 --min-area 12"}) {
    detect(settings, nearDots, rightIds);
    EXPECT_EQ(nearDots, 40) << settings;
    EXPECT_EQ(rightIds, 40) << settings;
  }
  // A dot of radius 6 px tilted by 50 degrees covers about π * 36 * 0.64 = 73 px^2, under this
  // limit, while nearer dots appear larger and can pass.
  detect("--min-area 100", nearDots, rightIds);
  EXPECT_LT(nearDots, 40);
  // Some dots must remain, so a run that finds nothing at all does not count as the limit at work.
  EXPECT_GT(nearDots, 0);
}
