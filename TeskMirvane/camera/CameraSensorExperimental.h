#pragma once
// Variant of the depth-dependent camera kept for trials. Parameters, index map, fixing, the
// standard projection (with the stored exponents) and persistence are CameraSensorDepthDependent's,
// so a stored model reloads as CameraSensorDepthDependent. Differences:
// - undistortion works at the reference parameters only (object points are not read), serially
//   on the calling thread;
// - an added projection takes the pose as arguments and scales k1, k2, k3 by b^3, b^5, b^7.

#include "TeskMirvane/camera/CameraSensorDepthDependent.h"

namespace Orvo {

class CameraSensorExperimental : public CameraSensorDepthDependent {
  MIRVANE_DECLARE_CLASS(CameraSensorExperimental)

 public:
  CameraSensorExperimental(cv::InputArray cameraMatrix, cv::InputArray distortion, cv::InputArray rotation,
                           cv::InputArray translation);
  explicit CameraSensorExperimental(Tesk_1_1::SmartPtr<const CameraSensorExperimental> source);
  explicit CameraSensorExperimental(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> container);
  CameraSensorExperimental();
  CameraSensorExperimental(const CameraSensorExperimental&) = default;
  CameraSensorExperimental(CameraSensorExperimental&&) noexcept = default;
  CameraSensorExperimental& operator=(const CameraSensorExperimental&) = default;
  CameraSensorExperimental& operator=(CameraSensorExperimental&&) noexcept = default;
  ~CameraSensorExperimental() override;

  static void initStatics() {}
  static void clearStatics() {}

  Tesk_1_1::SmartPtr<CameraSensor> duplicate() const override;

  // Undistortion at the reference K and D (objectPoints not read); checks as the base's.
  void undistortPointsDistDependInternal(const cv::Mat& src, const cv::Mat& objectPoints, cv::Mat& dst,
                                         const cv::Mat& cameraMatrix, const cv::Mat& distortion) const override;
  // Pixels of objectPoints (N CV_32F / CV_64F 3-D points) moved by the given pose, R * p + t:
  // rotation a 3x3 matrix or a rotation vector of three values, translation three values. fx, fy
  // scale with b^eF; k1, k2, k3 with b^3, b^5, b^7 (d0, c, eF from the parameter vector). Output
  // as in projectPoints; the flag is not read. Refused input raises cv::Exception (StsAssert)
  // with the output untouched.
  virtual void projectPointsInternal(cv::InputArray objectPoints, cv::Mat rotation, cv::Mat translation,
                                     cv::OutputArray imagePoints, bool flag) const;

 protected:
  using CameraSensorDepthDependent::projectPointsInternal;
};

}  // namespace Orvo
