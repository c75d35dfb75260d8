// `mirvane detect` on hostile input, run as a user runs it: each row one broken board file, image,
// camera file or output, with its exit status, the message's key words, and no output left behind
// after a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "ToolTestSupport.h"
#include "sim/BoardScene.h"

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> all;
  for (const auto& e : fs::directory_iterator(dir)) all.push_back(e.path().filename());
  std::sort(all.begin(), all.end());
  return all;
}

// One mixed board seen by the tool's default camera (a pinhole with f = image width), and board
// files that do not describe it.
struct Scene {
  fs::path dir;
  mirvane_sim::Camera camera;
  mirvane_sim::Board board;

  Scene() : dir(tool_test::scratch("detect-hostile")) {
    camera.width = 1280;
    camera.height = 1024;
    camera.fx = camera.fy = 1280;
    camera.cx = 639.5;
    camera.cy = 511.5;
    board = mirvane_sim::mixedBoard(5, 5, 1.0, 10.0, 1);
    mirvane_sim::RenderOptions options;
    options.blurSigma = 1.0;
    options.noiseSigma = 2.0;
    const mirvane_sim::BoardsRendered rendered = mirvane_sim::renderBoards(
        camera, {{board, mirvane_sim::boardAtPixel(camera, {640, 512}, 120, 30, 20), 1}}, options);
    cv::imwrite((dir / "board.png").string(), rendered.image);
    cv::Mat tiled;
    cv::repeat(rendered.image, 2, 2, tiled);
    cv::imwrite((dir / "tiled.png").string(), tiled);
    cv::imwrite((dir / "uniform.png").string(), cv::Mat(64, 64, CV_8UC1, cv::Scalar(128)));
    tool_test::writeDeclaredPng(dir / "huge.png", 65535, 65535);
    write("good.yml", board);
    // The same codes at other places: the coded markers' codes turned by one position.
    mirvane_sim::Board shuffled = board;
    std::vector<int> coded;
    for (size_t k = 0; k < shuffled.markers.size(); ++k)
      if (shuffled.markers[k].code > 0) coded.push_back(static_cast<int>(k));
    for (size_t k = 0; k < coded.size(); ++k)
      shuffled.markers[coded[k]].code = board.markers[coded[(k + 1) % coded.size()]].code;
    write("shuffled.yml", shuffled);
    for (const double scale : {1e-30, 1e30}) {
      mirvane_sim::Board scaled = board;
      for (auto& m : scaled.markers) m.centre *= scale, m.dotRadius *= scale;
      write(scale < 1 ? "tiny.yml" : "huge.yml", scaled);
    }
  }

