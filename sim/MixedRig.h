#pragma once
// The rig scene of RigScene.h rendered: boards that mix ring-coded markers and plain dots, seen by
// the rig's cameras in every frame, one image per camera and frame, with every marker's ground
// truth. OpenCV only.
//
// The boards' coordinates are those their board definition files give (the reader's frame of
// origin, X and Y markers), so the scene's RigBoard coordinates and ids are what a calibration
// built from the files holds. Marker ids as the files number them: code + 1000 for a coded
// marker, 10001 + row for a plain one.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/BoardFileWriter.h"
#include "sim/RigScene.h"
#include "sim/SyntheticBoard.h"

namespace mirvane_sim {

struct MixedRigOptions {
  int cameras = 2;  // 1 to 3, the cameras of makeRigScene
  int frames = 6;
  int boards = 2;  // 1 or 2 (ids 1 and 4)
  int rows = 4, cols = 6;
  double dotRadius = 6.0;                                    // mm
  double pitch = 12.0;                                       // dot radii
  double minDistance = 750, maxDistance = 1000;              // of the rig from the boards, mm
  double maxYawDeg = 25, maxPitchDeg = 20, maxRollDeg = 15;  // the rig's turn against the boards
  RenderOptions render{16, 50.0, 200.0, 1.0, 2.0, 1};
  uint64_t seed = 1;  // frames; the noise of view k is seeded by render.seed + k
  double imageMargin = 10;
};

struct MixedBoard {
  int id = 0;
  Board board;        // sim/'s board frame
  WrittenBoard file;  // ids and coordinates as its board file gives them
};

struct MixedMarkerTruth {
  int frameId = 0, cameraId = 0, boardId = 0, markerId = 0;
  bool coded = false;
  cv::Point2d centre;            // projected circle centre
  cv::Point2d dotEllipseCentre;  // centre of the projected dot ellipse
  cv::RotatedRect dotEllipse;
  bool inside = false;  // the whole marker in front of the camera and inside the image
};

struct MixedView {
  int frameId = 0, cameraId = 0;
  cv::Mat image;  // CV_8UC1
};

struct MixedRig {
  RigScene scene;  // cameras, boards (file coordinates), frames, exact observations (no noise)
  std::vector<MixedBoard> boards;
  std::vector<MixedView> views;         // frames ascending, then cameras
  std::vector<MixedMarkerTruth> truth;  // per view, per board, per marker
};

// Throws std::invalid_argument for counts out of range.
MixedRig makeMixedRig(const MixedRigOptions& options);

// "board_<id>.yml" for every board in dir (which must exist); the paths, empty when one cannot be
// written.
std::vector<std::string> writeMixedBoardFiles(const MixedRig& rig, const std::string& dir);

}  // namespace mirvane_sim
