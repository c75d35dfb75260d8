/*
 * Moves a camera rig along a straight line and records, per frame, its travel value and its
 * orientation against the table axes. makeTableRig takes cameras and boards from makeRigScene,
 * replaces the frames with poses composed from the table model, and then has observeRig project
 * the markers again.
 */
#include "sim/TableRig.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <stdexcept>

namespace mirvane_sim {

namespace {

constexpr double kDeg = CV_PI / 180.0;

cv::Vec3d unit(const cv::Vec3d& v) { return v / cv::norm(v); }

// Axes with the unit z given: columns x = (0, 1, 0) × z normalised, y = z × x, z. The table's
// axes for its direction of travel, and the axes of a rig looking along z.
cv::Matx33d axesAround(const cv::Vec3d& z) {
  // z must not be parallel to (0, 1, 0), where the cross product vanishes and cannot be
  // normalised.
  const cv::Vec3d x = unit(cv::Vec3d(0, 1, 0).cross(z));
  const cv::Vec3d y = unit(z.cross(x));
  return cv::Matx33d(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
}

cv::Matx33d rotationOf(const cv::Vec3d& rvec) {
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  return r;
}

}  // namespace

RigPose TableAxis::referenceFromTable() const {
  RigPose pose;
  pose.rotation = axesAround(unit(direction));
  pose.translation = origin;
  return pose;
}

TableAxis TableAxis::withPositiveZ() const {
  const cv::Vec3d u = unit(direction);
  // The negated comparison also rejects NaN, which a zero direction produces.
  if (!(std::abs(u[2]) > 0)) throw std::invalid_argument("TableAxis: travel parallel to the board plane");
  if (u[2] > 0) return *this;
  TableAxis flipped = *this;
  flipped.direction = -u;
  // Negating both d and u leaves the position o + d u unchanged, so the origin stays as it is.
  for (auto& [id, d] : flipped.values) d = -d;
  // The same rig axes against the new table axes: R' = axes'ᵀ · axes · R.
  const cv::Matx33d change = axesAround(-u).t() * axesAround(u);
  // Flipping z also flips x and keeps y, so the change is diag(-1, 1, -1), a half turn about y.
  for (auto& [id, r] : flipped.rotations) {
    cv::Vec3d turned;
    cv::Rodrigues(change * rotationOf(r), turned);
    r = turned;
  }
  return flipped;
}

TableRig makeTableRig(const TableRigOptions& options) {
  if (cv::norm(options.direction) <= 0) throw std::invalid_argument("makeTableRig: direction of zero length");
  RigSceneOptions base;
  base.cameras = options.cameras;
  base.boards = options.boards;
  base.frames = 1;
  base.imageMargin = options.imageMargin;
  TableRig rig;
  rig.scene = makeRigScene(base);  // cameras and boards; frames follow
  rig.scene.cameras[0].camFromRig = options.referenceCameraFromRig;
  if (options.frames < 1) throw std::invalid_argument("makeTableRig: at least one frame");

  rig.axis.direction = unit(options.direction);
  rig.axis.origin = options.origin;
  const RigPose referenceFromTable = rig.axis.referenceFromTable();
  const cv::Vec3d aim(options.boards > 1 ? 150.0 : 0.0, 0.0, 0.0);
  cv::RNG rng(options.seed);
  rig.scene.frames.clear();
  for (int f = 0; f < options.frames; ++f) {
    const double d = options.firstValue + f * options.valueStep;
    const cv::Vec3d centre = rig.axis.origin + d * rig.axis.direction;
    const cv::Vec3d turn(rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0));
    // The turn is multiplied on the right, so it acts about the rig's own axes after aiming.
    const cv::Matx33d rigAxes = axesAround(unit(aim - centre)) * rotationOf(turn * (options.maxTurnDeg * kDeg));
    RigPose rigInTable;
    // Expresses the rig axes in table axes, so that T * M gives back rigAxes and the position o +
    // d u.
    rigInTable.rotation = referenceFromTable.rotation.t() * rigAxes;
    rigInTable.translation = {0, 0, d};
    rig.axis.values[f] = d;
    rig.axis.rotations[f] = rigInTable.rotationVector();
    RigFrame frame;
    frame.id = f;
    frame.rigFromReference = (referenceFromTable * rigInTable).inverse();
    rig.scene.frames.push_back(frame);
  }
  // Must follow the new frames and the reference camera's replaced pose, since the projections
  // depend on both.
  rig.scene.observations = observeRig(rig.scene, options.noiseSigma, options.seed, options.imageMargin);
  return rig;
}

}  // namespace mirvane_sim
