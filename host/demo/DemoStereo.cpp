// `mirvane demo`, stereo part: a synthetic camera pair sees a board in twelve views; the stereo
// calibration recovers the rig from perturbed intrinsics, the rectification aligns the rows and
// the half-way pose lies between the cameras. Then the pair correction turns two cameras that
// were turned about their y axes back. Image points are projected exactly and kept as floats.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <opencv2/calib3d.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/DistanceDependentRadialCorrection.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "host/demo/Demo.h"
#include "sim/StereoViews.h"

namespace mirvane_host {

namespace {

using Basic = Orvo::SingleCameraCalibration::BasicRepresentationType;
using Tesk_1_1::SmartPtr;

// Calibration and rectification both use this size and need to agree on it.
const cv::Size kImageSize(1280, 1024);

// p1, p2 and k3 are not set here and keep the defaults of the type.
Basic camera(double fx, double fy, double cx, double cy, double k1, double k2) {
  Basic b;
  b.fx = fx;
  b.fy = fy;
  b.cx = cx;
  b.cy = cy;
  b.k1 = k1;
  b.k2 = k2;
  return b;
}

cv::Mat intrinsics(const Basic& b) { return (cv::Mat_<double>(3, 3) << b.fx, 0, b.cx, 0, b.fy, b.cy, 0, 0, 1); }
// The order k1, k2, p1, p2, k3 is the one OpenCV expects, with k3 after the tangential terms.
cv::Mat distortion(const Basic& b) { return (cv::Mat_<double>(5, 1) << b.k1, b.k2, b.p1, b.p2, b.k3); }

// The antisymmetric part of R gives the sine of the angle and the trace gives the cosine. Using
// both through atan2 keeps tiny angles accurate: the cosine of 1e-9 rounds to 1, so acos would
// return 0, while the sine still holds the value.
double angleOf(const cv::Mat& R) {
  const cv::Matx33d M(R);
  const double s = 0.5 * cv::norm(cv::Vec3d(M(2, 1) - M(1, 2), M(0, 2) - M(2, 0), M(1, 0) - M(0, 1)));
  return std::atan2(s, 0.5 * (M(0, 0) + M(1, 1) + M(2, 2) - 1.0));
}

// v must hold at least three doubles, because at<double> does not convert other element types. The
// scale changes the unit: 1000 prints metres as millimetres.
std::string vec(const cv::Mat& v, double scale, const char* format) {
  std::string text = "(";
  for (int i = 0; i < 3; ++i) {
    char part[32];
    std::snprintf(part, sizeof(part), format, scale * v.at<double>(i));
    text += part;
    text += i < 2 ? ", " : ")";
  }
  return text;
}

// A positive angle turns the z axis towards the x axis.
cv::Mat Ry(double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return (cv::Mat_<double>(3, 3) << c, 0, s, 0, 1, 0, -s, 0, c);
}

// Works on a clone, so cam keeps its pose. With the turn multiplied on the right, a point is
// turned before R acts on it, and the translation stays as it was.
SmartPtr<const Orvo::SingleCameraCalibration> turned(const Orvo::SingleCameraCalibration& cam, double angle) {
  SmartPtr<Orvo::SingleCameraCalibration> copy = cam.clone();
  cv::Mat R, t;
  cam.getExtrinsicParameters(R, t);
  copy->setExtrinsicParameters(R * Ry(angle), t);
  return copy;
}

// Calibrates a pair from exact projections and compares it with the truth, then uses the recovered
// rotation and translation for the rectification and the half-way pose. Each stage builds on R and
// T from the calibration, so an error there shows up in the later checks too.
void demoStereoPair(DemoContext& ctx) {
  const Basic truth1 = camera(1210.0, 1208.5, 641.2, 511.7, -0.11, 0.045);
  const Basic truth2 = camera(1195.0, 1194.0, 632.8, 518.3, -0.09, 0.03);
  cv::Mat relR;
  cv::Rodrigues(cv::Vec3d(0.01, -0.08, 0.005), relR);
  // In metres, so the first component is a shift of 150 mm.
  const cv::Mat relT = (cv::Mat_<double>(3, 1) << -0.15, 0.003, 0.01);

  const mirvane_sim::StereoViews views = mirvane_sim::stereoBoardViews(
      intrinsics(truth1), distortion(truth1), intrinsics(truth2), distortion(truth2), relR, relT, 12, 77);
  const auto& image1 = views.image1;
  const auto& image2 = views.image2;

  // Start from intrinsics a few pixels off.
  Basic start1 = truth1, start2 = truth2;
  // Each camera starts with one focal length and one principal point coordinate off, so the
  // calibration has something to recover in both.
  start1.fx += 9;
  start1.cy -= 5;
  start2.fy -= 7;
  start2.cx += 6;
  SmartPtr<Orvo::SingleCameraCalibration> cam1(new Orvo::SingleCameraCalibration(start1));
  SmartPtr<Orvo::SingleCameraCalibration> cam2(new Orvo::SingleCameraCalibration(start2));
  cv::Mat R, T, E, F;
  // The flag makes the optimisation start from the cameras' present intrinsics. The call also
  // updates both cameras, which is why their models are read only afterwards.
  const double rms = cam1->stereoCalibrate(
      views.object, image1, image2, cam2, kImageSize, R, T, E, F,
      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12), cv::CALIB_USE_INTRINSIC_GUESS);
  cv::Mat K1, D1, K2, D2;
  cam1->getBestFitCVModel(K1, D1);
  cam2->getBestFitCVModel(K2, D2);
  // Compares just the two focal lengths that were moved at the start: fx of the first camera and
  // fy of the second.
  const double focalError =
      std::max(std::abs(K1.at<double>(0, 0) - truth1.fx), std::abs(K2.at<double>(1, 1) - truth2.fy));
  // The product is the identity when both rotations agree, so its angle is the rotation that
  // remains between them.
  const double rotationError = angleOf(R.t() * relR);
  const double baselineError = cv::norm(T - relT);
  ctx.out << "[stereo] 12 views of an 11 x 8 board, intrinsics started up to 9 px off: RMS " << rms << " px\n";
  ctx.out << "  baseline  recovered " << vec(T, 1000, "%.4f") << " mm, true " << vec(relT, 1000, "%.4f")
          << " mm (error " << baselineError * 1000 << " mm)\n";
  cv::Mat rvec, rvecTrue;
  cv::Rodrigues(R, rvec);
  cv::Rodrigues(relR, rvecTrue);
  ctx.out << "  rotation  recovered " << vec(rvec, 1, "%.8f") << ", true " << vec(rvecTrue, 1, "%.8f") << " (error "
          << rotationError << " rad); focal lengths within " << focalError << " px\n";
  ctx.check(rotationError < 1e-6 && baselineError < 1e-6 && focalError < 1e-2 && rms < 1e-3);

