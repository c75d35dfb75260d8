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

#include "sim/SyntheticBoard.h"

namespace fs = std::filesystem;

namespace {

// Runs the built command-line tool through the shell and checks what it leaves behind: exit code,
// log text and output files. Each test first takes an emptied folder from scratch, since the shell
// opens the log there before the tool starts. runTool then gives the exit code, and the tests read
// the log, JSON or images back from that folder. The process id in the path keeps test processes
// running at the same time apart.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("mirvane-tool-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The arguments go to the shell as they are, so callers quote their paths. A run that does not
// exit normally gives -1, which matches no expected code.
int runTool(const std::string& args, const fs::path& log) {
  const std::string command = std::string("'") + MIRVANE_TOOL_PATH + "' " + args + " >'" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(MirvaneTool, UsageErrorsExitWithTwo) {
  const fs::path dir = scratch("usage");
  for (const char* args : {"", "frobnicate", "detect", "detect --image", "detect --bogus x", "demo --out"}) {
    EXPECT_EQ(runTool(args, dir / "log.txt"), 2) << args;
  }
  // A well-formed command line whose input is absent gives 1, not the 2 of a usage error.
  EXPECT_EQ(runTool("detect --image '" + (dir / "missing.png").string() + "'", dir / "log.txt"), 1);
}

TEST(MirvaneTool, DemoWritesItsResults) {
  const fs::path dir = scratch("demo");
  ASSERT_EQ(runTool("demo --out '" + (dir / "out").string() + "'", dir / "log.txt"), 0);
  std::ifstream log(dir / "log.txt");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("DIFFERENT"), std::string::npos) << text;
  // The class count is pinned as text, so a change in the number the demo prints must be followed
  // here.
  EXPECT_NE(text.find("31 registered classes"), std::string::npos) << text;
  size_t jsonFiles = 0, pngFiles = 0;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    jsonFiles += entry.path().extension() == ".json";
    pngFiles += entry.path().extension() == ".png";
  }
  EXPECT_GE(jsonFiles, 3u);
  EXPECT_GE(pngFiles, 1u);
}

TEST(MirvaneTool, DetectFindsTheRenderedMarkers) {
  const fs::path dir = scratch("detect");
  mirvane_sim::Camera camera;
  camera.width = 800;
  camera.height = 600;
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
  EXPECT_FALSE(cv::imread((dir / "drawn.png").string()).empty());
  std::ifstream in(dir / "markers.json");
  const nlohmann::json json = nlohmann::json::parse(in);
  std::map<int, cv::Point2d> found;
  for (const auto& m : json.at("markers")) {
    const int id = m.at("id").get<int>();
    // Id 1005 must carry code 5, while id 7 must carry -1.
    EXPECT_EQ(m.at("code").get<int>(), id > 1000 ? id - 1000 : -1);
    found[id] = {m.at("center")[0].get<double>(), m.at("center")[1].get<double>()};
  }
  int inside = 0;
  for (const auto& truth : rendered.truth) {
    if (!truth.inside) continue;
    ++inside;
    // Checked before the lookup below, because operator[] would insert a centre of (0, 0) for a
    // missing id.
    ASSERT_TRUE(found.count(truth.id)) << "marker " << truth.id << " not found";
    EXPECT_LT(cv::norm(found[truth.id] - truth.dotEllipseCentre), 0.5) << truth.id;
  }
  // All 3 x 4 markers must lie inside the image; otherwise skipped ones would let the loop pass
  // unnoticed.
  EXPECT_EQ(inside, 12);
}
