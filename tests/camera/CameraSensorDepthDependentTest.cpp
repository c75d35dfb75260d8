// The depth-dependent model against OpenCV's own routines, called with the camera matrix and
// distortion scaled to each point's depth in closed form.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdio>
#include <cstring>
#include <numbers>

#include "DepthCameraTestSupport.h"
#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace {

using namespace depth_test;
using camera_test::maxDistance;
using DD = CameraSensorDepthDependent;

// A named parameter set. The name goes into SCOPED_TRACE, so a failing assertion inside a loop
// over sets says which one it was using.
struct Table {
  const char* name;
  DepthBasic values;
};

// c = 0: the reference values hold at every depth.
const Table kFlatTables[] = {{"none", depthValues(camera_test::pinholeValues())},
                             {"mild", depthValues(camera_test::mildDistortion())},
                             {"strong", depthValues(camera_test::strongDistortion())}};

// c != 0, with the default exponents (square roots and products) and with others (pow).
const Table kDepthTables[] = {
    {"mild, default exponents", depthValues(camera_test::mildDistortion(), {0.25, 3.0, 5.0, 1.2, 0.3})},
    {"strong, default exponents", depthValues(camera_test::strongDistortion(), {0.25, 3.0, 5.0, 2.0, -0.4})},
    {"mild, other exponents", depthValues(camera_test::mildDistortion(), {0.31, 2.5, 4.25, 1.5, 0.2})}};

// Camera depths for the test points. The reference depths in kDepthTables are 1.2, 2.0 and 1.5, so
// each has test depths on both sides and none coincides with one. A point at the reference depth
// itself would be projected with unscaled values and show nothing about the scaling.
const std::vector<double> kDepths{0.8, 1.0, 1.7, 3.5};

// ---- construction --------------------------------------------------------------------------

TEST(CameraSensorDepthDependent, ConstructorsSetDefaultsAndIndexMaps) {
  const DepthBasic b = depthValues(camera_test::mildDistortion());
  const PinholeArrays a = arraysOf(b);
  cv::Mat R;
  cv::Rodrigues(a.rvec, R);
  cv::Mat K32;
  // Only K is narrowed to float. Distortion and translation stay in double, while the rotation
  // takes the matrix form, so one comparison covers both alternative inputs.
  a.K.convertTo(K32, CV_32F);

  // The rotation as a vector or a matrix, K in single or double precision: the same model.
  const DD fromVector(a.K, a.D, a.rvec, a.tvec);
  const DD fromMatrix(K32, a.D, R, a.tvec);
  const std::vector<double> p = paramsOf(fromVector);
  ASSERT_EQ(p.size(), 20u);
  // The last five entries are the exponents for the focal length, k1 and k2, then the reference
  // depth and the depth constant. A model built from OpenCV arrays gets a constant of 0 and so
  // starts without depth dependence.
  EXPECT_EQ(std::vector<double>(p.begin() + 15, p.end()), (std::vector<double>{0.25, 3.0, 5.0, 1.0, 0.0}));
  const std::vector<double> q = paramsOf(fromMatrix);
  // Rounding to float costs at most 2^-24, about 6e-8, relative to the value, which fits under
  // 1e-7. For an entry of 1000 the limit is 1e-4. The max with 1 keeps an absolute limit for small
  // entries, where a relative one would be too tight.
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(q[i], p[i], 1e-7 * std::max(1.0, std::abs(q[i]))) << i;  // K in float
  EXPECT_EQ(indexMapOf(fromVector), constructedIndexMap());
  EXPECT_FALSE(fromVector.handlesDepthValues());

  // Empty distortion, rotation and translation: zeros and the identity.
  const DD bare(a.K, cv::noArray(), cv::noArray(), cv::noArray());
  // The loop starts at 4 because the first four entries come from K. Entries 4 to 8 are the
  // distortion, 9 to 11 the translation and 12 to 14 the rotation vector, where zeros stand for
  // the identity.
  const std::vector<double> pb = paramsOf(bare);
  for (int i = 4; i < 15; ++i) EXPECT_EQ(pb[i], 0.0) << i;

  const DD blank;
  EXPECT_EQ(paramsOf(blank), std::vector<double>(20, 0.0));
  // The default constructor uses a different starting map from the constructors that take arrays.
  // Since initFromParamsVector leaves the map alone, a blank model filled that way keeps this one.
  EXPECT_EQ(indexMapOf(blank), allFree());
  EXPECT_FALSE(blank.handlesDepthValues());

  // The source's map and channel; a duplicate keeps the class.
  SmartPtr<DD> source = makeModel<DD>(depthValues(camera_test::mildDistortion(), {0.25, 3, 5, 1.0, 0.5}));
  // Map and channel are edited after construction, so the copy has to take them from the source
  // object. The parameter values alone do not carry them.
  source->setFreeParameter(16);
  source->setChannelID(4);
  const DD copy{SmartPtr<const DD>(source)};
  EXPECT_EQ(paramsOf(copy), paramsOf(*source));
  EXPECT_EQ(indexMapOf(copy), indexMapOf(*source));
  EXPECT_EQ(copy.getChannelID(), 4);
  // The duplicate comes back through a base class pointer, so its class is checked as well as its
  // map. A duplicate that lost the derived type would also lose the depth parameters.
  const SmartPtr<Orvo::CameraSensor> dup = source->duplicate();
  EXPECT_EQ(dup->getClassType(), DD::Class());
  EXPECT_EQ(indexMapOf(*dup), indexMapOf(*source));
}