  cv::Mat R1, R2, P1, P2, Q;
  cam1->stereoRectify(cam2, kImageSize, R, T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(), nullptr,
                      nullptr);
  double worst = 0;
  // undistortPoints works iteratively; a tight stopping rule keeps its own remainder out of the
  // row difference measured below.
  const cv::TermCriteria exact(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-14);
  for (size_t v = 0; v < image1.size(); ++v) {
    std::vector<cv::Point2d> p1(image1[v].begin(), image1[v].end()), p2(image2[v].begin(), image2[v].end()), r1, r2;
    // Passing P1 returns pixel coordinates in the rectified image; without it the points would be
    // normalised and the limit in pixels would not apply.
    cv::undistortPoints(p1, r1, K1, D1, R1, P1, exact);
    cv::undistortPoints(p2, r2, K2, D2, R2, P2, exact);
    // Only y is compared, since x differs between the images by the disparity.
    for (size_t i = 0; i < r1.size(); ++i) worst = std::max(worst, std::abs(r1[i].y - r2[i].y));
  }
  ctx.out << "  rectified: largest y difference of corresponding points " << worst << " px\n";
  ctx.check(worst < 1e-3);

  // The first camera at the origin, the second where the rig puts it.
  cam1->setExtrinsicParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(3, 1, CV_64F));
  cam2->setExtrinsicParameters(R, T);
  cv::Mat midR, midT;
  cam1->getInterpolatedRT(midR, midT, *cam2);
  cv::Mat halfRvec;
  cv::Rodrigues(midR, halfRvec);
  ctx.out << "  half-way pose: rotation " << vec(halfRvec, 1, "%.8f") << " (half of " << vec(rvec, 1, "%.8f")
          << "), translation " << vec(midT, 1000, "%.4f") << " mm\n";
  // With the first camera at the identity, the half-way pose is simply half the rotation vector
  // and half the translation: -0.15 m in x becomes -0.075 m.
  ctx.check(cv::norm(halfRvec - 0.5 * rvec) < 1e-12 && cv::norm(midT - 0.5 * T) < 1e-15);

