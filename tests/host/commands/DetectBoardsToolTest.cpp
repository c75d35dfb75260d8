// `mirvane detect --board ...` as a user runs it: two rendered boards with their board files and
// the demo's stored camera, against sim/'s ground truth; the error exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>

#include "ToolTestSupport.h"
#include "host/demo/Demo.h"
#include "sim/BoardScene.h"

namespace fs = std::filesystem;

namespace {

using tool_test::runTool;
using tool_test::scratch;
std::string text(const fs::path& path) { return tool_test::readText(path); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The data of a matrix child of the stored calibration the demo writes.
std::vector<double> storedMatrix(const nlohmann::json& stored, const std::string& name) {
  for (const auto& child : stored.at("children")) {
    if (child.at("name") != "calib_00") continue;
    for (const auto& m : child.at("node").at("children")) {
      if (m.at("name") != name) continue;
      for (const auto& a : m.at("node").at("attributes"))
        if (a.at("name") == "data") return a.at("value").get<std::vector<double>>();
    }
  }
  return {};
}

// Two mixed boards seen through the demo's stored camera (its intrinsics and distortion; its
// extrinsics do not matter to a board pose in the camera frame).
struct Scene {
  fs::path dir;
  mirvane_sim::Camera camera;
  std::vector<mirvane_sim::SceneBoard> boards;
  mirvane_sim::BoardsRendered rendered;
  std::vector<mirvane_sim::WrittenBoard> written;
  std::vector<mirvane_sim::Pose> poses;

  explicit Scene(const std::string& name) : dir(scratch("boards-" + name)) {
    // The camera part of the demo alone writes the stored camera.
    std::ostringstream log;
    mirvane_host::DemoContext demo{dir / "demo", log};
    fs::create_directories(demo.outDir);
    mirvane_host::demoCamera(demo);
    EXPECT_EQ(demo.failures, 0) << log.str();
    const nlohmann::json stored = nlohmann::json::parse(text(dir / "demo" / "camera-pinhole.json"));
    const std::vector<double> K = storedMatrix(stored, "cameraMatrix"), D = storedMatrix(stored, "distortion");
    EXPECT_EQ(K.size(), 9u);
    EXPECT_EQ(D.size(), 5u);
    if (K.size() != 9 || D.size() != 5) return;
    camera.width = 1280;
    camera.height = 1024;
    camera.fx = K[0], camera.fy = K[4], camera.cx = K[2], camera.cy = K[5];
    camera.k1 = D[0], camera.k2 = D[1], camera.p1 = D[2], camera.p2 = D[3], camera.k3 = D[4];
    boards = {
        {mirvane_sim::mixedBoard(5, 5, 1.0, 10.0, 1), mirvane_sim::boardAtPixel(camera, {340, 512}, 120, 30, 20), 7},
        {mirvane_sim::mixedBoard(5, 5, 1.0, 10.0, 50), mirvane_sim::boardAtPixel(camera, {940, 512}, 120, 40, 110, 15),
         -1}};
    mirvane_sim::RenderOptions options;
    options.blurSigma = 1.0;
    options.noiseSigma = 2.0;
    rendered = mirvane_sim::renderBoards(camera, boards, options);
    EXPECT_TRUE(cv::imwrite((dir / "boards.png").string(), rendered.image));
    bool ok = false;
    written = mirvane_sim::writeSceneBoardFiles(dir.string(), boards, &poses, &ok);
    EXPECT_TRUE(ok);
  }
  std::string boardArgs() const {
    return "--board " + quoted(dir / "board_1.yml") + " " + quoted(dir / "board_2.yml") + " --image " +
           quoted(dir / "boards.png");
  }
};

double rotationErrorDeg(const nlohmann::json& rvec, const cv::Matx33d& truth) {
  cv::Matx33d R;
  cv::Rodrigues(cv::Vec3d(rvec[0].get<double>(), rvec[1].get<double>(), rvec[2].get<double>()), R);
  cv::Vec3d axis;
  cv::Rodrigues(R * truth.t(), axis);
  return cv::norm(axis) * 180.0 / M_PI;
}

TEST(MirvaneToolBoards, DetectsEachBoardThroughTheStoredCamera) {
  const Scene s("stored");
  ASSERT_FALSE(s.written.empty());
  for (const char* cameraFile : {"camera-pinhole.json", "camera-pinhole.bin"}) {
    const fs::path json = s.dir / "result.json";
    ASSERT_EQ(runTool("detect " + s.boardArgs() + " --camera " + quoted(s.dir / "demo" / cameraFile) + " --json " +
                          quoted(json) + " --draw " + quoted(s.dir / "drawn.png"),
                      s.dir / "log.txt"),
              0)
        << text(s.dir / "log.txt");
    EXPECT_FALSE(cv::imread((s.dir / "drawn.png").string()).empty());
    const nlohmann::json result = nlohmann::json::parse(text(json));
    EXPECT_NE(result.at("camera").get<std::string>().find(cameraFile), std::string::npos);
    const auto& boards = result.at("boards");
    ASSERT_EQ(boards.size(), 2u);
    // Board ids: the first file's "boardID", else the position on the command line.
    EXPECT_EQ(boards[0].at("id"), 7);
    EXPECT_EQ(boards[1].at("id"), 2);
    for (size_t b = 0; b < 2; ++b) {
      const auto& board = boards[b];
      EXPECT_EQ(board.at("file"), (s.dir / ("board_" + std::to_string(b + 1) + ".yml")).string());
      ASSERT_FALSE(board.at("rvec").is_null()) << cameraFile << " " << b;
      EXPECT_LT(rotationErrorDeg(board.at("rvec"), s.poses[b].rotation), 0.1) << cameraFile << " " << b;
      EXPECT_LT(board.at("rms").get<double>(), 0.1);
      const auto& truth = s.rendered.boards[b];
      size_t inside = 0;
      for (const auto& t : truth.markers) inside += t.inside;
      EXPECT_GE(inside, 20u);
      // The plain markers are found through a homography of the distorted image: with this
      // lens, one of a board may lie more than the 1 px allowed from it.
      EXPECT_GE(board.at("markers").size() + 2, inside) << cameraFile << " " << b;
      double rawSq = 0.0, correctedSq = 0.0;
      for (const auto& m : board.at("markers")) {
        const int id = m.at("id").get<int>();
        const size_t i = std::find(truth.ids.begin(), truth.ids.end(), id) - truth.ids.begin();
        ASSERT_LT(i, truth.ids.size()) << id;
        const cv::Point2d raw(m.at("center")[0].get<double>(), m.at("center")[1].get<double>());
        const cv::Point2d corrected(m.at("corrected")[0].get<double>(), m.at("corrected")[1].get<double>());
        const cv::Point2d t = truth.markers[i].centre;
        EXPECT_LT(cv::norm(raw - t), 0.5) << id;
        rawSq += (raw - t).dot(raw - t);
        correctedSq += (corrected - t).dot(corrected - t);
        EXPECT_GT(m.at("width").get<double>(), 0.0);
        EXPECT_TRUE(m.contains("height") && m.contains("angle"));
      }
      // The predicted centre bias takes the centres towards the projected circle centres.
      EXPECT_LT(correctedSq, 0.5 * rawSq) << cameraFile << " " << b;
    }
  }
}

TEST(MirvaneToolBoards, DefaultCameraAndErrors) {
  const Scene s("errors");
  ASSERT_FALSE(s.written.empty());
  // Without --camera: a distortion-free pinhole named in the output (the results go to stdout).
  ASSERT_EQ(runTool("detect " + s.boardArgs(), s.dir / "out.txt"), 0);
  const std::string out = text(s.dir / "out.txt");
  EXPECT_NE(out.find("default pinhole camera: focal length 1280 px, principal point (639.5, 511.5), no distortion"),
            std::string::npos)
      << out;

  fs::copy_file(s.dir / "board_1.yml", s.dir / "again.yml");
  std::ofstream(s.dir / "garbage.bin") << "not a camera";
  std::ofstream(s.dir / "garbage.yml") << "not a board ] [";
  // Paths that are no UTF-8 text.
  const fs::path oddBoard = s.dir / "board\xff.yml", oddCamera = s.dir / "camera\xff.bin";
  fs::copy_file(s.dir / "board_1.yml", oddBoard);
  fs::copy_file(s.dir / "demo" / "camera-pinhole.bin", oddCamera);
  struct Case {
    std::string args;
    int exit;
    std::string message;
  };
  const std::string image = " --image " + quoted(s.dir / "boards.png");
  const Case cases[] = {
      {"detect --board" + image, 2, "usage"},
      {"detect --board " + quoted(s.dir / "board_1.yml"), 2, "usage"},
      {"detect --board " + quoted(s.dir / "missing.yml") + image, 1, (s.dir / "missing.yml").string()},
      {"detect --board " + quoted(s.dir / "garbage.yml") + image, 1, (s.dir / "garbage.yml").string()},
      {"detect --board " + quoted(s.dir / "board_1.yml") + " --image " + quoted(s.dir / "missing.png"), 1,
       (s.dir / "missing.png").string()},
      {"detect " + s.boardArgs() + " --camera " + quoted(s.dir / "garbage.bin"), 1, (s.dir / "garbage.bin").string()},
      {"detect " + s.boardArgs() + " --camera " + quoted(s.dir / "missing.json"), 1, (s.dir / "missing.json").string()},
      {"detect " + s.boardArgs() + " --camera " + quoted(s.dir / "demo"), 1, (s.dir / "demo").string()},
      // Any 120 bytes would read as a bare pinhole record: an image is more than that.
      {"detect " + s.boardArgs() + " --camera " + quoted(s.dir / "boards.png"), 1, (s.dir / "boards.png").string()},
      {"detect --board " + quoted(oddBoard) + image, 1, oddBoard.string()},
      {"detect --board " + quoted(s.dir / "board_1.yml") + " " + quoted(s.dir / "again.yml") + image, 1, "board id 7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runTool(c.args, s.dir / "log.txt"), c.exit) << c.args;
    EXPECT_NE(text(s.dir / "log.txt").find(c.message), std::string::npos) << c.args << "\n" << text(s.dir / "log.txt");
  }
  // A camera path that is no UTF-8 text still gives a JSON result.
  ASSERT_EQ(
      runTool("detect " + s.boardArgs() + " --camera " + quoted(oddCamera) + " --json " + quoted(s.dir / "odd.json"),
              s.dir / "log.txt"),
      0)
      << text(s.dir / "log.txt");
  const nlohmann::json odd = nlohmann::json::parse(text(s.dir / "odd.json"));
  EXPECT_NE(odd.at("camera").get<std::string>().find("camera\xef\xbf\xbd.bin"), std::string::npos);
  EXPECT_FALSE(odd.at("boards")[0].at("rvec").is_null());
  // Two files of one board under different ids share coded markers: refused.
  {
    cv::FileStorage fs((s.dir / "board_1.yml").string(), cv::FileStorage::READ);
    cv::Mat coded, outline;
    fs["projectorPlanePts"] >> coded;
    fs["projectorPlaneContour"] >> outline;
    cv::FileStorage copy((s.dir / "copy.yml").string(), cv::FileStorage::WRITE);
    copy << "projectorPlanePts" << coded << "projectorPlaneContour" << outline << "boardID" << 8;
  }
  EXPECT_EQ(runTool("detect --board " + quoted(s.dir / "board_1.yml") + " " + quoted(s.dir / "copy.yml") + image,
                    s.dir / "log.txt"),
            1);
  EXPECT_NE(text(s.dir / "log.txt").find("Marker already present from another board."), std::string::npos)
      << text(s.dir / "log.txt");
}

}  // namespace