// This predicate tells whether depth matters for a model. NaN needs its own case because NaN != 0
// is true in C++, and -0.0 has to count as zero. There is no threshold: -1e-9 already counts as a
// depth dependence, and the sign does not matter.
TEST(CameraSensorDepthDependent, HandlesDepthValuesOnlyForAFiniteNonZeroConstant) {
  for (const auto& [c, expected] : {std::pair{0.0, false}, std::pair{-0.0, false}, std::pair{std::nan(""), false},
                                    std::pair{0.5, true}, std::pair{-1e-9, true}}) {
    std::vector<double> v = vectorOf(depthValues(camera_test::mildDistortion()));
    // Entry 19 is the depth constant. The other entries stay valid, so the answer can depend on
    // this value alone.
    v[19] = c;
    DD cam;
    ASSERT_EQ(cam.initFromParamsVector(v), 0);
    EXPECT_EQ(cam.handlesDepthValues(), expected) << c;
  }
}

// ---- projection ----------------------------------------------------------------------------

TEST(CameraSensorDepthDependent, ProjectionWithoutDepthEqualsOpenCV) {
  // The largest gap over all tables is collected, so that a single figure is printed and a single
  // limit applies at the end.
  double worst = 0;
  for (const Table& t : kFlatTables) {
    SCOPED_TRACE(t.name);
    const SmartPtr<DD> cam = makeModel<DD>(t.values);
    const PinholeArrays ref = arraysOf(t.values);
    const std::vector<cv::Point3d> world = worldPointsAtDepths(*cam, kDepths);
    std::vector<cv::Point2d> expected;
    cv::projectPoints(world, ref.rvec, ref.tvec, ref.K, ref.D, expected);
    // With a constant of 0 there is nothing to ignore, so both settings of the flag must give the
    // same pixels as OpenCV.
    for (bool ignoreDepth : {false, true}) {
      std::vector<cv::Point2d> ours;
      cam->projectPoints(world, ours, true, ignoreDepth);
      worst = std::max(worst, maxDistance(ours, expected));
    }
    // Camera-frame points without the pose; single precision in, single precision out.
    std::vector<cv::Point3f> inCamera;
    // The pose is applied here by to(), so the model is then called with its pose switched off and
    // OpenCV with a zero rotation and translation. Applying the pose in the model as well would
    // transform the points twice.
    for (const auto& w : world) inCamera.emplace_back(cam->to(w));
    std::vector<cv::Point2f> oursF, expectedF;
    cam->projectPoints(inCamera, oursF, false, false);
    cv::projectPoints(inCamera, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), ref.K, ref.D, expectedF);
    ASSERT_EQ(oursF.size(), expectedF.size());
    // Floats between 512 and 1024 are about 6e-5 apart, so a limit of 1e-3 px leaves room for
    // several rounding steps in single precision.
    for (size_t i = 0; i < oursF.size(); ++i) EXPECT_LE(cv::norm(oursF[i] - expectedF[i]), 1e-3) << i;
  }
  std::printf("[ figure ] depth constant 0: projection vs cv::projectPoints, largest gap %.3g px\n", worst);
  EXPECT_LE(worst, 1e-9);
}

// OpenCV has no notion of depth, so it is called once per point with arrays already scaled to that
// point's depth. The model handles all points in one call and must pick the depth for each point
// itself.
TEST(CameraSensorDepthDependent, ProjectionWithDepthEqualsOpenCVAtTheScaledCamera) {
  double worst = 0;
  for (const Table& t : kDepthTables) {
    SCOPED_TRACE(t.name);
    const SmartPtr<DD> cam = makeModel<DD>(t.values);
    // Guards the comparison below. With a constant of 0 the scaled and the reference camera would
    // be the same, and the test would pass without exercising the depth scaling.
    ASSERT_TRUE(cam->handlesDepthValues());
    const std::vector<cv::Point3d> world = worldPointsAtDepths(*cam, kDepths);
    std::vector<cv::Point2d> ours, ignored;
    cam->projectPoints(world, ours, true, false);
    cam->projectPoints(world, ignored, true, true);
    const PinholeArrays reference = arraysOf(t.values);
    for (size_t i = 0; i < world.size(); ++i) {
      // The depth that counts is measured in the camera frame, after the pose, not in world
      // coordinates.
      const PinholeArrays ref = arraysAtDepth(t.values, depthInCamera(*cam, world[i]));
      std::vector<cv::Point2d> expected, unscaled;
      cv::projectPoints(std::vector<cv::Point3d>{world[i]}, ref.rvec, ref.tvec, ref.K, ref.D, expected);
      cv::projectPoints(std::vector<cv::Point3d>{world[i]}, reference.rvec, reference.tvec, reference.K, reference.D,
                        unscaled);
      worst = std::max(worst, cv::norm(ours[i] - expected[0]));
      // Ignoring depth must give the camera at its reference values even though the constant is
      // not 0.
      EXPECT_LE(cv::norm(ignored[i] - unscaled[0]), 1e-9) << i;
    }
  }
  std::printf("[ figure ] depth constant != 0: projection vs cv::projectPoints at the scaled camera, %.3g px\n", worst);
  EXPECT_LE(worst, 1e-9);
}

