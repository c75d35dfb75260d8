#pragma once
// Fisheye camera in the equidistant form: the distortion acts on the angle theta between a ray
// and the optical axis, theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8),
// and a camera-frame point (a, b, 1) maps to (fx s a + cx, fy s b + cy) with s = theta_d / r
// (1 for r <= 1e-8). K (3x3) and D = (k1, k2, k3, k4) (4x1) of CV_64F; R a 3x3 rotation, t a 3x1
// column. Undistortion inverts theta_d by ten fixed-point steps.
//
// The parameter vector (14 values, kept in the base and rebuilt from the matrices after every
// change of the extrinsics) is
//   fx, fy, cx, cy, k1, k2, k3, k4, t0, t1, t2, r0, r1, r2   (r = Rodrigues vector of R)
// Projection reads the matrices, undistortion the vector. Stored as calibration container
// version 3; the model has no binary record.

#include <opencv2/core.hpp>
#include <vector>

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class CameraSensorFisheyeCV : public CameraSensor {
  MIRVANE_DECLARE_CLASS(CameraSensorFisheyeCV)

 public:
  struct BasicRepresentationType {
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    double t0 = 0, t1 = 0, t2 = 0;
    double r0 = 0, r1 = 0, r2 = 0;
    static constexpr int kSize = 14;
    friend bool operator==(const BasicRepresentationType&, const BasicRepresentationType&) = default;
  };

  // 14 zero parameters (K = diag(0, 0, 1)), index map with fy coupled to fx.
  CameraSensorFisheyeCV();
  // K: a 3x3 matrix; D: empty (zeros) or a 4x1 column; rotation: empty (none), a rotation vector
  // of 3 values (row or column) or a 3x3 matrix; translation: empty (zeros) or a 3x1 column.
  // Other shapes raise cv::Exception (StsAssert). Index map 0..13.
  CameraSensorFisheyeCV(cv::InputArray cameraMatrix, cv::InputArray distortion, cv::InputArray rotation,
                        cv::InputArray translation);
  // Reads a stored calibration of version 3. Throws InternalErrorException for a null container
  // or one without a "calib_%02d" child of class CameraSensorFisheyeCont; an empty or misshapen
  // stored matrix raises cv::Exception (StsAssert). Channel id -1, index map 0..13.
  explicit CameraSensorFisheyeCV(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c);
  CameraSensorFisheyeCV(const CameraSensorFisheyeCV&) = default;
  // Moves share K and D with the source as copies do.
  CameraSensorFisheyeCV(CameraSensorFisheyeCV&& other) noexcept;
  CameraSensorFisheyeCV& operator=(const CameraSensorFisheyeCV&) = default;
  CameraSensorFisheyeCV& operator=(CameraSensorFisheyeCV&& other) noexcept;
  ~CameraSensorFisheyeCV() override;

  static void initStatics() {}
  static void clearStatics() {}

  // CameraSensor.
  // -1 and nothing changed unless exactly 14 values.
  int initFromParamsVector(const std::vector<double>& params) override;
  // The stored vector (not recomputed from the matrices).
  std::vector<double> getParamsVector(std::vector<int>& indexMap) const override;
  // Same parameters, channel id and index map.
  Tesk_1_1::SmartPtr<CameraSensor> duplicate() const override;
  // Input: continuous 3-D points of CV_32F or CV_64F (else cv::Exception, StsAssert, and the
  // output is left alone). Output: n points in the input's precision, or in the output's own
  // when its type is fixed (CV_32FC2 / CV_64FC2). An empty input clears the output. Points with
  // z <= 0 are not rejected.
  void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                     bool ignoreDepth) const override;
  // Input: CV_32FC2 or CV_64FC2 points (else cv::Exception, StsAssert). Output in the input's
  // type, or converted into an output of the other fixed point type (an output of any other fixed
  // type raises). objectPoints is not read.
  void undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                       cv::InputArray objectPoints) const override;
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> getContainer() const override;
  // Entries 8..13 -1 (fix) or their own indices.
  void fixExtrinsicParameters(bool fix) override;
  // Entries 4..7 likewise.
  void fixDistortion(bool fix) override;
  // Entry 1 becomes 0 (fy coupled to fx) or 1.
  void fixSameFocalLength(bool same) override;
  // With fix, entries 0 and 1 become -1; releasing changes nothing.
  void fixFocalLength(bool fix) override;
  // Storage element 4i + j = K(i, j) of an identity 4x4; distortion = D's four values.
  void getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix, std::vector<double>& distortion) const override;
  // No plain pinhole equivalent: false, arguments untouched.
  bool getBestFitCVModel(cv::Mat& cameraMatrix, cv::Mat& distortion) const override;
  // No binary record: appends nothing.
  void toBinary(std::vector<char>& out) const override;

  // false, b unchanged, unless p holds exactly 14 values.
  static bool paramsToBasic(const std::vector<double>& p, BasicRepresentationType& b);
  static bool basicToParams(const BasicRepresentationType& b, std::vector<double>& p);

 protected:
  // Rebuilds the stored vector from K, D, R and t; raises cv::Exception (StsAssert), the vector
  // unchanged, when K is not 3x3, D not a 4x1 column or t not a 3x1 column (also when empty; an
  // empty R reads as none).
  void updateParameterRepresentation();
  void updateInternalData() override { updateParameterRepresentation(); }
  // rvec: a 3x3 rotation or a rotation vector; tvec: three values.
  void projectPointsInternal(cv::InputArray objectPoints, cv::Mat rvec, cv::Mat tvec,
                             cv::OutputArray imagePoints) const;
  // CV_32FC2 / CV_64FC2 points in, the same type out.
  void undistortPointsInternal(cv::InputArray distorted, cv::OutputArray undistorted) const;

  cv::Mat K_;
  cv::Mat D_;
};

}  // namespace Orvo
