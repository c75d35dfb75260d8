// The pinhole model against OpenCV's own routines and closed-form values.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <thread>
#include <utility>

#include "CameraTestSupport.h"
#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace {

using namespace camera_test;
using Tesk_1_1::SmartPtr;

// One camera in the form OpenCV's free functions take: a 3x3 K and columns of doubles for the
// rest. The rotation stays a Rodrigues vector, because that is what cv::projectPoints expects.
struct Reference {
  cv::Mat K, D, rvec, tvec;
};
Reference referenceOf(const Basic& b) {
  Reference r;
  r.K = (cv::Mat_<double>(3, 3) << b.fx, 0, b.cx, 0, b.fy, b.cy, 0, 0, 1);
  // OpenCV's coefficient order puts k3 last, behind the tangential p1 and p2, so the fields can't
  // simply be listed k1, k2, k3.
  r.D = (cv::Mat_<double>(5, 1) << b.k1, b.k2, b.p1, b.p2, b.k3);
  r.rvec = (cv::Mat_<double>(3, 1) << b.r0, b.r1, b.r2);
  r.tvec = (cv::Mat_<double>(3, 1) << b.t0, b.t1, b.t2);
  return r;
}

// getParamsVector answers twice: it returns the values and fills the index map. This keeps the map
// only. In the tests below an entry is its own index when the parameter is free, -1 when it is
// fixed, and another entry's index when the two are tied.
std::vector<int> indexMapOf(const Orvo::CameraSensor& cam) {
  std::vector<int> map;
  cam.getParamsVector(map);
  return map;
}

std::vector<double> paramsOf(const Orvo::CameraSensor& cam) {
  std::vector<int> map;
  return cam.getParamsVector(map);
}

// The index map of a camera with nothing fixed or tied: entry i holds i for all 15 parameters.
std::vector<int> ownIndices() {
  std::vector<int> v(15);
  for (int i = 0; i < 15; ++i) v[i] = i;
  return v;
}

// The name goes into SCOPED_TRACE, so a failure inside a loop tells which set of values caused it.
struct Table {
  const char* name;
  Basic values;
};
const Table kTables[] = {{"none", pinholeValues()}, {"mild", mildDistortion()}, {"strong", strongDistortion()}};

TEST(SingleCameraCalibration, ProjectionEqualsOpenCV) {
  for (const Table& table : kTables) {
    SCOPED_TRACE(table.name);
    const SingleCameraCalibration cam(table.values);
    const Reference ref = referenceOf(table.values);
    const std::vector<cv::Point3d> world = pointsInFront(cam);

    std::vector<cv::Point2d> expected, ours;
    cv::projectPoints(world, ref.rvec, ref.tvec, ref.K, ref.D, expected);
    cam.projectPoints(world, ours, true, false);
    // The double results may differ by rounding. 1e-9 px is far below the step of a float near
    // 1000 px (about 6e-5), which is why the float lists further down can be compared exactly.
    EXPECT_LE(maxDistance(ours, expected), 1e-9);

    // Without extrinsics the points are taken as camera-frame points.
    std::vector<cv::Point3d> inCamera;
    // cam.to() applies the camera's pose, so projecting its result with the extrinsics switched
    // off has to reach the same pixels as projecting the world points with them switched on.
    for (const auto& p : world) inCamera.push_back(cam.to(p));
    std::vector<cv::Point2d> direct;
    cam.projectPoints(inCamera, direct, false, false);
    EXPECT_LE(maxDistance(direct, expected), 1e-9);

    // Float in, float out: the same as OpenCV's float result.
    std::vector<cv::Point3f> worldF(world.begin(), world.end());
    std::vector<cv::Point2f> expectedF, oursF;
    cv::projectPoints(worldF, ref.rvec, ref.tvec, ref.K, ref.D, expectedF);
    cam.projectPoints(worldF, oursF, true, false);
    ASSERT_EQ(oursF.size(), expectedF.size());
    for (size_t i = 0; i < oursF.size(); ++i) EXPECT_EQ(oursF[i], expectedF[i]);

    // The single-point forms agree with the list.
    const cv::Point2f one = cam.projectPoint(worldF[0], true);
    EXPECT_EQ(one, expectedF[0]);
    const Tesk_1_1::SVec2d<double> oneD =
        cam.projectPoint(Tesk_1_1::Vec3d<double>(world[0].x, world[0].y, world[0].z), true);
    EXPECT_LE(cv::norm(cv::Point2d(oneD.x, oneD.y) - expected[0]), 1e-9);
  }
}

