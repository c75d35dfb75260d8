#pragma once
// Shared pieces of the board-detection tests: the module's camera for a synthetic one, scratch
// files, small board definition files written as text, and markers placed at exact projections.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/calib3d.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeskBase/File.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "sim/BoardScene.h"
#include "sim/SyntheticBoard.h"

namespace board_test {

using CameraPtr = Tesk_1_1::SmartPtr<const Orvo::CameraSensor>;
using FilePtr = Tesk_1_1::SmartPtr<const Tesk_1_1::File>;

// The module's pinhole model of a synthetic camera; extrinsics x_cam = R x_world + t.
inline CameraPtr moduleCamera(const mirvane_sim::Camera& c, const cv::Matx33d& R = cv::Matx33d::eye(),
                              const cv::Vec3d& t = cv::Vec3d(0, 0, 0)) {
  const cv::Matx33d K(c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1);
  const cv::Matx<double, 5, 1> D(c.k1, c.k2, c.p1, c.p2, c.k3);
  return CameraPtr(new Orvo::SingleCameraCalibration(cv::Mat(K), cv::Mat(D), cv::Mat(R), cv::Mat(t)));
}

inline std::filesystem::path scratchDir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("mirvane-board-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline FilePtr localFile(const std::filesystem::path& path) {
  return FilePtr(new Tesk_1_1::LocalFile(Tesk_1_1::String(path.string())));
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One matrix node of a YAML board file.
inline std::string yamlMatrix(const std::string& key, int rows, int cols, const std::string& dt,
                              const std::vector<double>& data) {
  std::ostringstream os;
  os.precision(17);
  os << key << ": !!opencv-matrix\n   rows: " << rows << "\n   cols: " << cols << "\n   dt: " << dt << "\n   data: [";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) os << ", ";
    if (std::isnan(data[i])) {
      os << ".nan";
    } else {
      os << data[i];
    }
  }
  os << "]\n";
  return os.str();
}

inline std::string yamlHeader() { return "%YAML:1.0\n---\n"; }

// Markers at the exact projections of board points under camFromBoard, as the blob detector
// would give them (quality 1, blob id 1, a small round ellipse).
inline CircularMarker markerAt(const cv::Point2d& pixel, int blobId = 1) {
  CircularMarker m;
  m.ellipse = cv::RotatedRect(cv::Point2f(static_cast<float>(pixel.x), static_cast<float>(pixel.y)),
                              cv::Size2f(10.f, 10.f), 0.f);
  m.quality = 1.0;
  m.id = blobId;
  m.diameter = 10.0;
  return m;
}

inline cv::Point2d pixelOf(const mirvane_sim::Camera& camera, const mirvane_sim::Pose& camFromBoard,
                           const cv::Point3f& p) {
  return camera.project(camFromBoard.apply(cv::Point3d(p.x, p.y, p.z)));
}

inline cv::Mat rotationVector(const cv::Matx33d& R) {
  cv::Mat r;
  cv::Rodrigues(R, r);
  return r;
}

// Angle (degrees) between two rotations.
inline double rotationErrorDeg(const cv::Mat& rvec, const cv::Matx33d& truth) {
  cv::Mat R;
  cv::Rodrigues(rvec, R);
  const cv::Mat diff = R * cv::Mat(truth).t();
  cv::Mat axis;
  cv::Rodrigues(diff, axis);
  return cv::norm(axis) * 180.0 / M_PI;
}

inline double translationError(const cv::Mat& tvec, const cv::Vec3d& truth) {
  return cv::norm(cv::Vec3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2)) - truth);
}

// Board coordinates of a synthetic board's markers, keyed as its board file numbers them
// (code + 1000, plain markers 10001 + row); returns the id of every marker in board order.
inline std::vector<int> boardMaps(const mirvane_sim::Board& board, std::map<int, cv::Point3f>& coded,
                                  std::map<int, cv::Point3f>& uncoded) {
  std::vector<int> ids;
  int row = 0;
  for (const mirvane_sim::Marker& m : board.markers) {
    const cv::Point3f p(static_cast<float>(m.centre.x), static_cast<float>(m.centre.y), 0.f);
    if (m.code > 0) {
      ids.push_back(m.code + 1000);
      coded[ids.back()] = p;
    } else {
      ids.push_back(10001 + row++);
      uncoded[ids.back()] = p;
    }
  }
  return ids;
}

inline Orvo::BoardDetector boardDetector(const CameraPtr& camera, const mirvane_sim::Board& board,
                                         bool markersOnly = false, std::vector<int>* ids = nullptr) {
  std::map<int, cv::Point3f> coded, uncoded;
  const std::vector<int> all = boardMaps(board, coded, uncoded);
  if (ids) *ids = all;
  return Orvo::BoardDetector(camera, markersOnly, 1, -1, -1, -1, coded, uncoded);
}

// Boards rendered into one image (blur 1, noise 2) with their board files written by sim/ into
// a scratch folder; render() again after changing the boards.
struct FileScene {
  mirvane_sim::Camera camera;
  std::vector<mirvane_sim::SceneBoard> boards;
  mirvane_sim::BoardsRendered scene;
  std::vector<mirvane_sim::WrittenBoard> written;
  std::vector<mirvane_sim::Pose> posesInFrame;  // each board's pose in its file's frame
  std::filesystem::path dir;

  explicit FileScene(const std::string& name) : dir(scratchDir(name)) {}
  void render(double noise = 2.0, uint64_t seed = 1) {
    mirvane_sim::RenderOptions options;
    options.blurSigma = 1.0;
    options.noiseSigma = noise;
    options.seed = seed;
    scene = mirvane_sim::renderBoards(camera, boards, options);
    bool ok = false;
    written = mirvane_sim::writeSceneBoardFiles(dir.string(), boards, &posesInFrame, &ok);
    if (!ok) throw std::runtime_error("board files not written in " + dir.string());
  }
  // Board id b + 1 -> the file of board b.
  std::map<int, FilePtr> files() const {
    std::map<int, FilePtr> f;
    for (size_t b = 0; b < boards.size(); ++b)
      f[static_cast<int>(b) + 1] = localFile(dir / ("board_" + std::to_string(b + 1) + ".yml"));
    return f;
  }
};

}  // namespace board_test
