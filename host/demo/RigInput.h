#pragma once
// The sim rig as a calibration's input and its ground truth in the fit's terms.

#include <vector>

#include "host/commands/Calibrate.h"
#include "sim/RigScene.h"

namespace mirvane_host {

struct RigStart {
  double intrinsicsOffset = 0.03;     // start focal lengths and principal points this far off (relative)
  bool distortionZero = true;         // start distortion zero, else the truth
  double projectorRotationDeg = 3.0;  // start pose of a projector this far off (and 15 mm)
};

// Start cameras (the reference camera at the identity, the others with unknown, identity
// extrinsics; a projector with its pose a few degrees off and scales 1), the boards' targets
// without poses, and one observation per sim observation (its centre stored as the detector
// stores it, in single precision; "CamCoords3d" the marker in camera coordinates).
CalibrationInput rigInput(const mirvane_sim::RigScene& scene, const RigStart& start = {});

// A camera's true parameter vector in the pinhole model's layout:
// fx, fy, cx, cy, k1, k2, p1, p2, k3, t0, t1, t2, r0, r1, r2.
std::vector<double> truePinholeParameters(const mirvane_sim::RigCamera& camera);
// A projector's: r0, r1, r2, t0, t1, t2, then the scales in ascending frame id.
std::vector<double> trueProjectorParameters(const mirvane_sim::RigProjector& projector);
// A pose's six values: rotation vector, translation.
std::vector<double> sixValues(const mirvane_sim::RigPose& pose);

}  // namespace mirvane_host