TEST(SingleCameraCalibration, ProjectionWithoutDistortionIsClosedForm) {
  const Basic b = pinholeValues();
  const SingleCameraCalibration cam(b);
  // Both depths are 1 and the pose is not applied, so x / z is just x and the pixel is fx * x +
  // cx. With x = 0.1 the point lies a tenth of a focal length right of the principal point.
  const std::vector<cv::Point3d> pts{{0.1, -0.2, 1.0}, {-0.4, 0.3, 1.0}};
  std::vector<cv::Point2d> px;
  cam.projectPoints(pts, px, false, false);
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR(px[i].x, b.fx * pts[i].x + b.cx, 1e-12);
    EXPECT_NEAR(px[i].y, b.fy * pts[i].y + b.cy, 1e-12);
  }
}

// An output without a type gets doubles; matrices of float or double points are filled.
TEST(SingleCameraCalibration, ProjectionOutputTypes) {
  const SingleCameraCalibration cam(mildDistortion());
  const std::vector<cv::Point3d> world = pointsInFront(cam, 5);
  std::vector<cv::Point2d> expected;
  cam.projectPoints(world, expected, true, false);

  // Nothing fixes the type of a default-constructed matrix, so the camera chooses it: two-channel
  // doubles, one element for each point.
  cv::Mat untyped;
  cam.projectPoints(world, untyped, true, false);
  ASSERT_EQ(untyped.type(), CV_64FC2);
  ASSERT_EQ(untyped.total(), world.size());
  for (size_t i = 0; i < world.size(); ++i) EXPECT_EQ(untyped.at<cv::Point2d>(static_cast<int>(i)), expected[i]);

  // The matrix has no rows yet but already carries the type CV_32FC2. That type must survive the
  // call, with the double results rounded to float.
  cv::Mat floats(0, 1, CV_32FC2);
  cam.projectPoints(world, floats, true, false);
  ASSERT_EQ(floats.type(), CV_32FC2);
  EXPECT_EQ(floats.at<cv::Point2f>(0), cv::Point2f(expected[0]));

  // Double points into a float list, float points into a double list.
  std::vector<cv::Point2f> narrow;
  cam.projectPoints(world, narrow, true, false);
  ASSERT_EQ(narrow.size(), world.size());
  EXPECT_EQ(narrow[1], cv::Point2f(expected[1]));
  const std::vector<cv::Point3f> worldF(world.begin(), world.end());
  std::vector<cv::Point2d> wide;
  cam.projectPoints(worldF, wide, true, false);
  ASSERT_EQ(wide.size(), world.size());
  // The points were rounded to float before the projection, so the wide output can't regain double
  // accuracy. Hence 1e-3 px here instead of an exact comparison.
  EXPECT_LE(cv::norm(wide[1] - expected[1]), 1e-3);
}

TEST(SingleCameraCalibration, EmptyInputs) {
  const SingleCameraCalibration cam(mildDistortion());
  // The output starts with one point in it. An empty one would look the same whether the call
  // cleared it or left it alone, and the two operations differ in exactly that.
  std::vector<cv::Point2d> out{{1, 2}};
  cam.projectPoints(std::vector<cv::Point3d>{}, out, true, false);
  EXPECT_TRUE(out.empty()) << "projection of nothing clears the output";

  out = {{1, 2}};
  cam.undistortPoints(std::vector<cv::Point2d>{}, out, cv::noArray());
  ASSERT_EQ(out.size(), 1u) << "undistortion of nothing leaves the output";
  EXPECT_EQ(out[0], cv::Point2d(1, 2));
}

