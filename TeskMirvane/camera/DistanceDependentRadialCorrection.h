#pragma once
// Correction of a calibrated pair of pinhole cameras from planar targets seen by both: the
// targets' points are triangulated, and a Levenberg-Marquardt fit (Eigen's, over forward
// differences) looks for the correction that makes every target flat and reproject well.
//
// Of the 19 correction values only b17 acts: it turns the first camera by R1 * Ry(b17) and the
// second by R2 * Ry(-b17) (Ry = rotation about (0, 1, 0), angle in radians); the other fitted
// values keep their start values. Limits of the fit:
// - the first forward difference from b17 = 0 steps to +sqrt(5e-05) = +7.07 mrad, and on exact
//   data every residual is V-shaped at the true angle, so a true angle between 0 and about
//   +3.5 mrad (half that step) is not found: b17 stays 0 (small negative angles are found);
// - fewer than 11 measurements (the number of fitted values) do not start the fit.
//
// Not persistent and not registered. One object serves one thread at a time; the given cameras
// are only read.

#include <Eigen/Core>
#include <array>
#include <map>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace Orvo {

class DistanceDependentRadialCorrection : public Tesk_1_1::BaseNode {
 public:
  // One target point seen by both cameras: pixels in the first (x1, y1) and second (x2, y2).
  struct Measurement {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int targetId = 0;
  };

  static constexpr int kBlockSize = 19;
  static constexpr int kNumVariables = 11;
  // b17: the rotation angle (radians).
  static constexpr int kAngleEntry = 17;
  using Block = std::array<double, kBlockSize>;

  // The fit's residuals, in the form Eigen's NumericalDiff expects: one residual per
  // measurement, targets in ascending id, points of a target in the order given.
  class FitFunctor {
   public:
    using Scalar = double;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;

    // Null cameras raise Orvo::InternalErrorException. Pixels are kept in single precision.
    FitFunctor(Tesk_1_1::SmartPtr<const SingleCameraCalibration> first,
               Tesk_1_1::SmartPtr<const SingleCameraCalibration> second, const std::vector<Measurement>& measurements);

    // residuals (resized to values()) for the 11 variables x: per point of a target,
    // |n . X - d| / max(d^2, 1) + |reprojection error in the first camera|, with X the
    // triangulated point and (n, d) the plane fitted to the target's points. Returns 0.
    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& residuals) const;
    int inputs() const { return kNumVariables; }
    int values() const { return values_; }

   private:
    using PointPairs = std::pair<std::vector<cv::Vec2f>, std::vector<cv::Vec2f>>;
    Tesk_1_1::SmartPtr<const SingleCameraCalibration> first_;
    Tesk_1_1::SmartPtr<const SingleCameraCalibration> second_;
    std::map<int, PointPairs> targets_;
    int values_ = 0;
  };

  // Start block: b0..b15 = 1, b16..b18 = 0.
  static Block startBlock();
  // The 11 variables of a block (x8 = 10 b16, x10 = 10 b18) and back (uncovered entries 1).
  static Eigen::VectorXd variablesFromBlock(const Block& block);
  static Block blockFromVariables(const Eigen::VectorXd& x);
  // Clones of the cameras turned by Ry(angle) and Ry(-angle) from the right; translations,
  // camera matrices and distortion stay.
  static void correctedCameras(const SingleCameraCalibration& first, const SingleCameraCalibration& second,
                               double angle, Tesk_1_1::SmartPtr<SingleCameraCalibration>& correctedFirst,
                               Tesk_1_1::SmartPtr<SingleCameraCalibration>& correctedSecond);

  DistanceDependentRadialCorrection();
  DistanceDependentRadialCorrection(const DistanceDependentRadialCorrection&) = default;
  DistanceDependentRadialCorrection& operator=(const DistanceDependentRadialCorrection&) = default;
  ~DistanceDependentRadialCorrection() override;

  // Replaces the two cameras.
  void setCameras(Tesk_1_1::SmartPtr<const SingleCameraCalibration> first,
                  Tesk_1_1::SmartPtr<const SingleCameraCalibration> second);
  // Appends one measurement per point pair (points1[i] with points2[i]) of the target. Calls
  // with one id add to one target. Lists of different lengths raise Orvo::InternalErrorException
  // and add nothing.
  void setMeasurements(int targetId, const std::vector<cv::Vec2f>& points1, const std::vector<cv::Vec2f>& points2);
  const std::vector<Measurement>& measurements() const { return measurements_; }

  // Runs the fit and keeps its block and corrected cameras. Returns (b0, b3, b4, b8, b11, b12,
  // b17, 1); rmsBefore / rmsAfter (may be null) get the RMS of the residuals at the start and at
  // the end. Without cameras or without any measurement it raises Orvo::InternalErrorException
  // and changes nothing.
  std::vector<double> calcCorrections(double* rmsBefore, double* rmsAfter);
  // The corrected cameras of the last calcCorrections; null before the first.
  void getCorrected(Tesk_1_1::SmartPtr<SingleCameraCalibration>& first,
                    Tesk_1_1::SmartPtr<SingleCameraCalibration>& second) const;

 private:
  Tesk_1_1::SmartPtr<const SingleCameraCalibration> first_;
  Tesk_1_1::SmartPtr<const SingleCameraCalibration> second_;
  Tesk_1_1::SmartPtr<SingleCameraCalibration> correctedFirst_;
  Tesk_1_1::SmartPtr<SingleCameraCalibration> correctedSecond_;
  std::vector<Measurement> measurements_;
  Block block_;
};

}  // namespace Orvo
