/*
 * Finds a turn about the y axis, opposite in two calibrated cameras, that makes triangulated
 * target points lie in planes and reproject closely. Cameras and measurements are set first, in
 * either order; calcCorrections then groups the points by target in a FitFunctor and lets Eigen's
 * solver call it with trial vectors. For each trial the functor turns fresh clones, intersects the
 * rays, fits one plane per target and writes one residual per point. The solver sees eleven
 * variables, the results use a block of 19 entries, and two converters link them. Results are
 * stored only at the end.
 */
#include "TeskMirvane/camera/DistanceDependentRadialCorrection.h"

#include <algorithm>
#include <cmath>
#include <unsupported/Eigen/NonLinearOptimization>
#include <unsupported/Eigen/NumericalDiff>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/PlaneFit.h"

namespace Orvo {

namespace {

using Correction = DistanceDependentRadialCorrection;
using Tesk_1_1::SmartPtr;

// Block entries that the fit's variables cover, in variable order; x8 and x10 carry ten times
// their entry.
constexpr std::array<int, Correction::kNumVariables> kVariableEntry{0, 3, 4, 7, 8, 11, 12, 15, 16, 17, 18};
// Variable 9 is the angle, entry 17, unscaled and so in radians; both converters must share this
// test.
constexpr bool isScaled(int variable) { return variable == 8 || variable == 10; }

// Forward differences with this step factor; Eigen's default parameters otherwise.
constexpr double kDifferenceEpsilon = 5e-05;

// Rotation about (0, 1, 0), written out so that the unit entry stays exact.
cv::Mat rotationAboutY(double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return (cv::Mat_<double>(3, 3) << c, 0, s, 0, 1, 0, -s, 0, c);
}

// Multiplying from the right turns the world before the old pose applies, so with t kept the
// camera centre moves too: R = I, t = (0, 0, 1000) and 0.1 rad take it from (0, 0, -1000) to about
// (99.8, 0, -995).
SmartPtr<SingleCameraCalibration> turned(const SingleCameraCalibration& camera, double angle) {
  SmartPtr<SingleCameraCalibration> copy = camera.clone();
  cv::Mat R, t;
  camera.getExtrinsicParameters(R, t);
  copy->setExtrinsicParameters(R * rotationAboutY(angle), t);
  return copy;
}

double rmsOf(const Eigen::VectorXd& residuals) {
  return std::sqrt(residuals.squaredNorm() / static_cast<double>(residuals.size()));
}

}  // namespace

// ---- fit functor ---------------------------------------------------------------------------

Correction::FitFunctor::FitFunctor(SmartPtr<const SingleCameraCalibration> first,
                                   SmartPtr<const SingleCameraCalibration> second,
                                   const std::vector<Measurement>& measurements)
    : first_(std::move(first)), second_(std::move(second)), values_(static_cast<int>(measurements.size())) {
  if (!first_ || !second_) ORVO_THROW(L"Correction without both cameras");
  for (const Measurement& m : measurements) {
    PointPairs& target = targets_[m.targetId];
    target.first.emplace_back(static_cast<float>(m.x1), static_cast<float>(m.y1));
    target.second.emplace_back(static_cast<float>(m.x2), static_cast<float>(m.y2));
  }
}

int Correction::FitFunctor::operator()(const Eigen::VectorXd& x, Eigen::VectorXd& residuals) const {
  SmartPtr<SingleCameraCalibration> c1, c2;
  correctedCameras(*first_, *second_, blockFromVariables(x)[kAngleEntry], c1, c2);
  const SmartPtr<const SingleCameraCalibration> other(c2);
  residuals.resize(values_);
  int next = 0;
  std::vector<Tesk_1_1::Vec3d<double>> points;
  std::vector<cv::Vec2f> reprojection;
  for (const auto& [id, pairs] : targets_) {
    c1->stereoIntersect(other, pairs.first, pairs.second, points, &reprojection);
    const ScanPtListIterator iterator(points, 0, 0, 0, 1);
    ExtractPlaneParam plane;
    plane.setPtIterator(&iterator);
    plane.calcPlaneParam(1);  // a failed fit leaves a zero normal, caught below
    cv::Vec3d n(plane.normal().x, plane.normal().y, plane.normal().z);
    const cv::Vec3d q(plane.point().x, plane.point().y, plane.point().z);
    const double s = n.dot(n);
    // s * 1e16 rounds to 0 only below 5e-17, a normal shorter than about 7e-9, which is treated as
    // zero. The test against 0.001 comes first to keep the product within the range of llround.
    if (s < 0.001 && std::llround(s * 1e16) == 0)
      n = cv::Vec3d(1, 0, 0);
    else
      n /= std::sqrt(s);
    double d = n.dot(q);
    if (d < 0) {
      n = -n;
      d = -d;
    }
    // Flatness counts less for far planes: 2 units off a plane at d = 1000 add 2e-6, at d = 0.5
    // the full 2. The reprojection error in pixels is not scaled.
    const double scale = std::max(d * d, 1.0);
    for (size_t k = 0; k < points.size(); ++k) {
      const cv::Vec3d X(points[k].x, points[k].y, points[k].z);
      residuals[next++] = std::abs(n.dot(X) - d) / scale + std::hypot(double(reprojection[k][0]), reprojection[k][1]);
    }
  }
  return 0;
}

// ---- block and variables -------------------------------------------------------------------

Correction::Block Correction::startBlock() {
  Block block;
  block.fill(1.0);
  block[16] = block[17] = block[18] = 0.0;
  return block;
}

Eigen::VectorXd Correction::variablesFromBlock(const Block& block) {
  Eigen::VectorXd x(kNumVariables);
  for (int v = 0; v < kNumVariables; ++v)
    x[v] = isScaled(v) ? 10.0 * block[kVariableEntry[v]] : block[kVariableEntry[v]];
  return x;
}

Correction::Block Correction::blockFromVariables(const Eigen::VectorXd& x) {
  Block block;
  block.fill(1.0);
  for (int v = 0; v < kNumVariables; ++v) block[kVariableEntry[v]] = isScaled(v) ? 0.1 * x[v] : x[v];
  return block;
}

// Opposite angles change the rotation between the cameras by twice the angle: 0.01 rad here is
// 0.02 rad between them.
void Correction::correctedCameras(const SingleCameraCalibration& first, const SingleCameraCalibration& second,
                                  double angle, SmartPtr<SingleCameraCalibration>& correctedFirst,
                                  SmartPtr<SingleCameraCalibration>& correctedSecond) {
  correctedFirst = turned(first, angle);
  correctedSecond = turned(second, -angle);
}

// ---- the tool ------------------------------------------------------------------------------

DistanceDependentRadialCorrection::DistanceDependentRadialCorrection() : block_(startBlock()) {}

DistanceDependentRadialCorrection::~DistanceDependentRadialCorrection() = default;

void DistanceDependentRadialCorrection::setCameras(SmartPtr<const SingleCameraCalibration> first,
                                                   SmartPtr<const SingleCameraCalibration> second) {
  first_ = std::move(first);
  second_ = std::move(second);
}

void DistanceDependentRadialCorrection::setMeasurements(int targetId, const std::vector<cv::Vec2f>& points1,
                                                        const std::vector<cv::Vec2f>& points2) {
  if (points1.size() != points2.size()) ORVO_THROW(L"Point lists of different lengths");
  measurements_.reserve(measurements_.size() + points1.size());
  for (size_t i = 0; i < points1.size(); ++i)
    measurements_.push_back({points1[i][0], points1[i][1], points2[i][0], points2[i][1], targetId});
}

std::vector<double> DistanceDependentRadialCorrection::calcCorrections(double* rmsBefore, double* rmsAfter) {
  if (!first_ || !second_) ORVO_THROW(L"No cameras set");
  if (measurements_.empty()) ORVO_THROW(L"No measurements");
  const FitFunctor functor(first_, second_, measurements_);
  // Each run begins at the start block, not at block_, so repeated runs do not build on one
  // another. At angle 0 the first call measures the cameras as given.
  Eigen::VectorXd x = variablesFromBlock(startBlock());
  Eigen::VectorXd residuals;
  functor(x, residuals);
  const double before = rmsOf(residuals);

  // The step is sqrt(5e-05) = 0.00707 times |x|, or 0.00707 itself when x is 0; at an angle of
  // 0.01 it is 7.07e-5. Columns of variables that the cameras ignore come out zero.
  Eigen::NumericalDiff<FitFunctor, Eigen::Forward> differences(functor, kDifferenceEpsilon);
  Eigen::LevenbergMarquardt<Eigen::NumericalDiff<FitFunctor, Eigen::Forward>> lm(differences);
  // Fewer residuals than variables: the fit does not start and x keeps its start values.
  Eigen::LevenbergMarquardtSpace::Status status = lm.minimizeInit(x);
  if (status != Eigen::LevenbergMarquardtSpace::ImproperInputParameters) {
    do {
      status = lm.minimizeOneStep(x);
    } while (status == Eigen::LevenbergMarquardtSpace::Running);
  }
  // residuals still holds the start values, as the solver works on a vector of its own, so it is
  // evaluated again at the final x.
  functor(x, residuals);
  const double after = rmsOf(residuals);

  const Block block = blockFromVariables(x);
  SmartPtr<SingleCameraCalibration> c1, c2;
  correctedCameras(*first_, *second_, block[kAngleEntry], c1, c2);
  block_ = block;
  correctedFirst_ = c1;
  correctedSecond_ = c2;
  if (rmsBefore) *rmsBefore = before;
  if (rmsAfter) *rmsAfter = after;
  return {block[0], block[3], block[4], block[8], block[11], block[12], block[kAngleEntry], 1.0};
}

void DistanceDependentRadialCorrection::getCorrected(SmartPtr<SingleCameraCalibration>& first,
                                                     SmartPtr<SingleCameraCalibration>& second) const {
  // These are the held pointers, not clones; a later run puts new clones in their place and leaves
  // these as they are.
  first = correctedFirst_;
  second = correctedSecond_;
}

}  // namespace Orvo
