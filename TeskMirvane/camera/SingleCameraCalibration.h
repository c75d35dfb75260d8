#pragma once
// Pinhole camera with OpenCV's five-coefficient radial/tangential distortion:
// K = [fx 0 cx; 0 fy cy; 0 0 1] (CV_64F), D = (k1, k2, p1, p2, k3) as a 5x1 CV_64F column.
// Projection, undistortion and pose are OpenCV's. Two protected hooks sit between the measured
// image and the pinhole model (pass-through here; subclasses put a correction there).
//
// Parameter vector (15, index map 0..14 after every constructor):
//   fx, fy, cx, cy, k1, k2, p1, p2, k3, t0, t1, t2, r0, r1, r2   (r = Rodrigues vector of R)
// Stored as calibration container version 0 and as binary record type 0.

#include <opencv2/core.hpp>
#include <vector>

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class SingleCameraCalibration : public CameraSensor {
  MIRVANE_DECLARE_CLASS(SingleCameraCalibration)

 public:
  struct BasicRepresentationType {
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0;
    double t0 = 0, t1 = 0, t2 = 0;
    double r0 = 0, r1 = 0, r2 = 0;
    static constexpr int kSize = 15;
    friend bool operator==(const BasicRepresentationType&, const BasicRepresentationType&) = default;
  };

  // Blank model (K and D empty) for subclasses to fill; cannot project before
  // initFromParamsVector.
  SingleCameraCalibration();
  explicit SingleCameraCalibration(const BasicRepresentationType& b);
  // Deep copies; empty distortion / rotation / translation become zeros / identity / zeros.
  // A rotation with one row or column is a rotation vector (converted with Rodrigues).
  SingleCameraCalibration(cv::InputArray cameraMatrix, cv::InputArray distortion, cv::InputArray rotation,
                          cv::InputArray translation);
  // Reads a stored calibration of version 0 (with its "calib_00" child or the older layout with
  // the matrices directly in the outer container). Channel id -1.
  explicit SingleCameraCalibration(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c);
  // Deep copies of src's extrinsics, K, D and channel id; the index map is reset to 0..14.
  explicit SingleCameraCalibration(Tesk_1_1::SmartPtr<const SingleCameraCalibration> src);
  SingleCameraCalibration(const SingleCameraCalibration&) = default;
  // Moves share K and D with the source as copies do.
  SingleCameraCalibration(SingleCameraCalibration&& other) noexcept;
  SingleCameraCalibration& operator=(const SingleCameraCalibration&) = default;
  SingleCameraCalibration& operator=(SingleCameraCalibration&& other) noexcept;
  ~SingleCameraCalibration() override;

  static void initStatics() {}
  static void clearStatics() {}

  // The 15 values. Raises cv::Exception (StsAssert) when R is not a 3x3, t not three or D not
  // five CV_64F values.
  BasicRepresentationType getBasicRepresentation() const;

  // CameraSensor.
  // -1 and nothing changed for fewer than 15 values; values after the 15th are ignored.
  int initFromParamsVector(const std::vector<double>& params) override;
  std::vector<double> getParamsVector(std::vector<int>& indexMap) const override;
  Tesk_1_1::SmartPtr<CameraSensor> duplicate() const override;
  // Output: a point list or matrix of CV_32F or CV_64F (an untyped one gets CV_64F); an empty
  // input clears the output.
  void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                     bool ignoreDepth) const override;
  // objectPoints is not read. An empty input leaves the output untouched.
  void undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                       cv::InputArray objectPoints) const override;
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> getContainer() const override;
  // Entries 9..14 -1 (fix) or their own indices.
  void fixExtrinsicParameters(bool fix) override;
  // Entries 4..8 likewise.
  void fixDistortion(bool fix) override;
  // Entry 1 becomes 0 (fy coupled to fx) or 1.
  void fixSameFocalLength(bool same) override;
  // With fix, entries 0 and 1 become -1; releasing changes nothing.
  void fixFocalLength(bool fix) override;
  // Storage element 4i + j = K(i, j) of an identity 4x4; distortion = D's five values.
  void getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix, std::vector<double>& distortion) const override;
  bool getBestFitCVModel(cv::Mat& cameraMatrix, cv::Mat& distortion) const override;
  // Appends the 130-byte record: header of type 0, then the 15 values as f64.
  void toBinary(std::vector<char>& out) const override;
  bool solvePnP(cv::InputArray objectPoints, cv::InputArray imagePoints, cv::Mat& rvec, cv::Mat& tvec,
                bool useExtrinsicGuess, int flags) const override;

  // Own virtual operations.
  // Stereo calibration with `other` through cv::stereoCalibrate, on each camera's image points
  // after its correction hook. imagePoints1 / imagePoints2: one list of 2-D points (float or
  // double; a point list or a matrix) per view; views of imagePoints2 beyond those of
  // imagePoints1 are not read. R, T map this camera's frame into the other's; E, F are OpenCV's.
  // Refines K and D of both cameras in place unless flags fix them; the extrinsics stay. Returns
  // the RMS reprojection error (px). A null other, image points of another kind or flags that
  // select more than five distortion coefficients raise cv::Exception (StsAssert); fewer views in
  // imagePoints2 raise std::out_of_range ("invalid vector subscript"); OpenCV's own errors pass
  // through. On any error both cameras stay as they were.
  virtual double stereoCalibrate(cv::InputArray objectPoints, cv::InputArray imagePoints1, cv::InputArray imagePoints2,
                                 Tesk_1_1::SmartPtr<SingleCameraCalibration> other, cv::Size imageSize,
                                 cv::OutputArray R, cv::OutputArray T, cv::OutputArray E, cv::OutputArray F,
                                 cv::TermCriteria criteria, int flags);
  virtual Tesk_1_1::SmartPtr<SingleCameraCalibration> clone() const;

  // cv::stereoRectify of this camera's and other's K and D (R, T from this camera's frame to the
  // other's, as stereoCalibrate gives them); a correction table plays no part. A null other
  // raises cv::Exception (StsAssert).
  void stereoRectify(const Tesk_1_1::SmartPtr<const SingleCameraCalibration>& other, cv::Size imageSize,
                     cv::InputArray R, cv::InputArray T, cv::OutputArray R1, cv::OutputArray R2, cv::OutputArray P1,
                     cv::OutputArray P2, cv::OutputArray Q, int flags, double alpha, cv::Size newImageSize,
                     cv::Rect* validRoi1, cv::Rect* validRoi2) const;
  // The extrinsics half-way between this camera and other: t = the mean of the translations,
  // in this camera's shape (row or column, a column when empty); R = the rotation half-way along
  // the shorter arc (quaternion slerp at 1/2), 3x3 CV_64F.
  void getInterpolatedRT(cv::Mat& R, cv::Mat& t, SingleCameraCalibration& other) const;

  using CameraSensor::projectPoint;
  // One point through the pinhole model.
  cv::Point2f projectPoint(const cv::Point3f& p, bool applyExtrinsics) const;

  // Variants of the base geometry without a depth pass.
  using CameraSensor::rayReconstruction;
  void rayReconstruction(cv::InputArray imagePoints, cv::OutputArray rays, bool normalize) const;
  void getPlaneIntersetionPts(cv::InputArray imagePoints, Tesk_1_1::Vec3d<double> planePoint,
                              Tesk_1_1::Vec3d<double> planeNormal, cv::OutputArray points) const;
  using CameraSensor::stereoIntersect;
  int stereoIntersect(Tesk_1_1::SmartPtr<const SingleCameraCalibration> other, const std::vector<cv::Vec2f>& points1,
                      const std::vector<cv::Vec2f>& points2, std::vector<Tesk_1_1::Vec3d<double>>& points3d,
                      std::vector<cv::Vec2f>* residuals) const;

  // A model from the 15 f64 values of a type-0 payload in [it, end); it moves past them. Null,
  // with it unchanged, when fewer than 120 bytes remain.
  static Tesk_1_1::SmartPtr<const SingleCameraCalibration> fromBinary(std::vector<char>::const_iterator& it,
                                                                      std::vector<char>::const_iterator end);

 protected:
  void updateInternalData() override {}
  void initParameterFixations();
  // Measured image points to pinhole image points, and back. Pass-through here; an empty input
  // leaves the output untouched. distortToBaseModel may be given the same array as in and out.
  virtual void undistortToBaseModel(cv::InputArray in, cv::OutputArray out) const;
  virtual void distortToBaseModel(cv::InputArray in, cv::OutputArray out) const;
  void undistortPointsInternal(cv::InputArray src, cv::OutputArray dst, cv::InputArray R, cv::InputArray P) const;
  void setFromBasicRepresentation(const BasicRepresentationType& b);

  cv::Mat K_;
  cv::Mat D_;
};

}  // namespace Orvo
