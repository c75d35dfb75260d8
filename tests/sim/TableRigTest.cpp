// The table rig: frames on the table axis, the same rig poses from both descriptions of the axis.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/TableRig.h"

namespace {

using namespace mirvane_sim;

RigPose rigInBoard(const TableAxis& axis, int frame) {
  const RigPose rigInTable = RigPose::fromRotationVector(axis.rotations.at(frame), {0, 0, axis.values.at(frame)});
  return axis.referenceFromTable() * rigInTable;
}

double distance(const RigPose& a, const RigPose& b) {
  return cv::norm(a.rotation - b.rotation, cv::NORM_INF) + cv::norm(a.translation - b.translation);
}

TEST(TableRig, FramesStandOnTheAxisAndSeeTheBoards) {
  TableRigOptions options;
  options.boards = 2;
  const TableRig rig = makeTableRig(options);
  ASSERT_EQ(rig.scene.frames.size(), 6u);
  const cv::Vec3d u = rig.axis.direction;
  EXPECT_NEAR(cv::norm(u), 1.0, 1e-15);
  const TableAxis flipped = rig.axis.withPositiveZ();
  EXPECT_GT(flipped.direction[2], 0);
  for (const RigFrame& f : rig.scene.frames) {
    const RigPose pose = f.rigFromReference.inverse();
    const double d = rig.axis.values.at(f.id);
    EXPECT_NEAR(d, options.firstValue + f.id * options.valueStep, 1e-12);
    EXPECT_LT(cv::norm(pose.translation - (rig.axis.origin + d * u)), 1e-9) << f.id;
    // The table frame: z along the travel, x perpendicular to board y.
    const cv::Matx33d axes = rig.axis.referenceFromTable().rotation;
    EXPECT_NEAR(axes(1, 0), 0.0, 1e-15);
    EXPECT_LT(distance(rigInBoard(rig.axis, f.id), pose), 1e-9);
    EXPECT_LT(distance(rigInBoard(flipped, f.id), pose), 1e-9);
    EXPECT_EQ(flipped.values.at(f.id), -d);
  }
  // Every camera sees most markers of both boards in every frame.
  std::map<std::pair<int, int>, int> seen;
  for (const RigObservation& o : rig.scene.observations) ++seen[{o.frameId, o.cameraId}];
  EXPECT_EQ(seen.size(), 12u);
  for (const auto& [key, n] : seen) EXPECT_GT(n, 100) << key.first << "/" << key.second;
}

}  // namespace
