#pragma once
// Rigid transform of the calibration model and the seven-value pose helpers.

#include <array>
#include <opencv2/core.hpp>
#include <opencv2/core/affine.hpp>
#include <vector>

#include "TeskBase/SmartPtr.h"
#include "TeskBase/Types.h"

namespace Orvo {

class CameraSensor;

// A transform p -> R·p + t held as a 4x4 matrix of doubles (row-major, element (r, c) at 4r + c,
// last row 0 0 0 1). A·B applies B first. Default: the identity. A plain value.
class Trafo {
 public:
  Trafo() = default;
  Trafo(const cv::Affine3d& affine);  // NOLINT: a copy of the sixteen values
  // The same matrix from column-major storage (element (r, c) at 4c + r).
  Trafo(const Tesk_1_1::Mat4d<double>& m);  // NOLINT
  // Six-value form: rotation vector (Rodrigues) then translation; the first six values are read.
  // Fewer than six throw InternalErrorException.
  explicit Trafo(const std::vector<double>& v);
  // Rotation as a 3x3 matrix or a rotation vector (one row or one column), translation as a
  // single-channel vector of three elements (any depth). A 4x4 rotation argument is taken whole
  // and a 3x4 one gives rotation and translation. The rotation must be CV_64F; violations raise
  // cv::Exception (StsAssert).
  Trafo(const cv::Mat& rotation, const cv::Mat& translation);
  // The camera's extrinsics (world to camera), without inversion.
  explicit Trafo(Tesk_1_1::SmartPtr<const CameraSensor> camera);
  // A CV_64F single-channel 4x4 (whole), 3x4 (rotation and translation), 3x3 (rotation) or
  // 1x3 / 3x1 (rotation vector) matrix; otherwise cv::Exception (StsAssert).
  explicit Trafo(cv::Mat m);

  const cv::Affine3d& getMat4() const { return affine_; }
  // Column-major copy: translation in elements 12 to 14.
  Tesk_1_1::Mat4d<double> getMat4dd() const;
  cv::Mat getRot() const;    // new 3x3 CV_64F
  cv::Mat getTrans() const;  // new 3x1 CV_64F
  // this·other: other applied first.
  Trafo mult(const Trafo& other) const;
  // inverse(this)·other: other expressed in this one's coordinate system.
  Trafo getRelTrafo(const Trafo& other) const;
  // Inverse of the whole 4x4 matrix (SVD); the zero matrix when it is singular.
  Trafo getInverse() const;
  cv::Affine3d getInverseAffine() const;
  // Rotation vector (3 values) then translation (3 values).
  std::vector<double> serialized() const;
  // True when the 4x4 determinant is negative (a reflection).
  bool queryMirrorMat() const;
  // Writes rotation and translation into the camera's extrinsics.
  void setToCalib(Tesk_1_1::SmartPtr<CameraSensor> camera) const;

 private:
  cv::Affine3d affine_ = cv::Affine3d::Identity();
};

}  // namespace Orvo

namespace Mirvane {

// Quaternion a, b, c, d (scalar first, any non-zero length) and translation to a matrix. The
// rotation R is written row by row into elements 0-2, 4-6, 8-10 (so, read column-major, the
// block holds Rᵀ), the translation into 12-14, 1 into 15. A zero quaternion throws
// Orvo::InternalErrorException.
Tesk_1_1::Mat4d<double> getPose(std::array<double, 7>& pose);
// The inverse of getPose with the same storage convention: all seven values from m.
void initPoseVariables(std::array<double, 7>& pose, const Tesk_1_1::Mat4d<double>& m);

}  // namespace Mirvane
