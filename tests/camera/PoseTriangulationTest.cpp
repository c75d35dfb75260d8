// Pose, rays, plane intersections and triangulation against closed-form geometry and exact
// synthetic projections.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include "CameraTestSupport.h"
#include "RecordingCamera.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace {

using namespace camera_test;
using Tesk_1_1::SmartPtr;

// A planar board of 9 x 7 points, 30 mm apart, in board coordinates (z = 0).
std::vector<cv::Point3d> board() {
  // The offsets centre the board on its own origin: x runs from -0.12 to 0.03 * 8 - 0.12 = 0.12
  // and y from -0.09 to 0.09. The 63 points are stored with y changing fastest, and callers pair
  // them with image points by index.
  std::vector<cv::Point3d> pts;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 7; ++j) pts.emplace_back(0.03 * i - 0.12, 0.03 * j - 0.09, 0.0);
  return pts;
}

// Compares the two rotations rather than their vectors, because different rotation vectors can
// describe the same rotation. A.t() * B is the rotation that leads from one to the other, and the
// length of its rotation vector is the angle between them in radians, 0 when they agree.
double angleBetween(const cv::Mat& rvecA, const cv::Vec3d& rvecB) {
  cv::Matx33d A, B;
  cv::Rodrigues(rvecA, A);
  cv::Rodrigues(rvecB, B);
  cv::Vec3d rel;
  cv::Rodrigues(A.t() * B, rel);
  return cv::norm(rel);
}

// The rotation may be a 3x1 or 1x3 rotation vector or a 3x3 matrix, and the translation a column
// or a row; the results must not depend on the form.
TEST(TransformPoints, RotationAndTranslationInEveryShape) {
  const std::vector<cv::Point3d> pts{{1, 0, 0}, {0.5, -2, 3}};
  // Zero rotation vector: the translation is added.
  const auto shifted = Orvo::transformPoints(cv::Mat::zeros(3, 1, CV_64F), (cv::Mat_<double>(3, 1) << 1, 2, 3), pts);
  ASSERT_EQ(shifted.size(), 2u);
  EXPECT_EQ(shifted[0], cv::Point3d(2, 2, 3));
  EXPECT_EQ(shifted[1], cv::Point3d(1.5, 0, 6));
  EXPECT_TRUE(Orvo::transformPoints(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(3, 1, CV_64F), {}).empty());

  const cv::Vec3d r(0.2, -0.4, 0.1), t(0.3, 0.2, -1.0);
  cv::Matx33d R;
  cv::Rodrigues(r, R);
  const cv::Mat rCol = cv::Mat(r).clone(), rRow = rCol.t(), tCol = cv::Mat(t).clone(), tRow = tCol.t();
  for (const cv::Mat& rotation : {rCol, rRow, cv::Mat(R)}) {
    for (const cv::Mat& translation : {tCol, tRow}) {
      const auto moved = Orvo::transformPoints(rotation, translation, pts);
      for (size_t i = 0; i < pts.size(); ++i)
        EXPECT_LE(cv::norm(cv::Vec3d(moved[i]) - (R * cv::Vec3d(pts[i]) + t)), 1e-15);
    }
  }
}