// d0 = 1, c = 0.5: at depth 2 the ratio is 2/3, at depth 1 the reference values hold.
TEST(CameraSensorDepthDependent, DepthRatioOfTwoThirds) {
  const DepthBasic b = depthValues(camera_test::strongDistortion(), {0.25, 3.0, 5.0, 1.0, 0.5});
  const SmartPtr<DD> cam = makeModel<DD>(b);
  const double r = 2.0 / 3.0;
  // Factors on the reference values, from exponents 0.25, 3 and 5. For r = 2/3 the focal lengths
  // are multiplied by r^0.25 = 0.904 and k1 by r^3 = 8/27 = 0.296. k2 goes the other way: it is
  // divided by r^5, which multiplies it by 243/32 = 7.59. At the reference depth all three factors
  // are 1.
  struct Case {
    double depth, focal, k1, k2;
  };
  for (const Case c : {Case{2.0, std::pow(r, 0.25), r * r * r, 1 / (r * r * r * r * r)}, Case{1.0, 1, 1, 1}}) {
    // x and y grow with the depth, so the first point has x/z = 0.21 and y/z = -0.17 in both
    // cases, and a different pixel can only come from the scaled parameters. The second point lies
    // on the optical axis, where distortion vanishes and the principal point is expected.
    const std::vector<cv::Point3d> inCamera{{0.21 * c.depth, -0.17 * c.depth, c.depth}, {0, 0, c.depth}};
    PinholeArrays ref = arraysOf(b);
    // Only fx, fy, k1 and k2 change with depth. The principal point, p1, p2 and k3 keep their
    // reference values.
    ref.K.at<double>(0, 0) *= c.focal;
    ref.K.at<double>(1, 1) *= c.focal;
    ref.D.at<double>(0) *= c.k1;
    ref.D.at<double>(1) *= c.k2;
    std::vector<cv::Point2d> ours, expected;
    cam->projectPoints(inCamera, ours, false, false);
    cv::projectPoints(inCamera, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), ref.K, ref.D, expected);
    EXPECT_LE(maxDistance(ours, expected), 1e-9) << c.depth;

    std::vector<cv::Point2d> normalised;
    // undistortPoints expects object points in world coordinates and applies the pose to find
    // their depth. Passing the camera-frame points directly would give it the wrong depths.
    const std::vector<cv::Point3d> world{cam->from(inCamera[0]), cam->from(inCamera[1])};
    // The input is OpenCV's pixels rather than the model's own, so an error in the projection
    // cannot cancel one in the undistortion.
    cam->undistortPoints(expected, normalised, world);
    std::vector<cv::Point2d> expectedNormalised;
    cv::undistortPoints(expected, expectedNormalised, ref.K, ref.D);
    EXPECT_LE(maxDistance(normalised, expectedNormalised), 1e-12) << c.depth;
  }
}

// ---- undistortion --------------------------------------------------------------------------

// Pixels whose undistortion stays inside the lens fold (OpenCV 4.6 and the model agree there).
std::vector<cv::Point2d> pixelsInsideTheFold() { return camera_test::imageGrid(0.9, 13); }

