#pragma once
// Pattern projector treated as a camera: a pose (world to projector, R * p + t), one focal length
// f, a principal point (cx, cy), and one wavelength scale s per frame. A point at normalised
// coordinates (u, v) (p.x / p.z, p.y / p.z in the projector frame) lies at the distance
// r = |(u, v) - (cx, cy) / f| from the principal point and at the angle theta = atan(r); the
// projector bends it to theta' with sin(theta') = sin(theta) / s and maps it to
// (f * k * u, f * k * v), k = tan(theta') / r. The principal point enters only through r.
// At r = 0, k is its limit 1 / s; where sin(theta) / s > 1 the point has no image (NaN).
//
// Parameter vector (6 + number of frames; index map 0 .. 5 + n after construction):
//   r0, r1, r2 (Rodrigues vector of R), t0, t1, t2, the scales in ascending frame id.
// Only projection with a frame id is offered: no undistortion, no container, no binary record.
// The frame ids, principal point and focal length are fixed for the object's life.

#include <map>
#include <opencv2/core.hpp>
#include <vector>

#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class ProjectorQuasiCamera : public CameraSensor {
  MIRVANE_DECLARE_CLASS(ProjectorQuasiCamera)

 public:
  // Identity pose, channel id -1, every parameter free.
  ProjectorQuasiCamera(const std::map<int, double>& wavelengthScales, const cv::Point2d& principalPoint,
                       double focalLength);
  ProjectorQuasiCamera(const ProjectorQuasiCamera&) = default;
  ProjectorQuasiCamera(ProjectorQuasiCamera&&) noexcept = default;
  ProjectorQuasiCamera& operator=(const ProjectorQuasiCamera&) = default;
  ProjectorQuasiCamera& operator=(ProjectorQuasiCamera&&) noexcept = default;
  ~ProjectorQuasiCamera() override;

  static void initStatics() {}
  static void clearStatics() {}

  const std::map<int, double>& getWavelengthScales() const { return wavelengthScales_; }
  const cv::Point2d& getPrincipalPoint() const { return principalPoint_; }
  double getFocalLength() const { return focalLength_; }

  // CameraSensor.
  // Throws InternalErrorException, changing nothing, unless params holds exactly 6 + n values.
  int initFromParamsVector(const std::vector<double>& params) override;
  std::vector<double> getParamsVector(std::vector<int>& indexMap) const override;
  Tesk_1_1::SmartPtr<CameraSensor> duplicate() const override;
  // Refused (InternalErrorException): a projector's image depends on the frame.
  void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                     bool ignoreDepth) const override;
  // Refused (InternalErrorException); so is solvePnP, which undistorts first.
  void undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                       cv::InputArray objectPoints) const override;
  bool handlesDepthValues() const override { return false; }
  // Refused (InternalErrorException): a projector is not stored.
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> getContainer() const override;
  // Entries 0..5 -1 (fix) or their own indices.
  void fixExtrinsicParameters(bool fix) override;
  // Focal length and distortion are no parameters here: these do nothing.
  void fixDistortion(bool) override {}
  void fixSameFocalLength(bool) override {}
  void fixFocalLength(bool) override {}
  // Refused (InternalErrorException).
  void getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix, std::vector<double>& distortion) const override;
  bool getBestFitCVModel(cv::Mat&, cv::Mat&) const override { return false; }
  // No binary form: appends nothing.
  void toBinary(std::vector<char>&) const override {}

  // Image points of N 3-D points (a continuous list of CV_32F or CV_64F three-component points)
  // with the scale of frame frameId: world points with applyExtrinsics, projector-frame points
  // without. The output is N x 1, two channels, in the points' precision (a fixed-type output
  // in its own). No points clear the output without a look-up; a frame id without scale throws
  // InternalErrorException and leaves the output alone. ignoreDepth is not read.
  virtual void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                             bool ignoreDepth, int frameId) const;

 protected:
  void updateInternalData() override {}
  // The projection with a given pose: rotation a 3x3 matrix (9 values) or a rotation vector,
  // translation three values.
  void projectPointsInternal(cv::InputArray objectPoints, cv::Mat rotation, cv::Mat translation,
                             cv::OutputArray imagePoints, int frameId) const;

 private:
  std::map<int, double> wavelengthScales_;  // frame id -> scale; key order is the parameter order
  double focalLength_ = 0;
  cv::Point2d principalPoint_;
};

}  // namespace Orvo
