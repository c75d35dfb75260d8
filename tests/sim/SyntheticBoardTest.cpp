/*
 * Checks a synthetic marker-board renderer from the camera model up to the finished image. The
 * projection is compared with cv::projectPoints first, since the later tests build on it. Those
 * pass a camera, a pose from lookAtBoard and a board to render, then hold the returned image and
 * per-marker truth against areas, grey levels and ellipses worked out separately. The tests share
 * helpers but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "sim/SyntheticBoard.h"

namespace {

using namespace mirvane_sim;

// All five coefficients are non-zero and fx differs from fy, so a dropped term or swapped axis
// shows up in the comparison.
Camera distortedCamera() {
  Camera c;
  c.width = 800;
  c.height = 600;
  c.fx = 900;
  c.fy = 880;
  c.cx = 401.3;
  c.cy = 297.8;
  c.k1 = -0.21;
  c.k2 = 0.09;
  c.p1 = 0.001;
  c.p2 = -0.0015;
  c.k3 = -0.01;
  return c;
}

TEST(SimCamera, ProjectsLikeOpenCvAndUndistortsBack) {
  const Camera cam = distortedCamera();
  const Pose pose = lookAtBoard(120.0, 40.0, 25.0, 10.0);
  std::vector<cv::Point3d> board;
  for (int i = -4; i <= 4; ++i)
    for (int j = -3; j <= 3; ++j) board.emplace_back(i * 9.0, j * 9.0, 0.0);
  cv::Mat rvec;
  cv::Rodrigues(cv::Mat(pose.rotation), rvec);
  const cv::Mat K = (cv::Mat_<double>(3, 3) << cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1);
  // OpenCV expects k3 after the tangential pair, not next to k2.
  const cv::Mat dist = (cv::Mat_<double>(1, 5) << cam.k1, cam.k2, cam.p1, cam.p2, cam.k3);
  std::vector<cv::Point2d> reference;
  cv::projectPoints(board, rvec, cv::Mat(pose.translation), K, dist, reference);
  for (size_t i = 0; i < board.size(); ++i) {
    const cv::Point2d p = cam.project(pose.apply(board[i]));
    EXPECT_NEAR(p.x, reference[i].x, 1e-9);
    EXPECT_NEAR(p.y, reference[i].y, 1e-9);
    const cv::Point3d q = pose.apply(board[i]);
    const cv::Point2d ideal(q.x / q.z, q.y / q.z);
    // The round trip runs in normalised coordinates, before focal length and centre apply. Its
    // 1e-12 tolerance requires undistort to invert the model almost to double precision.
    const cv::Point2d back = cam.undistort(cam.distort(ideal));
    EXPECT_NEAR(back.x, ideal.x, 1e-12);
    EXPECT_NEAR(back.y, ideal.y, 1e-12);
  }
}

// One frontal marker of dot radius `radiusPx` pixels, clean.
Rendered frontal(int code, double radiusPx, double codeAngleDeg, double cx = 100.37, double cy = 99.81) {
  Camera cam;
  cam.width = cam.height = 200;
  cam.cx = cx;
  cam.cy = cy;
  Board board;
  Marker m;
  m.code = code;
  m.codeAngleDeg = codeAngleDeg;
  board.markers.push_back(m);
  RenderOptions options;
  // A frontal dot of radius 1 at distance z images with radius fx / z, so z = fx / radiusPx gives
  // the requested size whatever fx is. This relies on the default marker having dot radius 1.
  return render(cam, lookAtBoard(cam.fx / radiusPx, 0.0), board, options);
}

TEST(SimRender, PlainDotHasTheAreaAndCentroidOfItsCircle) {
  const double r = 9.3;
  const Rendered out = frontal(-1, r, 0.0);
  cv::Mat share;
  out.image.convertTo(share, CV_64F);
  // Turns grey into the dark share of each pixel: 200 gives 0, 125 gives 0.5 and 50 gives 1. The
  // shares then sum to the dot's area, about 271.7 pixels for r = 9.3. The conversion to double
  // must come first, as 8-bit arithmetic would saturate and round.
  share = (200.0 - share) / 150.0;
  const cv::Moments mo = cv::moments(share);
  // 8-bit rounding and the 16 x 16 edge sampling bound the area error.
  EXPECT_NEAR(mo.m00, M_PI * r * r, 0.003 * M_PI * r * r);
  EXPECT_NEAR(mo.m10 / mo.m00, 100.37, 0.003);
  EXPECT_NEAR(mo.m01 / mo.m00, 99.81, 0.003);
  EXPECT_NEAR(out.truth[0].centre.x, 100.37, 1e-9);
  EXPECT_NEAR(out.truth[0].dotEllipse.size.width, 2 * r, 1e-4);
  EXPECT_EQ(out.truth[0].id, -1);
  EXPECT_TRUE(out.truth[0].inside);
}

TEST(SimRender, CodeCellsNotchAndIdFollowTheMarkerLayout) {
  const int code = 6;  // bits 0000000101: cells 8 and 10 dark
  for (int cell = 0; cell < 12; ++cell) EXPECT_EQ(codeCellDark(code, cell), cell == 0 || cell == 8 || cell == 10);
  const double r = 15.0, start = 50.0;
  const Rendered out = frontal(code, r, start, 100.0, 100.0);
  EXPECT_EQ(out.truth[0].id, 1006);
  EXPECT_NEAR(out.truth[0].codeAngle, start * M_PI / 180.0, 1e-9);
  // rho counts dot radii and psi runs clockwise from image up, so 90 degrees points right. For rho
  // 2.3 and psi 50 the offset is 34.5 pixels, which lands on row 78, column 126.
  auto grey = [&](double rho, double psiDeg) {
    const double a = psiDeg * M_PI / 180.0;
    return out.image.at<uint8_t>(cvRound(100.0 - rho * r * std::cos(a)), cvRound(100.0 + rho * r * std::sin(a)));
  };
  // The samples sit mid-cell and at least 0.1 r, or 1.5 pixels, from a ring edge. Rounding to a
  // pixel shifts them by at most 0.71, so the pixel read lies wholly inside its band.
  for (int cell = 0; cell < 12; ++cell) {
    // Cells follow each other counter-clockwise in the image: towards decreasing angle from up.
    const double psi = start - 30.0 * cell;
    EXPECT_EQ(grey(2.3, psi) < 125, codeCellDark(code, cell)) << cell;  // code band 2.2 .. 3.0 r
    EXPECT_EQ(grey(2.9, psi) < 125, codeCellDark(code, cell)) << cell;
    EXPECT_EQ(grey(3.4, psi) < 125, cell != 0) << cell;  // outer ring 3.3 .. 4.2 r, notch on cell 0
    EXPECT_EQ(grey(4.1, psi) < 125, cell != 0) << cell;
    EXPECT_GT(grey(1.1, psi), 190) << cell;  // bright 1.0 .. 2.2 r
    EXPECT_GT(grey(2.1, psi), 190) << cell;
    EXPECT_GT(grey(3.15, psi), 190) << cell;  // bright 3.0 .. 3.3 r
    EXPECT_GT(grey(4.3, psi), 190) << cell;   // bright beyond
    EXPECT_GT(grey(5.9, psi), 190) << cell;
    EXPECT_LT(grey(0.5, psi), 60) << cell;
    EXPECT_LT(grey(0.9, psi), 60) << cell;
  }
}

TEST(SimRender, TiltedDotEllipseIsTheImageConic) {
  Camera cam;
  const Board board = gridBoard(3, 3, 1.5, 12.0, false);
  const Pose pose = lookAtBoard(150.0, 50.0, 30.0, 20.0);
  const Rendered out = render(cam, pose, board, RenderOptions());
  for (const MarkerTruth& t : out.truth) {
    const Marker& m = board.markers[t.index];
    std::vector<cv::Point2f> edge;
    for (int k = 0; k < 360; ++k) {
      const double a = 2 * M_PI * k / 360;
      edge.emplace_back(
          cam.project(pose.apply({m.centre.x + m.dotRadius * std::cos(a), m.centre.y + m.dotRadius * std::sin(a), 0})));
    }
    const cv::RotatedRect fit = cv::fitEllipseDirect(edge);
    EXPECT_NEAR(t.dotEllipseCentre.x, fit.center.x, 2e-3);
    EXPECT_NEAR(t.dotEllipseCentre.y, fit.center.y, 2e-3);
    // Comparing areas avoids depending on which axis each ellipse calls width.
    EXPECT_NEAR(t.dotEllipse.size.area(), fit.size.area(), 1e-3 * fit.size.area());
    // Perspective moves the ellipse centre away from the projected circle centre.
    EXPECT_GT(cv::norm(t.dotEllipseCentre - t.centre), 1e-3);
    // The allowance leaves room for markers off the viewing axis, which are seen at a slightly
    // different angle than the board centre.
    EXPECT_NEAR(t.tiltDeg, 50.0, 8.0);
  }
}

TEST(SimRender, BlurNoiseAndVisibility) {
  Camera cam;
  cam.width = 300;
  cam.height = 200;
  cam.cx = 150.0;
  cam.cy = 100.0;
  Board board = gridBoard(1, 2, 1.0, 12.0, false);
  board.markers[0].centre.x = 0.0;
  board.markers[1].centre.x = 14.0;  // its bright surround leaves the image
  RenderOptions options;
  options.noiseSigma = 5.0;
  options.seed = 7;
  const Rendered a = render(cam, lookAtBoard(100.0, 0.0), board, options);
  const Rendered b = render(cam, lookAtBoard(100.0, 0.0), board, options);
  EXPECT_EQ(cv::norm(a.image, b.image, cv::NORM_INF), 0.0);  // same seed, same image
  EXPECT_TRUE(a.truth[0].inside);
  EXPECT_FALSE(a.truth[1].inside);
  cv::Scalar mean, deviation;
  // This corner holds only background. Over its 3600 pixels the mean has a standard error of about
  // 0.08 and the deviation about 0.06, well within the tolerances, and 200 lies 11 sigma below
  // clipping at 255.
  cv::meanStdDev(a.image(cv::Rect(0, 0, 60, 60)), mean, deviation);
  EXPECT_NEAR(mean[0], 200.0, 0.5);
  EXPECT_NEAR(deviation[0], 5.0, 0.3);

  // Noise has to go first, because its own gradients would disturb the maxima compared below.
  options.noiseSigma = 0.0;
  options.blurSigma = 2.0;
  const Rendered blurred = render(cam, lookAtBoard(100.0, 0.0), board, options);
  cv::Mat sharpGrad, blurGrad;
  const Rendered sharp = render(cam, lookAtBoard(100.0, 0.0), board, RenderOptions());
  cv::Sobel(sharp.image, sharpGrad, CV_32F, 1, 0);
  cv::Sobel(blurred.image, blurGrad, CV_32F, 1, 0);
  double sharpMax = 0, blurMax = 0;
  cv::minMaxLoc(cv::abs(sharpGrad), nullptr, &sharpMax);
  cv::minMaxLoc(cv::abs(blurGrad), nullptr, &blurMax);
  // Sobel differences pixels two apart. Across a straight edge blurred with sigma 2 that spans
  // about 0.38 of the step, against the full step when sharp, so half is a clear limit.
  EXPECT_LT(blurMax, 0.5 * sharpMax);
}

}  // namespace