// Undistortion has no closed form and is iterated. By default OpenCV runs a fixed five steps, so
// where these have not fully converged, agreement to 1e-12 requires the same iteration and not
// merely the same limit.
TEST(CameraSensorDepthDependent, UndistortionWithoutDepthEqualsOpenCV) {
  double worst = 0;
  for (const Table& t : kFlatTables) {
    SCOPED_TRACE(t.name);
    const SmartPtr<DD> cam = makeModel<DD>(t.values);
    const PinholeArrays ref = arraysOf(t.values);
    const std::vector<cv::Point2d> pixels = pixelsInsideTheFold();
    std::vector<cv::Point2d> expected, ours, withObjects;
    cv::undistortPoints(pixels, expected, ref.K, ref.D);
    cam->undistortPoints(pixels, ours, cv::noArray());
    worst = std::max(worst, maxDistance(ours, expected));
    // Object points change nothing while the depth constant is 0.
    const std::vector<cv::Point3d> objects(pixels.size(), cv::Point3d(0.1, 0.2, 7.0));
    cam->undistortPoints(pixels, withObjects, objects);
    // Compared exactly: object points at depth 7 must not alter even the last bit of a result when
    // the constant is 0.
    EXPECT_EQ(withObjects, ours);

    const std::vector<cv::Point2f> pixelsF(pixels.begin(), pixels.end());
    std::vector<cv::Point2f> oursF, expectedF;
    cam->undistortPoints(pixelsF, oursF, cv::noArray());
    cv::undistortPoints(pixelsF, expectedF, ref.K, ref.D);
    ASSERT_EQ(oursF.size(), expectedF.size());
    // Results are in normalised units, where floats just above 1 are 1.2e-7 apart, so 1e-6 allows
    // for a few such steps.
    for (size_t i = 0; i < oursF.size(); ++i) EXPECT_LE(cv::norm(oursF[i] - expectedF[i]), 1e-6) << i;
  }
  std::printf("[ figure ] depth constant 0: undistortion vs cv::undistortPoints, largest gap %.3g (normalised)\n",
              worst);
  EXPECT_LE(worst, 1e-12);
}

TEST(CameraSensorDepthDependent, UndistortionWithDepthEqualsOpenCVAtTheScaledCamera) {
  double worst = 0;
  for (const Table& t : kDepthTables) {
    SCOPED_TRACE(t.name);
    const SmartPtr<DD> cam = makeModel<DD>(t.values);
    const std::vector<cv::Point3d> world = worldPointsAtDepths(*cam, kDepths);
    std::vector<cv::Point2d> pixels;
    cam->projectPoints(world, pixels, true, false);
    std::vector<cv::Point2d> ours;
    // Pixels and object points are paired by index, so world must keep the order in which it was
    // projected.
    cam->undistortPoints(pixels, ours, world);
    for (size_t i = 0; i < world.size(); ++i) {
      const PinholeArrays ref = arraysAtDepth(t.values, depthInCamera(*cam, world[i]));
      std::vector<cv::Point2d> expected;
      // OpenCV gets the same pixel as the model, so this measures the undistortion alone, whatever
      // the accuracy of the projection that produced the pixel.
      cv::undistortPoints(std::vector<cv::Point2d>{pixels[i]}, expected, ref.K, ref.D);
      worst = std::max(worst, cv::norm(ours[i] - expected[0]));
    }

    // Without object points, or with a different count, the reference depth holds for all.
    const PinholeArrays ref = arraysOf(t.values);
    std::vector<cv::Point2d> atReference, expected, mismatched;
    cam->undistortPoints(pixels, atReference, cv::noArray());
    cv::undistortPoints(pixels, expected, ref.K, ref.D);
    EXPECT_LE(maxDistance(atReference, expected), 1e-12);
    // One object point too few means that no pixel can be paired reliably. The whole list is then
    // disregarded, and the result equals the call without object points bit for bit.
    cam->undistortPoints(pixels, mismatched, std::vector<cv::Point3d>(world.begin(), world.end() - 1));
    EXPECT_EQ(mismatched, atReference);
  }
  std::printf("[ figure ] depth constant != 0: undistortion vs cv::undistortPoints at the scaled camera, %.3g\n",
              worst);
  EXPECT_LE(worst, 1e-12);
}

// Past the lens fold OpenCV 4.6 stops once its correction factor turns negative and answers the
// uncorrected (u - cx) / fx; the model keeps iterating (OpenCV 3.0 did so too). Neither answer
// projects back onto the pixel.
TEST(CameraSensorDepthDependent, PastTheLensFoldTheModelKeepsIterating) {
  camera_test::Basic b = camera_test::pinholeValues();
  b.k1 = -0.5;  // fold at r^2 = 2/3, distorted radius 0.544
  b.r0 = b.r1 = b.r2 = 0;
  const DepthBasic values = depthValues(b);
  const SmartPtr<DD> cam = makeModel<DD>(values);
  const PinholeArrays ref = arraysOf(values);
  // Two radii lie inside the fold and two beyond it. For 1.0 the first factor is 1 / (1 - 0.5) =
  // 2, which moves x to 2. The next is 1 / (1 - 0.5 * 4) = -1, and at this negative factor OpenCV
  // gives up. For 0.8 the same happens one step later.
  for (double radius : {0.3, 0.5, 0.8, 1.0}) {
    // The pixel sits level with the principal point, so its distorted normalised position is
    // (radius, 0) and can be compared directly with the fold radius.
    const std::vector<cv::Point2d> px{{b.cx + b.fx * radius, b.cy}};
    std::vector<cv::Point2d> ours, opencv;
    cam->undistortPoints(px, ours, cv::noArray());
    cv::undistortPoints(px, opencv, ref.K, ref.D);
    if (radius < 0.544)
      EXPECT_LE(cv::norm(ours[0] - opencv[0]), 1e-12) << radius;
    else
      EXPECT_GT(cv::norm(ours[0] - opencv[0]), 1e-3) << radius << ": OpenCV 4.6 stops early";
  }
}