TEST(SingleCameraCalibration, UndistortionEqualsOpenCV) {
  for (const Table& table : kTables) {
    SCOPED_TRACE(table.name);
    const SingleCameraCalibration cam(table.values);
    const Reference ref = referenceOf(table.values);
    const std::vector<cv::Point2d> pixels = imageGrid(1.0);
    std::vector<cv::Point2d> expected, ours;
    cv::undistortPoints(pixels, expected, ref.K, ref.D);
    cam.undistortPoints(pixels, ours, cv::noArray());
    // Zero difference is required here, unlike the 1e-9 px allowed for projection, so even a
    // change in the order of the arithmetic can break this test.
    EXPECT_EQ(maxDistance(ours, expected), 0.0);

    const std::vector<cv::Point2f> pixelsF(pixels.begin(), pixels.end());
    std::vector<cv::Point2f> expectedF, oursF;
    cv::undistortPoints(pixelsF, expectedF, ref.K, ref.D);
    cam.undistortPoints(pixelsF, oursF, cv::noArray());
    ASSERT_EQ(oursF.size(), expectedF.size());
    for (size_t i = 0; i < oursF.size(); ++i) EXPECT_EQ(oursF[i], expectedF[i]);
  }
}

TEST(SingleCameraCalibration, UndistortionWithoutDistortionIsClosedForm) {
  const Basic b = pinholeValues();
  const SingleCameraCalibration cam(b);
  // The principal point, one focal length to its right and one above it. They normalise to (0, 0),
  // (1, 0) and (0, -1); for the last, (cy - fy - cy) / fy = -1.
  const std::vector<cv::Point2d> px{{b.cx, b.cy}, {b.cx + b.fx, b.cy}, {b.cx, b.cy - b.fy}};
  std::vector<cv::Point2d> n;
  cam.undistortPoints(px, n, cv::noArray());
  EXPECT_NEAR(cv::norm(n[0] - cv::Point2d(0, 0)), 0, 1e-15);
  EXPECT_NEAR(cv::norm(n[1] - cv::Point2d(1, 0)), 0, 1e-15);
  EXPECT_NEAR(cv::norm(n[2] - cv::Point2d(0, -1)), 0, 1e-15);
}

// OpenCV 4.6's cv::undistortPoints runs a fixed five fixed-point iterations. For a strong
// distortion that leaves the round trip 0.65 px off in the image corners, while the central
// half stays within 2e-4 px (the invariant suite). The model keeps OpenCV's answer.
TEST(SingleCameraCalibration, StrongDistortionCornersFollowOpenCVsFiveIterations) {
  const SingleCameraCalibration cam(strongDistortion());
  const std::vector<cv::Point2d> pixels = imageGrid(1.0);
  std::vector<cv::Point2d> n;
  cam.undistortPoints(pixels, n, cv::noArray());
  std::vector<cv::Point3d> rays;
  // A normalised coordinate becomes a camera-frame point at depth 1. Projecting it without
  // extrinsics then undoes the undistortion, and what remains is the error of the iteration.
  for (const auto& p : n) rays.emplace_back(p.x, p.y, 1.0);
  std::vector<cv::Point2d> back;
  cam.projectPoints(rays, back, false, false);
  const double err = maxDistance(back, pixels);
  // The lower bound matters as much as the upper one: an undistortion iterated until it converges
  // would bring the corners back more closely and fail here, because it would no longer give
  // OpenCV's answer.
  EXPECT_GT(err, 0.3);
  EXPECT_LT(err, 1.0);
}

