// The experimental depth-dependent model: undistortion at the reference parameters and the added
// projection with a given pose, against cv::projectPoints.
#include <gtest/gtest.h>

#include "DepthCameraTestSupport.h"
#include "TeskMirvane/camera/CameraSensorExperimental.h"

namespace {

using namespace depth_test;
using camera_test::maxDistance;
using Orvo::CameraSensorExperimental;
using DD = CameraSensorDepthDependent;

// Checks the experimental camera model against two references. Two tests compare it with the
// depth-dependent model and demand identical results, for undistortion, where depth must play no
// part, and for the standard projection, where it must. The last test calls the projection that
// takes its own pose and compares it with cv::projectPoints, whose matrices are scaled by hand for
// the depth of the points.
const DepthBasic kValues = depthValues(camera_test::strongDistortion(), {0.25, 3.0, 5.0, 1.0, 0.5});

TEST(CameraSensorExperimental, UndistortionIgnoresDepth) {
  const SmartPtr<CameraSensorExperimental> cam = makeModel<CameraSensorExperimental>(kValues);
  DepthBasic flat = kValues;
  // A zero depth constant stands for the reference parameters here, so this model gives the
  // expected points even though it is also handed the world points.
  flat.ddDepthConstant = 0;
  const SmartPtr<DD> reference = makeModel<DD>(flat);
  const std::vector<cv::Point3d> world = worldPointsAtDepths(*cam, {0.8, 2.0, 3.5}, 8);
  std::vector<cv::Point2d> pixels;
  cam->projectPoints(world, pixels, true, false);
  std::vector<cv::Point2d> with, without, expected;
  cam->undistortPoints(pixels, with, world);
  cam->undistortPoints(pixels, without, cv::noArray());
  reference->undistortPoints(pixels, expected, world);
  EXPECT_EQ(with, without);
  EXPECT_EQ(with, expected);
}

TEST(CameraSensorExperimental, StandardProjectionIsTheDepthDependentOne) {
  const SmartPtr<CameraSensorExperimental> cam = makeModel<CameraSensorExperimental>(kValues);
  const SmartPtr<DD> dd = makeModel<DD>(kValues);
  const std::vector<cv::Point3d> world = worldPointsAtDepths(*cam, {0.8, 2.0, 3.5}, 8);
  std::vector<cv::Point2d> a, b;
  cam->projectPoints(world, a, true, false);
  dd->projectPoints(world, b, true, false);
  EXPECT_EQ(a, b);
  const SmartPtr<Orvo::CameraSensor> dup = cam->duplicate();
  EXPECT_EQ(dup->getClassType(), CameraSensorExperimental::Class());
  EXPECT_EQ(paramsOf(*dup), paramsOf(*cam));
}

// At the reference depth the pinhole projection with the given pose; at depth 2 (ratio 2/3)
// fx, fy times (2/3)^0.25 and k1, k2, k3 times (2/3)^3, (2/3)^5, (2/3)^7.
TEST(CameraSensorExperimental, ProjectionWithAGivenPose) {
  const SmartPtr<CameraSensorExperimental> cam = makeModel<CameraSensorExperimental>(kValues);
  const cv::Vec3d rvec(0.1, -0.2, 0.15), tvec(0.05, -0.1, 0.2);
  cv::Matx33d R;
  cv::Rodrigues(rvec, R);
  const double r = 2.0 / 3.0;
  struct Case {
    double depth, focal, k1, k2, k3;
  };
  for (const Case c :
       {Case{1.0, 1, 1, 1, 1}, Case{2.0, std::pow(r, 0.25), std::pow(r, 3), std::pow(r, 5), std::pow(r, 7)}}) {
    // Points at the wanted depth in the frame of the pose, moved back.
    std::vector<cv::Point3d> object;
    for (const cv::Point2d xy : {cv::Point2d(0.2, -0.15), cv::Point2d(-0.3, 0.25), cv::Point2d(0, 0)}) {
      // Scaling by depth keeps the viewing ray: (0.2, -0.15) becomes (0.4, -0.3, 2) at depth 2, so
      // both cases test the same normalised points.
      const cv::Vec3d inPose(xy.x * c.depth, xy.y * c.depth, c.depth);
      // Undoes inPose = R * p + tvec; the inverse of a rotation is its transpose. Projecting with
      // the same pose then brings the point back to c.depth.
      const cv::Vec3d p = R.t() * (inPose - tvec);
      object.emplace_back(p[0], p[1], p[2]);
    }
    PinholeArrays ref = arraysOf(kValues);
    ref.K.at<double>(0, 0) *= c.focal;
    ref.K.at<double>(1, 1) *= c.focal;
    ref.D.at<double>(0) *= c.k1;
    ref.D.at<double>(1) *= c.k2;
    // OpenCV orders the coefficients k1, k2, p1, p2, k3, so k3 is at index 4; p1 and p2 stay
    // unscaled.
    ref.D.at<double>(4) *= c.k3;
    std::vector<cv::Point2d> expected, asVector, asMatrix;
    cv::projectPoints(object, rvec, tvec, ref.K, ref.D, expected);
    cam->projectPointsInternal(object, cv::Mat(rvec), cv::Mat(tvec), asVector, false);
    cam->projectPointsInternal(object, cv::Mat(R), cv::Mat(tvec).t(), asMatrix, false);
    EXPECT_LE(maxDistance(asVector, expected), 1e-9) << c.depth;
    EXPECT_LE(maxDistance(asMatrix, asVector), 1e-9) << c.depth;
  }
  // Starts non-empty, so the check fails if empty input leaves old results in the output.
  std::vector<cv::Point2d> cleared{{1, 2}};
  cam->projectPointsInternal(std::vector<cv::Point3d>{}, cv::Mat(rvec), cv::Mat(tvec), cleared, false);
  EXPECT_TRUE(cleared.empty());
}

}  // namespace