// The two calls treat an empty input differently. Projection empties the output, while
// undistortion returns without touching it. A caller that reuses an output buffer for undistortion
// therefore still finds the old points in it.
TEST(CameraSensorDepthDependent, EmptyInputs) {
  const SmartPtr<DD> cam = makeModel<DD>(depthValues(camera_test::mildDistortion()));
  std::vector<cv::Point2d> out{{1, 2}};
  cam->projectPoints(std::vector<cv::Point3d>{}, out, true, false);
  EXPECT_TRUE(out.empty());
  out = {{1, 2}};
  cam->undistortPoints(std::vector<cv::Point2d>{}, out, cv::noArray());
  EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
}

TEST(CameraSensorDepthDependent, OutputsInTheirOwnPrecisionAndShape) {
  const SmartPtr<DD> cam = makeModel<DD>(depthValues(camera_test::mildDistortion(), {0.25, 3, 5, 1, 0.3}));
  const std::vector<cv::Point3d> world = worldPointsAtDepths(*cam, {1.0, 2.0}, 3);
  std::vector<cv::Point2d> reference;
  cam->projectPoints(world, reference, true, false);

  // A vector of Point2f fixes the output type, so the double results are narrowed on writing. An
  // untyped cv::Mat, as used next, takes the precision of the input instead.
  std::vector<cv::Point2f> asFloat;
  cam->projectPoints(world, asFloat, true, false);
  cv::Mat untyped;
  cam->projectPoints(cv::Mat(world).reshape(1), untyped, true, false);  // N x 3 single channel
  EXPECT_EQ(untyped.type(), CV_64FC2);
  EXPECT_EQ(untyped.total(), world.size());
  for (size_t i = 0; i < world.size(); ++i) {
    EXPECT_LE(cv::norm(cv::Point2d(asFloat[i]) - reference[i]), 1e-3);
    // Exact equality: N x 3 single-channel input and a vector of Point3d hold the same numbers and
    // must give the same bits.
    EXPECT_EQ(untyped.at<cv::Vec2d>(static_cast<int>(i)), cv::Vec2d(reference[i].x, reference[i].y));
  }

  // A 1 x N row in, a 1 x N row out; in place as well.
  cv::Mat row = cv::Mat(reference).reshape(2, 1).clone();
  cv::Mat normalised;
  cam->undistortPoints(row, normalised, world);
  EXPECT_EQ(normalised.size(), row.size());
  std::vector<cv::Point2d> expected;
  cam->undistortPoints(reference, expected, world);
  // Must come after the call that fills normalised, because from here on row holds directions
  // instead of pixels. Input and output share memory, so each pixel has to be read before its
  // result is stored.
  cam->undistortPoints(row, row, world);
  for (int i = 0; i < row.cols; ++i) {
    EXPECT_EQ(normalised.at<cv::Vec2d>(0, i), cv::Vec2d(expected[i].x, expected[i].y));
    EXPECT_EQ(row.at<cv::Vec2d>(0, i), normalised.at<cv::Vec2d>(0, i));
  }
}

// ---- extrinsics and pose -------------------------------------------------------------------

// A camera at the origin turned 180 degrees about its axis still has a pose.
TEST(CameraSensorDepthDependent, HalfTurnAboutTheAxisIsAPose) {
  const DepthBasic b = depthValues(camera_test::mildDistortion(), {0.25, 3, 5, 1.0, 0.4});
  SmartPtr<DD> cam = makeModel<DD>(b);
  // Negates x and y and keeps z, so (0.2, 0.1, 1.5) becomes (-0.2, -0.1, 1.5). As a rotation
  // vector this is (0, 0, pi), which is what OpenCV receives below.
  const cv::Mat halfTurn = (cv::Mat_<double>(3, 3) << -1, 0, 0, 0, -1, 0, 0, 0, 1);
  cam->setExtrinsicParameters(halfTurn, cv::Mat::zeros(3, 1, CV_64F));
  const std::vector<cv::Point3d> world{{0.2, 0.1, 1.5}, {-0.3, 0.25, 2.5}};
  // Both calls ignore depth, so the only difference between them is whether the pose is applied.
  std::vector<cv::Point2d> withPose, withoutPose;
  cam->projectPoints(world, withPose, true, true);
  cam->projectPoints(world, withoutPose, false, true);
  const PinholeArrays ref = arraysOf(b);
  std::vector<cv::Point2d> expected;
  cv::projectPoints(world, cv::Vec3d(0, 0, std::numbers::pi), cv::Vec3d(0, 0, 0), ref.K, ref.D, expected);
  EXPECT_LE(maxDistance(withPose, expected), 1e-9);
  // Shows that the pose really was applied: x/z of the first point changes from 0.133 to -0.133,
  // which puts the two pixels on opposite sides of the principal point.
  EXPECT_GT(cv::norm(withPose[0] - withoutPose[0]), 100.0);

  // Projection with depth and undistortion with depth use the same pose.
  std::vector<cv::Point2d> pixels, normalised;
  cam->projectPoints(world, pixels, true, false);
  cam->undistortPoints(pixels, normalised, world);
  for (size_t i = 0; i < world.size(); ++i) {
    const cv::Point3d pc = cam->to(world[i]);
    EXPECT_NEAR(normalised[i].x, pc.x / pc.z, 1e-9);
    EXPECT_NEAR(normalised[i].y, pc.y / pc.z, 1e-9);
  }
}