// Past the lens fold (where the distorted radius stops growing) no point projects onto the
// pixel. 4.6 stops its iteration when the radial correction factor turns negative and then
// answers the uncorrected normalised coordinate, (u - cx) / fx; OpenCV 3.0 kept iterating with
// the negative factor. Before that the answer is whatever the iteration reached. Either way the
// model answers what cv::undistortPoints answers.
TEST(SingleCameraCalibration, UndistortionPastTheLensFoldFollowsOpenCV46) {
  Basic b = pinholeValues();
  b.k1 = -0.5;  // distorted radius r (1 - 0.5 r^2): the fold is at r^2 = 2/3, distorted radius 0.544
  b.r0 = b.r1 = b.r2 = 0;
  const SingleCameraCalibration cam(b);
  const Reference ref = referenceOf(b);
  struct Case {
    double distortedRadius;
    bool uncorrected;  // 4.6 returns (u - cx) / fx unchanged
  };
  // Each step divides the distorted radius by 1 - 0.5 r^2. From 1.0 the factors are 0.5 (r becomes
  // 2) and then -1, so the iteration gives up. From 0.8 they are 0.68, 0.31 and then a negative
  // one. From 0.6 all five stay positive (0.82 down to 0.49), so the answer is the value reached,
  // about 1.23, although 0.6 is past the fold too.
  for (const Case c : {Case{0.6, false}, Case{0.8, true}, Case{1.0, true}}) {
    const std::vector<cv::Point2d> px{{b.cx + b.fx * c.distortedRadius, b.cy}};
    std::vector<cv::Point2d> ours, expected;
    cam.undistortPoints(px, ours, cv::noArray());
    cv::undistortPoints(px, expected, ref.K, ref.D);
    EXPECT_EQ(ours[0], expected[0]) << c.distortedRadius;
    if (c.uncorrected) {
      EXPECT_NEAR(ours[0].x, c.distortedRadius, 1e-12);
    }
    // Radius 0.8 comes back uncorrected and projects to 0.8 * 0.68 = 0.544, the fold itself, so
    // the pixel misses its start by about a quarter of the focal length.
    std::vector<cv::Point2d> back;
    cam.projectPoints(std::vector<cv::Point3d>{{ours[0].x, ours[0].y, 1.0}}, back, false, false);
    EXPECT_GT(cv::norm(back[0] - px[0]), 10.0) << "no round trip past the fold";
  }
}

TEST(SingleCameraCalibration, BasicRepresentationRoundTrip) {
  const Basic b = strongDistortion();
  const SingleCameraCalibration cam(b);
  const Basic back = cam.getBasicRepresentation();
  // The order is that of the parameter vector, which the comparison with getParamsVector below
  // pins down: k3 follows p1 and p2, and the translation comes before the rotation.
  const auto values = [](const Basic& x) {
    return std::vector<double>{x.fx, x.fy, x.cx, x.cy, x.k1, x.k2, x.p1, x.p2,
                               x.k3, x.t0, x.t1, x.t2, x.r0, x.r1, x.r2};
  };
  const std::vector<double> a = values(b), c = values(back);
  // The bound is absolute for values below 1 and relative above: 1e-15 for a small coefficient,
  // 1e-12 for a value of 1000.
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(c[i], a[i], 1e-15 * std::max(1.0, std::abs(a[i]))) << i;
  std::vector<int> map;
  EXPECT_EQ(cam.getParamsVector(map), c);
  EXPECT_EQ(map, ownIndices());

  // Values after the 15th are ignored.
  std::vector<double> longer = a;
  longer.push_back(99.0);
  // The target starts from other values, so the equality below shows that the first 15 entries
  // replaced them, and that a vector of 16 is accepted with the answer 0.
  SingleCameraCalibration other(pinholeValues());
  EXPECT_EQ(other.initFromParamsVector(longer), 0);
  EXPECT_EQ(other.getParamsVector(map), cam.getParamsVector(map));
}