// Both pose paths on a noiseless board: the pinhole model's (OpenCV with K and D) and the base's
// (through the model's undistortion with an identity camera).
TEST(SolvePnP, NoiselessBoardGivesThePose) {
  const cv::Vec3d rTrue(0.25, -0.35, 0.1), tTrue(0.05, -0.02, 0.9);
  for (const Basic& values : {mildDistortion(), strongDistortion()}) {
    const SingleCameraCalibration cam(values);
    const std::vector<cv::Point3d> object = board();
    std::vector<cv::Point2d> image;
    // The image points come from OpenCV's own projection with the model's K and D, so an error in
    // the model's projectPoints cannot cancel one in its pose estimate.
    cv::Mat K, D;
    cam.getBestFitCVModel(K, D);
    cv::projectPoints(object, rTrue, tTrue, K, D, image);

    cv::Mat rvec, tvec;
    ASSERT_TRUE(cam.solvePnP(object, image, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
    EXPECT_LE(angleBetween(rvec, rTrue), 1e-8);
    EXPECT_LE(cv::norm(tvec, cv::Mat(tTrue), cv::NORM_INF), 1e-9);

    // The qualified call skips virtual dispatch and runs the base implementation on the same data.
    // Its translation may be ten times further off, 1e-8 against 1e-9, since its image points
    // first go through the iterative undistortion.
    cv::Mat rBase, tBase;
    ASSERT_TRUE(cam.Orvo::CameraSensor::solvePnP(object, image, rBase, tBase, false, cv::SOLVEPNP_ITERATIVE));
    EXPECT_LE(angleBetween(rBase, rTrue), 1e-8);
    EXPECT_LE(cv::norm(tBase, cv::Mat(tTrue), cv::NORM_INF), 1e-8);

    // Float object points with double image points.
    const std::vector<cv::Point3f> objectF(object.begin(), object.end());
    // Coordinates such as 0.03 have no exact float value, so the board itself is slightly off here
    // and the angle limit rises from 1e-8 to 1e-6.
    cv::Mat rF, tF;
    ASSERT_TRUE(cam.solvePnP(objectF, image, rF, tF, false, cv::SOLVEPNP_ITERATIVE));
    EXPECT_LE(angleBetween(rF, rTrue), 1e-6);

    // A start pose of the wrong size answers false and computes nothing.
    cv::Mat emptyR, start = cv::Mat(tTrue).clone();
    // The fifth argument asks for the given pose as the start. The translation is a valid 3x1
    // vector, so the empty rotation alone must cause the refusal, in the override and in the base.
    EXPECT_FALSE(cam.solvePnP(object, image, emptyR, start, true, cv::SOLVEPNP_ITERATIVE));
    EXPECT_FALSE(cam.Orvo::CameraSensor::solvePnP(object, image, emptyR, start, true, cv::SOLVEPNP_ITERATIVE));
    EXPECT_TRUE(emptyR.empty());
    EXPECT_EQ(cv::norm(start, cv::Mat(tTrue), cv::NORM_INF), 0.0);
  }
}

// A depth-aware model gets a second pass with each object point at its depth in the first pose.
TEST(SolvePnP, DepthAwareModelGetsASecondPassAtTheObjectDepths) {
  // This camera stores the world points passed to each undistortion call, so undistortWorldPoints
  // shows how many passes were made and at which depths.
  RecordingCamera cam;
  cam.depthValues = true;
  const cv::Vec3d rTrue(0.1, 0.2, -0.1), tTrue(0.02, 0.01, 1.2);
  const std::vector<cv::Point3d> object = board();
  std::vector<cv::Point2d> image;
  cv::projectPoints(object, rTrue, tTrue, cv::Matx33d(cam.f, 0, 0, 0, cam.f, 0, 0, 0, 1), cv::noArray(), image);
  cv::Mat rvec, tvec;
  ASSERT_TRUE(cam.solvePnP(object, image, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
  ASSERT_EQ(cam.undistortWorldPoints.size(), 2u);
  EXPECT_TRUE(cam.undistortWorldPoints[0].empty());
  // Without noise the first pass already finds the true pose up to rounding, so the points for the
  // second pass can be predicted: each board point moved by rTrue and tTrue, in board order.
  const auto expected = Orvo::transformPoints(cv::Mat(rTrue), cv::Mat(tTrue), object);
  ASSERT_EQ(cam.undistortWorldPoints[1].size(), object.size());
  for (size_t i = 0; i < object.size(); ++i)
    EXPECT_LE(cv::norm(cam.undistortWorldPoints[1][i] - expected[i]), 1e-9) << i;
  EXPECT_LE(angleBetween(rvec, rTrue), 1e-9);
}

TEST(RayReconstruction, PrincipalPointAndNormalisation) {
  Basic b = mildDistortion();
  b.r0 = b.r1 = b.r2 = b.t0 = b.t1 = b.t2 = 0;
  const SingleCameraCalibration cam(b);
  const std::vector<cv::Point2d> px{{b.cx, b.cy}, {b.cx + 300, b.cy - 200}};
  std::vector<cv::Point2d> n;
  cam.undistortPoints(px, n, cv::noArray());

  // The last argument selects unit length; without it a ray keeps the form (x, y, 1). The
  // principal point gives (0, 0, 1) in either form, whatever the focal length and distortion.
  std::vector<cv::Point3d> unit, raw;
  cam.rayReconstruction(px, unit, true);
  cam.rayReconstruction(px, raw, false);
  EXPECT_LE(cv::norm(unit[0] - cv::Point3d(0, 0, 1)), 1e-15);
  EXPECT_LE(cv::norm(raw[1] - cv::Point3d(n[1].x, n[1].y, 1)), 1e-15);
  EXPECT_NEAR(cv::norm(unit[1]), 1.0, 1e-15);

  // Base form, float output, float input.
  std::vector<cv::Point3f> unitF;
  const std::vector<cv::Point2f> pxF(px.begin(), px.end());
  cam.Orvo::CameraSensor::rayReconstruction(pxF, unitF, true, cv::noArray());
  ASSERT_EQ(unitF.size(), 2u);
  EXPECT_LE(cv::norm(cv::Point3d(unitF[1]) - unit[1]), 1e-6);

  // An output without a type gets double rays, one per image point.
  cv::Mat untyped;
  cam.rayReconstruction(px, untyped, true);
  EXPECT_EQ(untyped.type(), CV_64FC3);
  ASSERT_EQ(untyped.total(), 2u);
  EXPECT_EQ(untyped.at<cv::Point3d>(1), unit[1]);
}

// Far from the origin the rays keep their direction (they are no difference of world points).
TEST(RayReconstruction, DirectionsAreExactFarFromTheOrigin) {
  Basic b = mildDistortion();
  const SingleCameraCalibration nearCam(b);
  // Only the translation differs between the two cameras. Near 4000 neighbouring floats are about
  // 2.4e-4 apart, so rays formed by subtracting float world points would miss the 1e-7 limit below
  // by far.
  b.t0 = 3000.0;
  b.t1 = -2500.0;
  b.t2 = 4000.0;
  const SingleCameraCalibration farCam(b);
  const std::vector<cv::Point2d> px = imageGrid(0.8, 5);
  std::vector<cv::Point3f> nearRays, farRays;
  nearCam.rayReconstruction(px, nearRays, true);
  farCam.rayReconstruction(px, farRays, true);
  for (size_t i = 0; i < px.size(); ++i) EXPECT_LE(cv::norm(farRays[i] - nearRays[i]), 1e-7) << i;

  // And they point from the camera centre at the world points that project there.
  const std::vector<cv::Point3d> world = pointsInFront(farCam, 20);
  std::vector<cv::Point2d> pixels;
  farCam.projectPoints(world, pixels, true, false);
  std::vector<cv::Point3d> rays;
  farCam.rayReconstruction(pixels, rays, true);
  // The camera frame's origin carried into the world is the camera centre, from which each
  // expected ray is the unit vector towards its world point.
  const cv::Point3d centre = farCam.from(cv::Point3d(0, 0, 0));
  for (size_t i = 0; i < world.size(); ++i) {
    const cv::Point3d d = world[i] - centre;
    EXPECT_LE(cv::norm(rays[i] - d * (1.0 / cv::norm(d))), 1e-9) << i;
  }
}

TEST(PlaneIntersection, PrincipalRayMeetsThePlane) {
  Basic b = mildDistortion();
  // With no rotation, a camera point is the world point plus t, so the centre is -t. The camera
  // looks along +z from z = 5 and the plane z = 0 lies behind it: the ray (0, 0, 1) reaches it at
  // parameter -5. The intersection is therefore with the whole line, not only its forward half.
  b.r0 = b.r1 = b.r2 = b.t0 = b.t1 = 0;
  b.t2 = -5.0;  // camera centre at (0, 0, 5)
  const SingleCameraCalibration cam(b);
  const std::vector<cv::Point2d> px{{b.cx, b.cy}};
  for (bool base : {false, true}) {
    cv::Mat pts;
    if (base)
      cam.Orvo::CameraSensor::getPlaneIntersetionPts(px, {0, 0, 0}, {0, 0, 1}, pts);
    else
      cam.getPlaneIntersetionPts(px, {0, 0, 0}, {0, 0, 1}, pts);
    ASSERT_EQ(pts.type(), CV_32FC3);
    EXPECT_LE(cv::norm(pts.at<cv::Vec3f>(0)), 1e-6);
  }
}

TEST(PlaneIntersection, PointsLieOnTheirRaysAndThePlane) {
  const SingleCameraCalibration cam(strongDistortion());
  const std::vector<cv::Point2d> px = imageGrid(0.5, 4);
  // The normal's length is about 0.995, not 1, so the intersection must not depend on a unit
  // normal.
  const Tesk_1_1::Vec3d<double> planePoint(0.1, -0.2, 2.5), normal(0.1, 0.2, -0.97);
  std::vector<cv::Point3f> hits;
  cam.getPlaneIntersetionPts(px, planePoint, normal, hits);
  ASSERT_EQ(hits.size(), px.size());
  std::vector<cv::Point2d> back;
  cam.projectPoints(hits, back, true, false);
  const cv::Vec3d n(normal.x, normal.y, normal.z), p0(planePoint.x, planePoint.y, planePoint.z);
  for (size_t i = 0; i < px.size(); ++i) {
    EXPECT_NEAR((cv::Vec3d(cv::Point3d(hits[i])) - p0).dot(n), 0.0, 1e-5) << i;
    EXPECT_LE(cv::norm(back[i] - px[i]), 2e-3) << i;
  }
}

struct Rig {
  SmartPtr<SingleCameraCalibration> left, right;
  std::vector<cv::Point3d> points;
};

// Two cameras 0.4 apart looking at the same points; the whole rig shifted by `offset`.
Rig rigAt(const cv::Vec3d& offset) {
  Basic l = mildDistortion(), r = mildDistortion();
  r.fx = 1400;
  r.k1 = -0.12;
  l.r0 = 0.0, l.r1 = 0.15, l.r2 = 0.0;
  r.r0 = 0.0, r.r1 = -0.15, r.r2 = 0.02;
  Rig rig;
  rig.left = new SingleCameraCalibration(l);
  rig.right = new SingleCameraCalibration(r);
  // Camera centres at offset -/+ (0.2, 0, 0): t = -R * c.
  for (auto [cam, cx] : {std::pair{rig.left, -0.2}, std::pair{rig.right, 0.2}}) {
    // The rotation has to be read first, because t depends on it. cam is a smart pointer to the
    // same camera that rig holds, so the new pose reaches the rig. With offset (1000, -600, 800)
    // the centres are (999.8, -600, 800) and (1000.2, -600, 800).
    cv::Mat R, t;
    cam->getExtrinsicParameters(R, t);
    const cv::Vec3d c = offset + cv::Vec3d(cx, 0, 0);
    cam->setExtrinsicParameters(R, cv::Mat(-(cv::Matx33d(R) * c)));
  }
  // The fixed seed gives each rig the same points relative to its offset, 1 to 3 units beyond the
  // camera centres in z.
  cv::RNG rng(7);
  for (int i = 0; i < 40; ++i)
    rig.points.push_back(cv::Point3d(offset) +
                         cv::Point3d(rng.uniform(-0.3, 0.3), rng.uniform(-0.25, 0.25), rng.uniform(1.0, 3.0)));
  return rig;
}

// Projects in double and rounds only the result, because stereoIntersect takes float image points.
// This rounding sets the accuracy limits in the tests below.
std::vector<cv::Vec2f> projectF(const SingleCameraCalibration& cam, const std::vector<cv::Point3d>& pts) {
  std::vector<cv::Point2d> px;
  cam.projectPoints(pts, px, true, false);
  std::vector<cv::Vec2f> out;
  for (const auto& p : px) out.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  return out;
}

TEST(StereoIntersect, RecoversPointsAlsoFarFromTheOrigin) {
  // The far rig lies about 1414 from the origin. Floats near 1000 are about 6e-5 apart, so its
  // points can only be recovered within 2e-6 if the geometry stays in double.
  for (const cv::Vec3d& offset : {cv::Vec3d(0, 0, 0), cv::Vec3d(1000, -600, 800)}) {
    SCOPED_TRACE(cv::format("rig at %g", cv::norm(offset)));
    const Rig rig = rigAt(offset);
    const std::vector<cv::Vec2f> p1 = projectF(*rig.left, rig.points), p2 = projectF(*rig.right, rig.points);
    for (bool base : {false, true}) {
      std::vector<Tesk_1_1::Vec3d<double>> pts(3, Tesk_1_1::Vec3d<double>(9, 9, 9));  // ignored
      std::vector<cv::Vec2f> residuals;
      const int n = base ? rig.left->Orvo::CameraSensor::stereoIntersect(SmartPtr<const Orvo::CameraSensor>(rig.right),
                                                                         p1, p2, pts, &residuals, false)
                         : rig.left->stereoIntersect(rig.right, p1, p2, pts, &residuals);
      ASSERT_EQ(n, static_cast<int>(rig.points.size()));
      ASSERT_EQ(residuals.size(), rig.points.size());
      for (size_t i = 0; i < rig.points.size(); ++i) {
        // Image points rounded to float (about 3e-5 px) bound the accuracy (6e-7 here).
        const cv::Point3d got(pts[i].x, pts[i].y, pts[i].z);
        EXPECT_LE(cv::norm(got - rig.points[i]), 2e-6) << i;
        EXPECT_LE(cv::norm(residuals[i]), 1.5e-4) << i;  // float rounding
      }
    }
  }
}

TEST(StereoIntersect, AgreesWithOpenCVTriangulation) {
  const Rig rig = rigAt(cv::Vec3d(0, 0, 0));
  const std::vector<cv::Vec2f> p1 = projectF(*rig.left, rig.points), p2 = projectF(*rig.right, rig.points);
  std::vector<Tesk_1_1::Vec3d<double>> ours;
  rig.left->stereoIntersect(rig.right, p1, p2, ours, nullptr);
  // OpenCV's linear triangulation on normalised coordinates.
  auto projection = [](const SingleCameraCalibration& cam, const std::vector<cv::Vec2f>& px, cv::Mat& P, cv::Mat& n) {
    cv::Mat R, t;
    cam.getExtrinsicParameters(R, t);
    // K is left out of P because the points are normalised below; P is just [R | t], with t
    // reshaped to a column.
    cv::hconcat(R, t.reshape(1, 3), P);
    cam.undistortPoints(px, n, cv::noArray());
    // One two-channel entry per point becomes an N x 2 matrix and, transposed, the 2 x N layout
    // that cv::triangulatePoints reads.
    n = n.reshape(1, static_cast<int>(px.size())).t();
  };
  cv::Mat P1, P2, n1, n2, X;
  projection(*rig.left, p1, P1, n1);
  projection(*rig.right, p2, P2, n2);
  cv::Mat n1d, n2d;
  n1.convertTo(n1d, CV_64F);
  n2.convertTo(n2d, CV_64F);
  cv::triangulatePoints(P1, P2, n1d, n2d, X);
  for (int i = 0; i < X.cols; ++i) {
    const cv::Point3d x(X.at<double>(0, i) / X.at<double>(3, i), X.at<double>(1, i) / X.at<double>(3, i),
                        X.at<double>(2, i) / X.at<double>(3, i));
    EXPECT_LE(cv::norm(x - cv::Point3d(ours[i].x, ours[i].y, ours[i].z)), 2e-6) << i;
  }
}

TEST(StereoIntersect, ListsOfDifferentLengthChangeNothing) {
  const Rig rig = rigAt(cv::Vec3d(0, 0, 0));
  const std::vector<cv::Vec2f> p1(3, cv::Vec2f(600, 500)), p2(4, cv::Vec2f(600, 500));
  // Recognisable old contents show whether a refused call touches its outputs: 3 points against 4
  // must return -1 before anything is cleared or resized.
  std::vector<Tesk_1_1::Vec3d<double>> pts{{1, 2, 3}};
  std::vector<cv::Vec2f> residuals{{5, 5}};
  EXPECT_EQ(rig.left->stereoIntersect(rig.right, p1, p2, pts, &residuals), -1);
  EXPECT_EQ(rig.left->Orvo::CameraSensor::stereoIntersect(SmartPtr<const Orvo::CameraSensor>(rig.right), p1, p2, pts,
                                                          &residuals, false),
            -1);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0], Tesk_1_1::Vec3d<double>(1, 2, 3));
  EXPECT_EQ(residuals.size(), 1u);
  // Two empty lists have equal length and are valid: the count is 0, not -1, and the old entry is
  // removed.
  std::vector<Tesk_1_1::Vec3d<double>> none{{1, 2, 3}};
  EXPECT_EQ(rig.left->stereoIntersect(rig.right, {}, {}, none, nullptr), 0);
  EXPECT_TRUE(none.empty());
}

// With a depth-aware camera, points3d of the right length are the seeds: each image point is
// undistorted at its seed's depth; without seeds a first depth-free pass makes them.
TEST(StereoIntersect, DepthAwareCamerasUseSeeds) {
  const cv::Mat R = cv::Mat::eye(3, 3, CV_64F);
  SmartPtr<RecordingCamera> left(new RecordingCamera(R, (cv::Mat_<double>(3, 1) << 0.2, 0, 0)));
  SmartPtr<RecordingCamera> right(new RecordingCamera(R, (cv::Mat_<double>(3, 1) << -0.2, 0, 0)));
  left->depthValues = true;
  const std::vector<cv::Point3d> truth{{0.1, 0.05, 2.0}, {-0.2, 0.1, 3.0}};
  std::vector<cv::Vec2f> p1, p2;
  for (const auto& p : truth) {
    const auto a = left->projectPoint(Tesk_1_1::Vec3d<double>(p.x, p.y, p.z), true);
    const auto b = right->projectPoint(Tesk_1_1::Vec3d<double>(p.x, p.y, p.z), true);
    p1.emplace_back(static_cast<float>(a.x), static_cast<float>(a.y));
    p2.emplace_back(static_cast<float>(b.x), static_cast<float>(b.y));
  }
  // The seeds are wrong in x, y and depth, (0, 0, 2.5) for a point at (0.1, 0.05, 2), so the log
  // can tell them from computed positions.
  std::vector<Tesk_1_1::Vec3d<double>> seeds{{0, 0, 2.5}, {0, 0, 3.5}};
  std::vector<Tesk_1_1::Vec3d<double>> pts = seeds;
  ASSERT_EQ(left->stereoIntersect(SmartPtr<const Orvo::CameraSensor>(right), p1, p2, pts, nullptr, false), 2);
  ASSERT_EQ(left->undistortWorldPoints.size(), 1u);
  EXPECT_EQ(left->undistortWorldPoints[0], (std::vector<cv::Point3d>{{0, 0, 2.5}, {0, 0, 3.5}}));

  // No seeds: a first pass without world points, then one at its results.
  left->undistortWorldPoints.clear();
  pts.clear();
  ASSERT_EQ(left->stereoIntersect(SmartPtr<const Orvo::CameraSensor>(right), p1, p2, pts, nullptr, false), 2);
  ASSERT_EQ(left->undistortWorldPoints.size(), 2u);
  EXPECT_TRUE(left->undistortWorldPoints[0].empty());
  for (size_t i = 0; i < truth.size(); ++i) {
    EXPECT_LE(cv::norm(left->undistortWorldPoints[1][i] - truth[i]), 1e-5) << i;
    EXPECT_LE(cv::norm(cv::Point3d(pts[i].x, pts[i].y, pts[i].z) - truth[i]), 1e-5) << i;
  }

  // ignoreDepth: seeds are not used.
  left->undistortWorldPoints.clear();
  // The list has the right length again, so only the flag can keep the seeds out: one pass without
  // world points.
  pts = seeds;
  left->stereoIntersect(SmartPtr<const Orvo::CameraSensor>(right), p1, p2, pts, nullptr, true);
  ASSERT_EQ(left->undistortWorldPoints.size(), 1u);
  EXPECT_TRUE(left->undistortWorldPoints[0].empty());
}

}  // namespace