// The arguments are rotation first, then translation, but the vector stores them the other way
// round: translation in 9 to 11, rotation vector in 12 to 14. The translation must come back
// exactly, and the rotation may differ by rounding.
TEST(CameraSensorDepthDependent, SetExtrinsicParametersMovesEntries9To14Only) {
  const std::vector<double> before = vectorOf(depthValues(camera_test::mildDistortion(), {0.3, 2, 4, 1.5, 0.2}));
  DD cam;
  ASSERT_EQ(cam.initFromParamsVector(before), 0);
  const cv::Vec3d rvec(0.1, -0.2, 0.3), tvec(1, 2, 3);
  cam.setExtrinsicParameters(cv::Mat(rvec), cv::Mat(tvec));
  const std::vector<double> after = paramsOf(cam);
  ASSERT_EQ(after.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    if (i >= 9 && i <= 14) continue;
    EXPECT_EQ(after[i], before[i]) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(after[9 + i], tvec[i]);
    EXPECT_NEAR(after[12 + i], rvec[i], 1e-15);
  }
}

// ---- parameter vector ----------------------------------------------------------------------

TEST(CameraSensorDepthDependent, ParameterVectorOfTwentyValuesOnly) {
  const std::vector<double> good = vectorOf(depthValues(camera_test::strongDistortion(), {0.3, 2, 4, 1.5, 0.2}));
  SmartPtr<DD> cam = makeModel<DD>(depthValues(camera_test::mildDistortion()));
  const std::vector<double> before = paramsOf(*cam);
  const std::vector<cv::Point3d> world = worldPointsAtDepths(*cam, {1.0, 2.0}, 4);
  std::vector<cv::Point2d> pixelsBefore;
  cam->projectPoints(world, pixelsBefore, true, false);
  for (size_t n : {19u, 21u, 0u}) {
    std::vector<double> wrong = good;
    // Gives a vector cut to 19 values, one extended to 21 with a trailing 1.0, and an empty one.
    // Each must be rejected as a whole, with no usable prefix taken over.
    wrong.resize(n, 1.0);
    EXPECT_EQ(cam->initFromParamsVector(wrong), -1) << n;
    EXPECT_EQ(paramsOf(*cam), before) << n;
    std::vector<cv::Point2d> pixels;
    // Projecting again catches a partial update that the parameter vector might not show, such as
    // changed matrices behind unchanged reported values.
    cam->projectPoints(world, pixels, true, false);
    EXPECT_EQ(pixels, pixelsBefore) << n;
    DepthBasic untouched = depthValues(camera_test::pinholeValues());
    // The static conversion follows the same rule: on a wrong length it returns false and leaves
    // the caller's struct as it was.
    EXPECT_FALSE(DD::paramsToBasic(wrong, untouched));
    EXPECT_EQ(untouched, depthValues(camera_test::pinholeValues()));
  }
  EXPECT_EQ(cam->initFromParamsVector(good), 0);
  EXPECT_EQ(paramsOf(*cam), good);
  EXPECT_EQ(indexMapOf(*cam), constructedIndexMap()) << "the map is not touched";
  DepthBasic basic;
  ASSERT_TRUE(DD::paramsToBasic(good, basic));
  EXPECT_EQ(basic, cam->getBasicRepresentation());
  EXPECT_EQ(basic.ddDepthConstant, 0.2);
}

