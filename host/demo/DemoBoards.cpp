// Board part of `mirvane demo`: two rendered boards of ring-coded and plain markers, their board
// definition files, and `mirvane detect --board` on them; each board's pose and markers are
// printed beside the truth.
#include <cmath>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <sstream>

#include "host/commands/Commands.h"
#include "host/demo/Demo.h"
#include "sim/BoardScene.h"

namespace mirvane_host {

// Renders two tilted marker boards with known poses into one image, writes their definition files
// and runs the detect command on them in-process, with the same arguments a user would type. The
// JSON that detection writes is then read back and compared with the truth. One index b ties
// everything together: boards, poses, the rendered truth and the detected list must all keep the
// same board order. A failed detection run ends the function early, while a board that is not
// found only skips to the next one.
void demoBoards(DemoContext& ctx) {
  std::ostream& out = ctx.out;
  // The tool's default camera: focal length the image width, principal point at the centre.
  mirvane_sim::Camera camera;
  camera.width = 1200;
  camera.height = 800;
  camera.fx = camera.fy = 1200.0;
  // With whole numbers at the pixel centres, the columns run from 0 to 1199, so the middle is 1199
  // / 2 = 599.5; the rows give 799 / 2 = 399.5 in the same way.
  camera.cx = 599.5;
  camera.cy = 399.5;
  const std::vector<mirvane_sim::SceneBoard> boards = {
      {mirvane_sim::mixedBoard(5, 5, 1.0, 10.0, 1), mirvane_sim::boardAtPixel(camera, {320, 400}, 120.0, 30.0, 20.0),
       1},
      {mirvane_sim::mixedBoard(5, 5, 1.0, 10.0, 20),
       mirvane_sim::boardAtPixel(camera, {880, 400}, 120.0, 40.0, 110.0, 15.0), 2}};
  mirvane_sim::RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = 2.0;
  const mirvane_sim::BoardsRendered scene = mirvane_sim::renderBoards(camera, boards, options);
  std::vector<mirvane_sim::Pose> poses;
  // Starts false so that detection runs only once the board files are reported as written;
  // otherwise rc becomes 1 and the failure branch below handles both cases.
  bool written = false;
  mirvane_sim::writeSceneBoardFiles(ctx.outDir.string(), boards, &poses, &written);
  const std::filesystem::path imagePath = ctx.outDir / "boards.png";
  const std::filesystem::path jsonPath = ctx.outDir / "boards-detected.json";
  const std::filesystem::path drawPath = ctx.outDir / "boards-annotated.png";
  cv::imwrite(imagePath.string(), scene.image);
  out << "== boards: two boards of 25 markers (9 ring-coded), dot radius 10 px, tilt 30 and 40 deg, blur 1 px, "
         "noise 2\n";
  std::ostringstream log;
  const int rc =
      written ? runDetect({"--board", (ctx.outDir / "board_1.yml").string(), (ctx.outDir / "board_2.yml").string(),
                           "--image", imagePath.string(), "--json", jsonPath.string(), "--draw", drawPath.string()},
                          out, log)
              : 1;
  if (!ctx.check(rc == 0)) {
    out << "board detection failed: " << log.str();
    return;
  }
  nlohmann::json found;
  std::ifstream(jsonPath) >> found;
  for (size_t b = 0; b < boards.size(); ++b) {
    const auto& board = found["boards"][b];
    const auto& truth = scene.boards[b];
    // A null rvec marks a board without a pose. It has to be tested before the numbers are read,
    // because rvec and tvec are indexed as arrays further down.
    if (!ctx.check(!board["rvec"].is_null())) {
      out << "  board " << board["id"] << ": not found\n";
      continue;
    }
    int right = 0;
    double rawSq = 0.0, correctedSq = 0.0;
    for (const auto& m : board["markers"]) {
      // Markers are paired by id, not by position in the list. The index found in ids is also used
      // for truth.markers, so those two lists must stay parallel.
      const auto it = std::find(truth.ids.begin(), truth.ids.end(), m["id"].get<int>());
      if (it == truth.ids.end()) continue;
      const cv::Point2d t = truth.markers[it - truth.ids.begin()].centre;
      const cv::Point2d raw(m["center"][0].get<double>(), m["center"][1].get<double>());
      const cv::Point2d corrected(m["corrected"][0].get<double>(), m["corrected"][1].get<double>());
      // The raw centre decides whether a marker counts. One that is more than 0.5 px off stays out
      // of both RMS sums, but it also leaves right below the expected number, so the check after
      // the loop fails.
      if (cv::norm(raw - t) > 0.5) continue;
      ++right;
      rawSq += (raw - t).dot(raw - t);
      correctedSq += (corrected - t).dot(corrected - t);
    }
    cv::Matx33d R;
    cv::Rodrigues(
        cv::Vec3d(board["rvec"][0].get<double>(), board["rvec"][1].get<double>(), board["rvec"][2].get<double>()), R);
    cv::Vec3d axis;
    // R times the transposed true rotation is the turn left between the two poses. The length of
    // its rotation vector is the angle in radians: 0.001745 corresponds to the 0.1 degree limit.
    cv::Rodrigues(R * poses[b].rotation.t(), axis);
    const cv::Vec3d t(board["tvec"][0].get<double>(), board["tvec"][1].get<double>(), board["tvec"][2].get<double>());
    const double rotationDeg = cv::norm(axis) * 180.0 / M_PI;
    const double translationPct = 100.0 * cv::norm(t - poses[b].translation) / cv::norm(poses[b].translation);
    // Only the marker count and the rotation decide the check; the translation error is just
    // printed.
    ctx.check(right == static_cast<int>(truth.ids.size()) && rotationDeg < 0.1);
    // The divisor is at least 1, so a board without matched markers prints an RMS of 0 instead of
    // dividing by zero.
    out << std::fixed << std::setprecision(4) << "  board " << board["id"] << ": " << right << " of "
        << truth.ids.size() << " markers at their place; centre RMS raw " << std::sqrt(rawSq / std::max(1, right))
        << " px, corrected " << std::sqrt(correctedSq / std::max(1, right))
        << " px (against the projected circle centre); pose error " << rotationDeg << " deg, " << translationPct
        << " % of the distance\n"
        << std::defaultfloat;
  }
  out << "wrote board_1.yml, board_2.yml, " << imagePath.filename().string() << ", " << drawPath.filename().string()
      << ", " << jsonPath.filename().string() << "\n";
}

}  // namespace mirvane_host