  void write(const std::string& name, const mirvane_sim::Board& b) const {
    mirvane_sim::BoardFileOptions options;
    options.boardId = 1;
    bool ok = false;
    mirvane_sim::writeBoardFile((dir / name).string(), b, options, &ok);
    EXPECT_TRUE(ok) << name;
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

// Boards that are not this board, or not once in the image: the markers stay, no pose is written.
TEST(DetectHostile, BoardsThatDoNotFitGetNoPose) {
  const Scene& s = scene();
  const fs::path out = tool_test::scratch("detect-hostile-poses");
  const struct {
    const char* board;
    const char* image;
    bool posed;
    const char* limit = "10";
  } cases[] = {
      {"good.yml", "board.png", true},       // the control
      {"shuffled.yml", "board.png", false},  // another board that shares the coded ids
      {"tiny.yml", "board.png", false},      // coordinates scaled by 1e-30
      {"huge.yml", "board.png", false},      // and by 1e30
      // The board four times: markers of different copies, a few pixels off (5.7 px here).
      {"good.yml", "tiled.png", false, "2"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.board) + " on " + c.image;
    const tool_test::ToolRun run =
        tool_test::runToolIn("detect --board " + quoted(s.dir / c.board) + " --image " + quoted(s.dir / c.image) +
                                 " --max-board-rms " + c.limit + " --json " + quoted(out / "boards.json"),
                             out);
    ASSERT_EQ(run.code, 0) << what << "\n" << run.err;
    const nlohmann::json board = nlohmann::json::parse(tool_test::readText(out / "boards.json")).at("boards").at(0);
    if (c.posed) {
      EXPECT_FALSE(board.at("rvec").is_null()) << what;
      EXPECT_LT(board.at("rms").get<double>(), 1.0) << what;
      EXPECT_FALSE(board.contains("rejected")) << what;
      continue;
    }
    EXPECT_TRUE(board.at("rvec").is_null()) << what;
    EXPECT_TRUE(board.at("tvec").is_null()) << what;
    if (board.at("markers").empty()) {
      EXPECT_NE(run.err.find("not found"), std::string::npos) << what << "\n" << run.err;
    } else {
      const std::string limit = std::string("--max-board-rms ") + c.limit + " px";
      EXPECT_NE(board.value("rejected", "").find("exceeds " + limit), std::string::npos) << what;
      EXPECT_NE(run.err.find("rejected: above " + limit), std::string::npos) << what << "\n" << run.err;
      EXPECT_TRUE(board.at("markers").at(0).at("corrected").is_null()) << what;
    }
  }
}

// Refused runs: exit status and message, and the output folder holds nothing new.
TEST(DetectHostile, RefusalsLeaveNothingBehind) {
  const Scene& s = scene();
  const fs::path out = tool_test::scratch("detect-hostile-refused");
  const std::string board = " --board " + quoted(s.dir / "good.yml");
  const std::string outputs = " --json " + quoted(out / "o.json") + " --draw " + quoted(out / "o.png");
  const struct {
    std::string args;
    int code;
    std::string says;
  } cases[] = {
      {"--image " + quoted(s.dir / "uniform.png") + " --json /dev/full --draw " + quoted(out / "o.png"), 1,
       "cannot write /dev/full"},
      {board + " --image " + quoted(s.dir / "board.png") + " --json /dev/full --draw " + quoted(out / "o.png"), 1,
       "cannot write /dev/full"},
      {"--image " + quoted(s.dir / "board.png") + " --json " + quoted(out / "o.json") + " --draw " +
           quoted(out / "o.xyz"),
       2, "--draw needs a file name whose extension names an image format"},
      {"--image " + quoted(s.dir / "missing.png") + outputs, 1, "missing.png: no such file"},
      {"--image " + quoted(s.dir) + outputs, 1, "it is a folder"},
      {"--image " + quoted(s.dir / "huge.png") + outputs, 1, "it declares more pixels than OpenCV reads"},
      {"--image " + quoted(s.dir / "good.yml") + outputs, 1, "good.yml: not an image OpenCV reads"},
      {"--board " + quoted(s.dir / "none.yml") + " --image " + quoted(s.dir / "board.png") + outputs, 1,
       "none.yml: no such file"},
      {"--board " + quoted(s.dir / "board.png") + " --image " + quoted(s.dir / "board.png") + outputs, 1, "board.png"},
      {board + " --image " + quoted(s.dir / "board.png") + " --camera " + quoted(s.dir / "board.png") + outputs, 1,
       "camera file " + (s.dir / "board.png").string() + ": it holds no stored calibration"},
      {board + " --image " + quoted(s.dir / "board.png") + " --camera " + quoted(s.dir) + outputs, 1, "it is a folder"},
  };
  for (const auto& c : cases) {
    const tool_test::ToolRun run = tool_test::runToolIn("detect " + c.args, out);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args << "\n" << run.err;
    EXPECT_EQ(run.err.find("OpenCV("), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[ WARN"), std::string::npos) << run.err;
    EXPECT_EQ(entries(out), (std::vector<fs::path>{"err.txt", "out.txt"})) << c.args;
  }
}

}  // namespace
