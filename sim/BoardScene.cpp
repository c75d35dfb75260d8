/*
 * Builds boards that mix coded and plain markers, places them by image pixel, and renders several
 * of them into one picture. The rule in mixedCoded decides both the count and the placing of
 * codes, so a caller can give each board its own code range. renderBoards gathers the dark
 * coverage of all boards before it makes grey values once, and its truth entries keep the order of
 * the input boards.
 */
#include "sim/BoardScene.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace mirvane_sim {

namespace {

// On 4 x 6 markers, rows 0 and 2 with columns 0, 2 and 4 give 6 coded ones; the other three
// corners make it 9.
bool mixedCoded(int rows, int cols, int r, int c) {
  const bool corner = (r == 0 || r == rows - 1) && (c == 0 || c == cols - 1);
  return corner || (r % 2 == 0 && c % 2 == 0);
}

}  // namespace

int mixedBoardCodedCount(int rows, int cols) {
  int n = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) n += mixedCoded(rows, cols, r, c);
  return n;
}

Board mixedBoard(int rows, int cols, double dotRadius, double pitch, int firstCode) {
  Board board = gridBoard(rows, cols, dotRadius, pitch, false);
  int k = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      Marker& m = board.markers[r * cols + c];
      m.codeAngleDeg = (r * cols + c) * 37.0;
      if (!mixedCoded(rows, cols, r, c)) continue;
      // 389 is prime to 1023: distinct k give distinct codes.
      m.code = static_cast<int>(((static_cast<long long>(firstCode) - 1 + k) * 389 % 1023 + 1023) % 1023) + 1;
      ++k;
    }
  }
  return board;
}

Board plainTwin(const Board& board) {
  Board twin = board;
  for (Marker& m : twin.markers) m.code = -1;
  return twin;
}

Pose boardAtPixel(const Camera& camera, const cv::Point2d& pixel, double distance, double tiltDeg, double tiltAxisDeg,
                  double rollDeg) {
  Pose pose = lookAtBoard(distance, tiltDeg, tiltAxisDeg, rollDeg);
  cv::Point2d n((pixel.x - camera.cx) / camera.fx, (pixel.y - camera.cy) / camera.fy);
  if (camera.hasDistortion()) n = camera.undistort(n);
  const cv::Vec3d ray = cv::normalize(cv::Vec3d(n.x, n.y, 1.0));
  // The turn of the camera axis onto the ray, so that the tilt is the angle to the ray.
  const cv::Vec3d axis = cv::Vec3d(0, 0, 1).cross(ray);
  const double s = cv::norm(axis);
  cv::Matx33d towardsRay = cv::Matx33d::eye();
  // s is the sine of the turn, so dividing by it gives a unit axis; a ray along the camera axis
  // has s = 0 and keeps the identity. For n = (1, 0) the turn is 45 degrees.
  if (s > 0.0) cv::Rodrigues(axis * (std::atan2(s, ray[2]) / s), towardsRay);
  pose.rotation = towardsRay * pose.rotation;
  // The distance is measured along the unit ray, so the depth z is smaller than it away from the
  // camera axis.
  pose.translation = ray * distance;
  return pose;
}

BoardsRendered renderBoards(const Camera& camera, const std::vector<SceneBoard>& boards, const RenderOptions& options) {
  BoardsRendered out;
  // Each board alone, without blur and noise, from full black to full white: the share of each
  // pixel covered by dark (to 1/255; edge pixels only, before the blur smooths them).
  RenderOptions alone = options;
  alone.blurSigma = 0.0;
  alone.noiseSigma = 0.0;
  alone.dark = 0.0;
  alone.bright = 255.0;
  cv::Mat share = cv::Mat::zeros(camera.height, camera.width, CV_64F);
  for (const SceneBoard& b : boards) {
    const Rendered r = render(camera, b.camFromBoard, b.board, alone);
    cv::Mat boardShare;
    // Grey 255 becomes share 0 and grey 51 becomes 0.8, so in the maximum a white surround leaves
    // another board's dots as they are.
    r.image.convertTo(boardShare, CV_64F, -1.0 / 255.0, 1.0);
    cv::max(share, boardShare, share);
    BoardTruth truth;
    truth.boardId = b.boardId;
    truth.camFromBoard = b.camFromBoard;
    truth.ids = boardFileIds(b.board);
    truth.markers = r.truth;
    out.boards.push_back(std::move(truth));
  }
  out.image = greyImage(share, options);
  return out;
}

std::vector<WrittenBoard> writeSceneBoardFiles(const std::string& dir, const std::vector<SceneBoard>& boards,
                                               std::vector<Pose>* posesInFrame, bool* ok) {
  std::vector<WrittenBoard> written;
  if (posesInFrame) posesInFrame->clear();
  bool allOk = true;
  for (size_t i = 0; i < boards.size(); ++i) {
    BoardFileOptions options;
    options.boardId = boards[i].boardId;
    bool fileOk = false;
    const std::string path = (std::filesystem::path(dir) / ("board_" + std::to_string(i + 1) + ".yml")).string();
    // A failed file does not end the loop: the results stay parallel to boards, and ok reports
    // whether all were written.
    written.push_back(writeBoardFile(path, boards[i].board, options, &fileOk));
    allOk = allOk && fileOk;
    if (posesInFrame) posesInFrame->push_back(poseInFrame(boards[i].camFromBoard, written.back()));
  }
  if (ok) *ok = allOk;
  return written;
}

}  // namespace mirvane_sim
