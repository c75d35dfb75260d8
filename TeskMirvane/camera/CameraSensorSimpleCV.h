#pragma once
// Pinhole camera with OpenCV's five-coefficient distortion (k1, k2, p1, p2, k3) whose projection
// and undistortion are computed here rather than by OpenCV: K = [fx 0 cx; 0 fy cy; 0 0 1] and
// D (5x1) of CV_64F, R a 3x3 rotation, t a 3x1 column.
//
// The parameter vector (15 values, kept in the base and rebuilt from the matrices after every
// change of the extrinsics) is
//   fx, fy, cx, cy, k1, k2, p1, p2, k3, t0, t1, t2, r0, r1, r2   (r = Rodrigues vector of R)
// and the index map couples fy to fx after every constructor (entry 1 = 0). Undistortion runs
// five fixed-point steps (one without distortion). Stored as calibration container version 4;
// its binary record is type 0 and reloads as SingleCameraCalibration.

#include <opencv2/core.hpp>
#include <vector>

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class CameraSensorSimpleCV : public CameraSensor {
  MIRVANE_DECLARE_CLASS(CameraSensorSimpleCV)

 public:
  struct BasicRepresentationType {
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0;
    double t0 = 0, t1 = 0, t2 = 0;
    double r0 = 0, r1 = 0, r2 = 0;
    static constexpr int kSize = 15;
    friend bool operator==(const BasicRepresentationType&, const BasicRepresentationType&) = default;
  };

  // 15 zero parameters: K = diag(0, 0, 1), D = 0, R = identity, t = 0.
  CameraSensorSimpleCV();
  // K: a 3x3 matrix; D: empty (zeros) or a 5x1 column; rotation: empty (none), a rotation vector
  // of 3 values (row or column) or a 3x3 matrix; translation: empty (zeros) or a 3x1 column.
  // Other shapes raise cv::Exception (StsAssert).
  CameraSensorSimpleCV(cv::InputArray cameraMatrix, cv::InputArray distortion, cv::InputArray rotation,
                       cv::InputArray translation);
  // Reads a stored calibration of version 4. Throws InternalErrorException for a null container
  // or one without a "calib_%02d" child of class SingleCalibrationContainer_00; an empty or
  // misshapen stored matrix raises cv::Exception (StsAssert). Channel id -1.
  explicit CameraSensorSimpleCV(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c);
  // src's parameters and index map, with fy coupled to fx again; channel id -1.
  explicit CameraSensorSimpleCV(Tesk_1_1::SmartPtr<const CameraSensorSimpleCV> src);
  CameraSensorSimpleCV(const CameraSensorSimpleCV&) = default;
  // Moves share K and D with the source as copies do.
  CameraSensorSimpleCV(CameraSensorSimpleCV&& other) noexcept;
  CameraSensorSimpleCV& operator=(const CameraSensorSimpleCV&) = default;
  CameraSensorSimpleCV& operator=(CameraSensorSimpleCV&& other) noexcept;
  ~CameraSensorSimpleCV() override;

  static void initStatics() {}
  static void clearStatics() {}

  // CameraSensor.
  // -1 and nothing changed unless exactly 15 values.
  int initFromParamsVector(const std::vector<double>& params) override;
  // The stored vector (not recomputed from the matrices).
  std::vector<double> getParamsVector(std::vector<int>& indexMap) const override;
  // Same parameters, channel id and index map.
  Tesk_1_1::SmartPtr<CameraSensor> duplicate() const override;
  // Input: continuous 3-D points of CV_32F or CV_64F (else cv::Exception, StsAssert, and the
  // output is left alone). Output: n points in the input's precision, or in the output's own
  // when its type is fixed (CV_32FC2 / CV_64FC2). An empty input clears the output.
  void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                     bool ignoreDepth) const override;
  // Input: continuous 2-D points of CV_32F or CV_64F (else cv::Exception, StsAssert). Output in
  // its own fixed type, else the input's. objectPoints is not read; an empty input leaves the
  // output untouched.
  void undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                       cv::InputArray objectPoints) const override;
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> getContainer() const override;
  // Entries 9..14 -1 (fix) or their own indices.
  void fixExtrinsicParameters(bool fix) override;
  // Entries 4..8 likewise (releasing also frees k3).
  void fixDistortion(bool fix) override;
  // Entry 1 becomes 0 (fy coupled to fx) or 1.
  void fixSameFocalLength(bool same) override;
  // With fix, entries 0 and 1 become -1; releasing changes nothing.
  void fixFocalLength(bool fix) override;
  // Storage element 4i + j = K(i, j) of an identity 4x4; distortion = D's five values.
  void getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix, std::vector<double>& distortion) const override;
  bool getBestFitCVModel(cv::Mat& cameraMatrix, cv::Mat& distortion) const override;
  // Appends a 130-byte type-0 record of the stored vector.
  void toBinary(std::vector<char>& out) const override;

  // Own virtual operation: entry 8 (k3) -1 (fix) or 8.
  virtual void fixK3(bool fix);

  BasicRepresentationType getBasicRepresentation() const;
  // false, b unchanged, unless p holds exactly 15 values.
  static bool paramsToBasic(const std::vector<double>& p, BasicRepresentationType& b);
  static bool basicToParams(const BasicRepresentationType& b, std::vector<double>& p);

  // A model from the 15 f64 values at it, within [it, end); it moves past them. Null, it
  // unchanged, when fewer than 120 bytes remain.
  static Tesk_1_1::SmartPtr<const CameraSensor> fromBinary(std::vector<char>::const_iterator& it,
                                                           std::vector<char>::const_iterator end);

 protected:
  // Rebuilds the stored vector from K, D, R and t; raises cv::Exception (StsAssert), the vector
  // unchanged, when K is not 3x3, D not a 5x1 column or t not a 3x1 column (also when empty; an
  // empty R reads as none).
  void updateParameterRepresentation();
  void updateInternalData() override { updateParameterRepresentation(); }
  void projectPointsInternal(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics) const;
  // The fixed-point undistortion of src (2-D points) into dst (created to match); distortion
  // may be empty (one step) or hold 4, 5 or 8 values (five steps).
  void undistortPointsDistDependInternal(const cv::Mat& src, const cv::Mat& objectPoints, cv::Mat& dst,
                                         const cv::Mat& cameraMatrix, const cv::Mat& distortion) const;
  void setIndexMapCoupled();

  cv::Mat K_;
  cv::Mat D_;
};

}  // namespace Orvo