TEST(SingleCameraCalibration, FourArrayConstructorDefaultsAndRotationVector) {
  const Reference ref = referenceOf(mildDistortion());
  const SingleCameraCalibration blank(ref.K, cv::noArray(), cv::noArray(), cv::noArray());
  cv::Mat K, D, R, t;
  EXPECT_TRUE(blank.getBestFitCVModel(K, D));
  EXPECT_EQ(cv::norm(K, ref.K, cv::NORM_INF), 0.0);
  // cv::Size is width by height, so Size(1, 5) means a column of five coefficients.
  EXPECT_EQ(D.size(), cv::Size(1, 5));
  EXPECT_EQ(cv::countNonZero(D), 0);
  blank.getExtrinsicParameters(R, t);
  EXPECT_EQ(cv::norm(R, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);
  EXPECT_EQ(t.size(), cv::Size(1, 3));
  EXPECT_EQ(cv::countNonZero(t), 0);

  // A rotation vector is converted (kept as it is, it would be read as a 3x3 matrix).
  for (const cv::Mat& rvec : {ref.rvec, cv::Mat(ref.rvec.t())}) {
    const SingleCameraCalibration cam(ref.K, ref.D, rvec, ref.tvec);
    cam.getExtrinsicParameters(R, t);
    cv::Mat expectedR;
    cv::Rodrigues(ref.rvec, expectedR);
    EXPECT_EQ(cv::norm(R, expectedR, cv::NORM_INF), 0.0);
    EXPECT_EQ(paramsOf(cam), paramsOf(SingleCameraCalibration(mildDistortion())));
  }
}

TEST(SingleCameraCalibration, CopiesAndDuplicates) {
  SmartPtr<SingleCameraCalibration> src(new SingleCameraCalibration(mildDistortion()));
  src->setChannelID(5);
  // Fixing the distortion moves the index map away from its default. Without this the test could
  // not tell a copy that keeps the map from one that resets it.
  src->fixDistortion(true);
  const std::vector<int> changed = indexMapOf(*src);

  const SmartPtr<Orvo::CameraSensor> dup = src->duplicate();
  const SmartPtr<SingleCameraCalibration> cloned = src->clone();
  const SingleCameraCalibration fresh{SmartPtr<const SingleCameraCalibration>(src)};
  for (const Orvo::CameraSensor* c : {dup.get(), static_cast<Orvo::CameraSensor*>(cloned.get())}) {
    EXPECT_EQ(c->getChannelID(), 5);
    EXPECT_EQ(indexMapOf(*c), changed);
    EXPECT_EQ(c->getClassType(), SingleCameraCalibration::Class());
  }
  EXPECT_EQ(fresh.getChannelID(), 5);
  // Constructing from a pointer to another camera takes the values and the channel but starts with
  // a fresh index map, whereas duplicate() and clone() carry the fixed parameters along.
  EXPECT_EQ(indexMapOf(fresh), ownIndices());

  // Independent: changing the source's values leaves them alone.
  std::vector<int> map;
  const std::vector<double> before = dup->getParamsVector(map);
  // Only the pose is replaced here. If a copy shared the source's rotation or translation buffer,
  // its parameters would change along with it.
  src->fromTrafo(SingleCameraCalibration(strongDistortion()).getTrafo());
  EXPECT_EQ(dup->getParamsVector(map), before);
  EXPECT_EQ(cloned->getParamsVector(map), before);
  EXPECT_EQ(fresh.getParamsVector(map), before);
}

// Moves work member by member like copies: the matrices are taken as shared headers, so the
// source keeps its values (and shares its buffers with the target).
TEST(SingleCameraCalibration, MovesLeaveTheSourceItsMatrices) {
  std::vector<int> map;
  const std::vector<double> values = paramsOf(SingleCameraCalibration(mildDistortion()));
  SingleCameraCalibration source(mildDistortion());
  const SingleCameraCalibration constructed(std::move(source));
  SingleCameraCalibration assigned(strongDistortion());
  // The source has already been moved from once. Moving from it again is meaningful only because
  // its matrices stay in place, so both targets receive the mild values.
  assigned = std::move(source);
  // std::as_const gives the three pointers one type, which the initializer list needs in order to
  // deduce its element type.
  for (const SingleCameraCalibration* c : {&std::as_const(source), &constructed, &std::as_const(assigned)})
    EXPECT_EQ(c->getParamsVector(map), values);
  // fromTrafo has to write into the existing buffers for the new pose to show up in both targets.
  // With freshly allocated matrices they would keep the old pose.
  source.fromTrafo(SingleCameraCalibration(strongDistortion()).getTrafo());
  EXPECT_EQ(constructed.getTrafo(), source.getTrafo()) << "R and t share their buffers";
  EXPECT_EQ(assigned.getTrafo(), source.getTrafo());
}

TEST(SingleCameraCalibration, FocalLengthFixingOrder) {
  SingleCameraCalibration a(mildDistortion());
  a.fixSameFocalLength(true);
  a.fixFocalLength(true);
  // Fixing after tying wins: fy loses its link to fx, and both entries become -1.
  EXPECT_EQ(indexMapOf(a)[0], -1);
  EXPECT_EQ(indexMapOf(a)[1], -1);
  a.fixFocalLength(false);  // releasing leaves the entries as they are
  EXPECT_EQ(indexMapOf(a)[1], -1);

  SingleCameraCalibration b(mildDistortion());
  b.fixFocalLength(true);
  b.fixSameFocalLength(true);
  // In the other order the tie overwrites fy's -1 with 0, the index of fx, while fx itself stays
  // fixed. The two calls therefore do not commute.
  EXPECT_EQ(indexMapOf(b)[0], -1);
  EXPECT_EQ(indexMapOf(b)[1], 0);
}

TEST(SingleCameraCalibration, SfmParametersLayout) {
  const Basic b = mildDistortion();
  const SingleCameraCalibration cam(b);
  Tesk_1_1::Mat4d<double> m;
  std::vector<double> d;
  cam.getSFMCameraParams(m, d);
  // K fills the upper left corner of a 4x4 identity stored row by row, so row 1, column 2 (cy) is
  // element 1 * 4 + 2 = 6.
  const Tesk_1_1::Mat4d<double> expected = [&] {
    Tesk_1_1::Mat4d<double> e = Tesk_1_1::Mat4d<double>::identity();
    e.m[0] = b.fx;
    e.m[2] = b.cx;
    e.m[5] = b.fy;
    e.m[6] = b.cy;
    return e;
  }();
  EXPECT_EQ(m, expected);
  EXPECT_EQ(d, (std::vector<double>{b.k1, b.k2, b.p1, b.p2, b.k3}));

  cv::Mat K, D;
  ASSERT_TRUE(cam.getBestFitCVModel(K, D));
  K.at<double>(0, 0) = 1.0;  // a deep copy
  EXPECT_EQ(cam.getBasicRepresentation().fx, b.fx);
}

// The const operations keep no state: many threads on one camera give the serial answers.
TEST(SingleCameraCalibration, ConstOperationsRunConcurrentlyOnOneCamera) {
  const SingleCameraCalibration cam(strongDistortion());
  const std::vector<cv::Point3d> world = pointsInFront(cam, 200);
  std::vector<cv::Point2d> pixels, normalised;
  cam.projectPoints(world, pixels, true, false);
  cam.undistortPoints(pixels, normalised, cv::noArray());
  // One counter per thread: each thread writes only its own element, so no lock is needed. The
  // expectation runs on the main thread, after the joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    // k is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        std::vector<cv::Point2d> p, n;
        cam.projectPoints(world, p, true, false);
        cam.undistortPoints(p, n, cv::noArray());
        if (p != pixels || n != normalised) ++mismatches[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// ---- stored calibration ----------------------------------------------------------------------

SmartPtr<Orvo::MatrixContainer> matrix(const cv::Mat& m) {
  SmartPtr<Orvo::MatrixContainer> c(new Orvo::MatrixContainer(0, nullptr));
  c->init(0, nullptr);
  c->fromCVMat(m, Tesk_1_1::String::NIL);
  return c;
}

// The rotation is a separate argument so that a caller can store either the 3x3 matrix or the
// rotation vector; ref.rvec is not used here.
SmartPtr<Orvo::SingleCalibrationContainer> olderLayout(const Reference& ref, const cv::Mat& r) {
  SmartPtr<Orvo::SingleCalibrationContainer> c(new Orvo::SingleCalibrationContainer(0, nullptr));
  c->init(0, nullptr);
  c->majorVersion(0);
  // The temporary SmartPtr from matrix() is gone at the end of the statement, so the container has
  // to keep its own hold on the child, or a copy of it.
  c->addField(matrix(ref.K).get(), Tesk_1_1::String(L"cameraMatrix"), 16);
  c->addField(matrix(ref.D).get(), Tesk_1_1::String(L"distortion"), 16);
  c->addField(matrix(r).get(), Tesk_1_1::String(L"r"), 16);
  c->addField(matrix(ref.tvec).get(), Tesk_1_1::String(L"t"), 16);
  return c;
}

TEST(SingleCameraCalibration, ContainerLayout) {
  const SingleCameraCalibration cam(mildDistortion());
  const SmartPtr<Orvo::SingleCalibrationContainer> c = cam.getContainer();
  EXPECT_EQ(c->majorVersion(), 0);
  EXPECT_EQ(c->channel(), 0) << "channel keeps the container default";
  const auto* calib =
      Orvo::containerCast<Orvo::SingleCalibrationContainer_00>(c->getField(Tesk_1_1::String(L"calib_00")));
  // An ASSERT rather than an EXPECT, since the lines below dereference the pointer.
  ASSERT_NE(calib, nullptr);
  cv::Mat K, D, R, t;
  cam.getBestFitCVModel(K, D);
  cam.getExtrinsicParameters(R, t);
  EXPECT_EQ(cv::norm(calib->cameraMatrix()->toCVMat(), K, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(calib->distortion()->toCVMat(), D, cv::NORM_INF), 0.0);
  // The rotation is stored as the full matrix, although the camera was built from a rotation
  // vector.
  EXPECT_EQ(calib->r()->toCVMat().size(), cv::Size(3, 3));
  EXPECT_EQ(cv::norm(calib->r()->toCVMat(), R, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(calib->t()->toCVMat(), t, cv::NORM_INF), 0.0);
}

// Without a "calib_00" child the matrices are read from the outer container; a stored rotation
// vector is converted there as well.
TEST(SingleCameraCalibration, OlderContainerLayoutReadsTheSameModel) {
  const Basic b = mildDistortion();
  const Reference ref = referenceOf(b);
  cv::Mat R;
  cv::Rodrigues(ref.rvec, R);
  std::vector<int> map;
  const std::vector<double> expected = SingleCameraCalibration(b).getParamsVector(map);
  for (const cv::Mat& r : {R, ref.rvec}) {
    const auto cam = Orvo::CameraSensor::createFromContainer(olderLayout(ref, r));
    ASSERT_TRUE(cam);
    // olderLayout sets no channel, and the camera created from it answers -1.
    EXPECT_EQ(cam->getChannelID(), -1);
    const std::vector<double> got = cam->getParamsVector(map);
    for (int i = 0; i < 15; ++i) EXPECT_NEAR(got[i], expected[i], 1e-15 * std::max(1.0, std::abs(expected[i]))) << i;
    EXPECT_EQ(map, ownIndices());
  }

  // Missing matrices keep the blank defaults: R identity, t a zero row, K and D empty.
  SmartPtr<Orvo::SingleCalibrationContainer> bare(new Orvo::SingleCalibrationContainer(0, nullptr));
  bare->init(0, nullptr);
  const SingleCameraCalibration blank{SmartPtr<const Orvo::SingleCalibrationContainer>(bare)};
  cv::Mat K, D, Rb, t;
  blank.getBestFitCVModel(K, D);
  blank.getExtrinsicParameters(Rb, t);
  EXPECT_TRUE(K.empty());
  EXPECT_TRUE(D.empty());
  EXPECT_EQ(cv::norm(Rb, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);
  // Size(3, 1) is one row of three. The four-array constructor above defaults to a column instead,
  // so code that reads t can't assume one shape.
  EXPECT_EQ(t.size(), cv::Size(3, 1));
}

TEST(SingleCameraCalibration, ContainerFactoryAnswers) {
  EXPECT_FALSE(Orvo::CameraSensor::createFromContainer(nullptr));
  for (int version : {-1, 1, 2, 3, 4, 5, 6}) {
    // The content is a valid version 0 container and only the number is changed, so the refusal
    // depends on the version alone.
    SmartPtr<Orvo::SingleCalibrationContainer> c = SingleCameraCalibration(mildDistortion()).getContainer();
    c->majorVersion(version);
    EXPECT_FALSE(Orvo::CameraSensor::createFromContainer(c)) << version;
  }
}

}  // namespace