  Orvo::saveJsonFile(ctx.outDir / "stereo-first.json", *cam1->getContainer());
  Orvo::saveJsonFile(ctx.outDir / "stereo-second.json", *cam2->getContainer());
}

// Projects points with the correct cameras but gives the correction cameras turned by a known
// angle, so the angle it finds can be compared with the one put in.
void demoPairCorrection(DemoContext& ctx) {
  Orvo::SingleCameraCalibration first(camera(1210.0, 1208.5, 641.2, 511.7, 0, 0));
  Orvo::SingleCameraCalibration second(camera(1195.0, 1194.0, 632.8, 518.3, 0, 0));
  cv::Mat relR;
  cv::Rodrigues(cv::Vec3d(0.004, -0.09, 0.002), relR);
  second.setExtrinsicParameters(relR, (cv::Mat_<double>(3, 1) << -0.25, 0.004, 0.012));

  const double truth = 0.020;
  Orvo::DistanceDependentRadialCorrection correction;
  // The cameras are turned by the same amount in opposite directions, -20 mrad and +20 mrad, so a
  // single angle describes the whole disturbance.
  correction.setCameras(turned(first, -truth), turned(second, truth));
  const double depths[] = {0.9, 1.6, 2.6};
  for (int target = 0; target < 3; ++target) {
    cv::Matx33d tilt;
    cv::Rodrigues(cv::Vec3d(0.3 - 0.2 * target, 0.35 * target - 0.2, 0.1), tilt);
    // Each target is a centred grid of 6 by 5 points. Its size grows with the depth, from 0.36 m
    // wide at 0.9 m to 1.04 m at 2.6 m, so it covers a similar part of the image each time.
    std::vector<cv::Point3d> world;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 5; ++j)
        world.emplace_back(tilt * cv::Vec3d(0.08 * (i - 2.5), 0.08 * (j - 2), 0.0) * depths[target] +
                           cv::Vec3d(0.05, 0, depths[target]));
    std::vector<cv::Point2f> p1, p2;
    first.projectPoints(world, p1, true, false);
    second.projectPoints(world, p2, true, false);
    std::vector<cv::Vec2f> v1(p1.begin(), p1.end()), v2(p2.begin(), p2.end());
    correction.setMeasurements(target, v1, v2);
  }
  double before = 0, after = 0;
  // Entry 6 of the result is the angle compared with the truth. The same call fills before and
  // after, so they may be read only after it.
  const double angle = correction.calcCorrections(&before, &after)[6];
  char angles[96];
  std::snprintf(angles, sizeof(angles), "angle %.6f mrad (true %.6f mrad)", angle * 1000, truth * 1000);
  ctx.out << "[stereo] pair correction, three targets of 30 points at 0.9, 1.6 and 2.6 m: " << angles
          << ", residual RMS " << before << " before, " << after << " after\n";
  // The angle must be within 0.01 mrad of the true 20 mrad, and the residual must be small as well
  // as no larger than before the correction.
  ctx.check(std::abs(angle - truth) < 1e-5 && after <= 1e-3 && after <= before);

  SmartPtr<Orvo::SingleCameraCalibration> corrected1, corrected2;
  // Comes after calcCorrections, so that the cameras saved here carry the computed correction.
  correction.getCorrected(corrected1, corrected2);
  Orvo::saveJsonFile(ctx.outDir / "corrected-first.json", *corrected1->getContainer());
  Orvo::saveJsonFile(ctx.outDir / "corrected-second.json", *corrected2->getContainer());
}

}  // namespace

void demoStereo(DemoContext& ctx) {
  // Stream formatting persists between calls, and demoDetection leaves fixed notation set on its
  // stream. Resetting it here lets very small errors print in scientific form and not as 0.000.
  ctx.out << std::defaultfloat << std::setprecision(3);
  demoStereoPair(ctx);
  demoPairCorrection(ctx);
  ctx.out << "[stereo] calibrated and corrected cameras written to " << ctx.outDir.string() << "\n";
}

}  // namespace mirvane_host