// In the index map an entry of -1 is fixed, and any other value names the parameter that the entry
// follows. Coupling after fixing replaces the -1 of fy by 0, so fy follows fx, while fx itself
// stays at -1. The order of the two calls therefore shows in the result.
TEST(CameraSensorDepthDependent, FixingTheFocalLengthThenCouplingIt) {
  SmartPtr<DD> cam = makeModel<DD>(depthValues(camera_test::mildDistortion()));
  cam->fixFocalLength(true);
  cam->fixSameFocalLength(true);
  std::vector<int> expected = constructedIndexMap();
  expected[0] = -1;
  expected[1] = 0;
  EXPECT_EQ(indexMapOf(*cam), expected);
  cam->fixFocalLength(false);
  EXPECT_EQ(indexMapOf(*cam), expected) << "releasing changes nothing";
  // Fixing the distortion also fixes 15 to 19, which takes in the focal length exponent, the
  // reference depth and the depth constant along with the k1 and k2 exponents.
  cam->fixDistortion(true);
  for (int i : {4, 5, 6, 7, 8, 15, 16, 17, 18, 19}) expected[i] = -1;
  EXPECT_EQ(indexMapOf(*cam), expected);
}

TEST(CameraSensorDepthDependent, ReferenceCameraParameters) {
  const DepthBasic b = depthValues(camera_test::mildDistortion(), {0.25, 3, 5, 1.0, 0.5});
  const SmartPtr<DD> cam = makeModel<DD>(b);
  Tesk_1_1::Mat4d<double> m;
  std::vector<double> d;
  cam->getSFMCameraParams(m, d);
  // Row by row, the 3 x 3 camera matrix sits in the upper left of a 4 x 4 identity. Although the
  // depth constant is 0.5, both getters here return the values at the reference depth, unscaled.
  const double expected[16] = {b.fx, 0, b.cx, 0, 0, b.fy, b.cy, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m.m[i], expected[i]) << i;
  EXPECT_EQ(d, (std::vector<double>{b.k1, b.k2, b.p1, b.p2, b.k3}));
  cv::Mat K, D;
  EXPECT_TRUE(cam->getBestFitCVModel(K, D));
  EXPECT_EQ(cv::norm(K, arraysOf(b).K, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(D, arraysOf(b).D, cv::NORM_INF), 0.0);
}

TEST(CameraSensorDepthDependent, CopiesShareDuplicatesDoNot) {
  SmartPtr<DD> cam = makeModel<DD>(depthValues(camera_test::mildDistortion(), {0.25, 3, 5, 1.0, 0.5}));
  // The copy constructor shares the matrices for R and t, so changing the pose of one object
  // changes it for the other. Use duplicate() where an independent pose is needed.
  DD copy(*cam);
  const SmartPtr<Orvo::CameraSensor> dup = cam->duplicate();
  Tesk_1_1::Mat4d<double> moved = copy.getTrafo();
  moved(0, 3) += 1.0;
  // The change reaches cam only because fromTrafo writes into the existing matrices. Giving the
  // copy new ones would end the sharing.
  copy.fromTrafo(moved);
  EXPECT_EQ(cam->getTrafo()(0, 3), moved(0, 3)) << "a copy shares R and t";
  EXPECT_NE(dup->getTrafo()(0, 3), moved(0, 3)) << "a duplicate does not";
  DD movedTo(std::move(copy));
  EXPECT_EQ(movedTo.getTrafo()(0, 3), moved(0, 3));
  std::vector<cv::Point2d> px;
  copy.projectPoints(std::vector<cv::Point3d>{{0, 0, 2}}, px, true, false);  // the source keeps its matrices
  EXPECT_EQ(px.size(), 1u);
}

// ---- storage -------------------------------------------------------------------------------

TEST(CameraSensorDepthDependent, ContainerLayout) {
  const DepthBasic b = depthValues(camera_test::mildDistortion(), {0.3, 2.5, 4.5, 1.5, 0.2});
  const SmartPtr<DD> cam = makeModel<DD>(b);
  const SmartPtr<Orvo::SingleCalibrationContainer> c = cam->getContainer();
  EXPECT_EQ(c->majorVersion(), 2);
  const auto* calib = Orvo::containerCast<Orvo::CameraSensorContainer_02>(c->getField(Tesk_1_1::String(L"calib_02")));
  ASSERT_NE(calib, nullptr);
  EXPECT_EQ(calib->minorVersion(), 1);
  EXPECT_EQ(calib->ddParamExp(), (Tesk_1_1::Vec3d<double>(0.3, 2.5, 4.5)));
  EXPECT_EQ(calib->ddParamSC(), (Tesk_1_1::SVec2d<double>(1.5, 0.2)));
  cv::Mat R, t, K, D;
  cam->getExtrinsicParameters(R, t);
  cam->getBestFitCVModel(K, D);
  // The container holds the rotation as a 3 x 3 matrix, not as the rotation vector found in the
  // parameter vector.
  EXPECT_EQ(calib->r()->toCVMat().size(), cv::Size(3, 3));
  EXPECT_EQ(cv::norm(calib->r()->toCVMat(), R, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(calib->t()->toCVMat(), t, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(calib->cameraMatrix()->toCVMat(), K, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(calib->distortion()->toCVMat(), D, cv::NORM_INF), 0.0);
  // No resolution was given to the model, and it is stored as 0 x 0.
  EXPECT_EQ(calib->sensorResolution(), (Tesk_1_1::SVec2d<unsigned int>(0, 0)));

  // Read back: the rotation vector is recomputed from the stored R.
  const auto reread = Orvo::CameraSensor::createFromContainer(c);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->getClassType(), DD::Class());
  EXPECT_EQ(indexMapOf(*reread), constructedIndexMap());
  const std::vector<double> expected = paramsOf(*cam), got = paramsOf(*reread);
  // Entries 12 to 14 are the rotation vector and may differ by rounding, while the other entries
  // must be exactly equal.
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(got[i], expected[i], i >= 12 && i <= 14 ? 1e-15 : 0.0) << i;

  // An empty stored distortion reads as zeros.
  calib->distortion()->fromCVMat(cv::Mat(), Tesk_1_1::String::NIL);
  const DD back{SmartPtr<const Orvo::SingleCalibrationContainer>(c)};
  const std::vector<double> p = paramsOf(back);
  for (int i = 4; i < 9; ++i) EXPECT_EQ(p[i], 0.0) << i;
  EXPECT_EQ(p[19], 0.2);
}

TEST(CameraSensorDepthDependent, BinaryRecordLayoutAndReadBack) {
  const DepthBasic b = depthValues(camera_test::strongDistortion(), {0.3, 2.5, 4.5, 1.5, 0.2});
  SmartPtr<DD> cam = makeModel<DD>(b);
  cam->setChannelID(3);
  // The two leading bytes show that toBinary appends to the buffer and does not clear it. The
  // total is 2 + 10 header bytes + 20 * 8 bytes of doubles = 172.
  std::vector<char> bytes{'a', 'b'};
  cam->toBinary(bytes);
  ASSERT_EQ(bytes.size(), 172u);
  EXPECT_EQ(bytes[0], 'a');
  const uint8_t header[10] = {0x41, 0x9D, 0x2E, 0x5B, 2, 0, 10, 0, 0, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<uint8_t>(bytes[2 + i]), header[i]) << i;
  const std::vector<double> values = paramsOf(*cam);
  for (int i = 0; i < 20; ++i) {
    uint64_t bits = 0;
    // Builds each double from its bytes with the lowest byte first, so the check does not depend
    // on the byte order of the machine. Value i starts at 12 + 8 * i, and the last one fills bytes
    // 164 to 171.
    for (int k = 0; k < 8; ++k) bits |= uint64_t(static_cast<uint8_t>(bytes[12 + 8 * i + k])) << (8 * k);
    double v;
    std::memcpy(&v, &bits, 8);
    EXPECT_EQ(v, values[i]) << i;
  }
  // Reading starts behind the two foreign bytes, and the iterator must end exactly at the end of
  // the record.
  auto it = std::vector<char>::const_iterator(bytes.begin() + 2);
  const auto back = Orvo::CameraSensor::createFromBinary(it, bytes.cend());
  ASSERT_TRUE(back);
  EXPECT_TRUE(it == bytes.cend());
  EXPECT_EQ(back->getClassType(), DD::Class());
  EXPECT_EQ(paramsOf(*back), values);
  // The index map and the channel are not part of the record. The reloaded model has every
  // parameter free and channel -1, although the source had channel 3.
  EXPECT_EQ(indexMapOf(*back), allFree());
  EXPECT_EQ(back->getChannelID(), -1);
}

// ---- threads -------------------------------------------------------------------------------

TEST(CameraSensorDepthDependent, UndistortionDoesNotDependOnTheThreadCount) {
  const SmartPtr<DD> cam = makeModel<DD>(depthValues(camera_test::strongDistortion(), {0.25, 3, 5, 1.2, 0.3}));
  // A fixed seed gives the same points on every run, so a failure can be reproduced.
  cv::RNG rng(5);
  std::vector<cv::Point2d> pixels;
  std::vector<cv::Point3d> world;
  for (int i = 0; i < 20000; ++i) {
    pixels.emplace_back(rng.uniform(0.0, 1280.0), rng.uniform(0.0, 1024.0));
    // Points on the optical axis are enough, because undistortion takes only the depth from an
    // object point. The random depths give neighbouring pixels different scaled cameras.
    world.push_back(cam->from(cv::Point3d(0, 0, rng.uniform(0.8, 4.0))));
  }
  std::vector<cv::Point2d> all, one;
  cam->undistortPoints(pixels, all, world);
  {
    // The limit to one thread holds as long as this object lives, so the block confines it to the
    // second call. The first call ran before it with the default parallelism.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    cam->undistortPoints(pixels, one, world);
  }
  ASSERT_EQ(all.size(), one.size());
  // Compares the raw bytes, which is stricter than a tolerance and also tells 0.0 from -0.0. It
  // holds only if each pixel's result is independent of how the range is divided among threads.
  EXPECT_EQ(std::memcmp(all.data(), one.data(), all.size() * sizeof(cv::Point2d)), 0);
}

}  // namespace
