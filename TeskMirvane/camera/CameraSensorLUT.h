#pragma once
// Depth-dependent camera whose undistortion is a look-up table: the normalised undistorted
// coordinates of every integer pixel of a 1280 x 1024 image, computed at the reference
// parameters (no depth scaling) and interpolated bilinearly in single precision. Projection,
// parameters, index map, fixing and persistence are CameraSensorDepthDependent's; the model is
// read from calibration container version 5 and stores itself as version 2 / binary type 2
// (without the table), so it reloads as a CameraSensorDepthDependent.
//
// Table: lookupWidth (1280) rows x lookupHeight (1024) columns of CV_32FC2; element (x, y) is
// pixel (column x, row y). Rebuilt by every constructor and by initFromParamsVector; changes of
// the extrinsics or the index map leave it. With a non-zero depth constant projection and
// undistortion are inverse to each other at the reference depth only.

#include "TeskMirvane/camera/CameraSensorDepthDependent.h"

namespace Orvo {

class CameraSensorLUT : public CameraSensorDepthDependent {
  MIRVANE_DECLARE_CLASS(CameraSensorLUT)

 public:
  CameraSensorLUT(cv::InputArray cameraMatrix, cv::InputArray distortion, cv::InputArray rotation,
                  cv::InputArray translation);
  explicit CameraSensorLUT(Tesk_1_1::SmartPtr<const CameraSensorLUT> source);
  explicit CameraSensorLUT(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> container);
  // Has no camera matrix to build its table from: raises cv::Exception (StsAssert,
  // "CV_IS_MAT(&_ccameraMatrix)").
  CameraSensorLUT();
  // Copies and moves share the table (and the matrices) with the source.
  CameraSensorLUT(const CameraSensorLUT&) = default;
  CameraSensorLUT(CameraSensorLUT&& other) noexcept;
  CameraSensorLUT& operator=(const CameraSensorLUT&) = default;
  CameraSensorLUT& operator=(CameraSensorLUT&& other) noexcept;
  ~CameraSensorLUT() override;

  static void initStatics() {}
  static void clearStatics() {}

  static constexpr int kLookupWidth = 1280;
  static constexpr int kLookupHeight = 1024;

  // The base's, then the table is rebuilt; -1 keeps parameters and table.
  int initFromParamsVector(const std::vector<double>& params) override;
  Tesk_1_1::SmartPtr<CameraSensor> duplicate() const override;
  // Table lookup; objectPoints is not read. Points in [0, 1280) x [0, 1024) (after rounding to
  // single precision) are interpolated from the table; others take the iterative undistortion
  // at the reference parameters (NaN stays NaN). Input and output as the base's undistortPoints;
  // refused input raises cv::Exception (StsAssert) with the output untouched.
  void undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                       cv::InputArray objectPoints) const override;

 private:
  void generateLookupUndistort();
  // Iterative undistortion at the reference K and D, one TBB loop.
  void calcUndistort(cv::InputArray src, cv::OutputArray dst) const;

  cv::Mat lookupTable;
  int lookupWidth = kLookupWidth;
  int lookupHeight = kLookupHeight;
};

}  // namespace Orvo
