#pragma once
// A camera rig carried by a table along a straight axis in reference-board coordinates, with its
// table values, per-frame orientations and projected observations. OpenCV only.
//
// Table model (the one the calibration model fits): the table frame has its z axis along the
// direction of travel u, its x axis (0, 1, 0) × u normalised and y = u × x; its origin o is where
// the table value is 0. In frame f the rig stands at o + d_f·u, its axes turned by R_f against the
// table axes: rig to board = T · M_f with M_f = (R_f, (0, 0, d_f)), T = (axes, o); the frame pose
// of the scene is its inverse.

#include <cstdint>
#include <map>
#include <opencv2/core.hpp>

#include "sim/RigScene.h"

namespace mirvane_sim {

struct TableAxis {
  cv::Vec3d direction{0, 0, 1};        // unit direction of travel, board coordinates
  cv::Vec3d origin{0, 0, 0};           // where the table value is 0, board coordinates
  std::map<int, double> values;        // frame id -> table value
  std::map<int, cv::Vec3d> rotations;  // frame id -> rotation vector of R_f (rig axes in table axes)

  // The table pose T: table to board coordinates.
  RigPose referenceFromTable() const;
  // The same axis with a direction of positive z (board coordinates): direction, values, and the
  // rotations against the turned table axes, negated as needed. Throws for a direction with z 0.
  TableAxis withPositiveZ() const;
};

struct TableRigOptions {
  int cameras = 2;  // 1 to 3, the cameras of makeRigScene
  int boards = 1;   // 1 or 2
  int frames = 6;
  double noiseSigma = 0.0;  // pixels
  uint64_t seed = 1;        // orientations and noise
  // Travel in board coordinates (normalised by the rig): by default away from the boards, which
  // lie in z = 0 with the rig at negative z, slightly askew.
  cv::Vec3d direction{0.12, -0.07, -1.0};
  cv::Vec3d origin{60.0, -40.0, -780.0};
  double firstValue = 0.0;  // d of frame 0; each next frame adds valueStep
  double valueStep = 70.0;
  double maxTurnDeg = 6.0;  // random turn of the rig about its aim at the boards, per axis
  // The reference camera's extrinsics (rig to camera); identity by default.
  RigPose referenceCameraFromRig;
  double imageMargin = 10;
};

struct TableRig {
  RigScene scene;  // frames from the table model, observations through observeRig
  TableAxis axis;  // as the rig was built (the host's table values)
};

// Throws std::invalid_argument for counts out of range or a direction of zero length.
TableRig makeTableRig(const TableRigOptions& options);

}  // namespace mirvane_sim
