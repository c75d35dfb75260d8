#pragma once
// Prediction of the shift between the image of a circle's centre and the centre of the ellipse a
// detector fits to the circle's image (perspective and lens distortion move the two apart).
// A ring of rim points of each known 3-D circle is projected through the camera, an ellipse is
// fitted to it, and the correction is projected centre − fitted centre: added to a detected
// ellipse centre it gives the image of the true centre.
//
// The pose maps circle coordinates (board coordinates) into the world frame of the camera, whose
// extrinsics are applied on projection: x_cam = E · (R · x + t). A pose that already maps into
// the camera frame (as CameraSensor::solvePnP gives it) goes through forCameraFramePose.
// Immutable after construction; both operations are const in effect and may run concurrently.

#include <opencv2/core.hpp>
#include <vector>

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/persistence/ModuleEntry.h"

namespace Orvo {

class EllipseDetectionDistortionCorrection : public Tesk_1_1::BaseNode {
  MIRVANE_DECLARE_CLASS(EllipseDetectionDistortionCorrection)

 public:
  // One circle in the coordinates the pose applies to.
  struct Circle {
    cv::Point3d centre;
    cv::Vec3d normal{0.0, 0.0, 1.0};  // normal of the circle's plane; (0, 0, 1) on a planar board
    float radius = 0.0f;              // same unit as centre
  };

  // rotation: rotation vector (3 values) or 3x3 matrix; translation: 3 values (their shapes are
  // checked on use). Both are cloned; the camera is shared. A null camera raises
  // InternalErrorException.
  EllipseDetectionDistortionCorrection(const cv::Mat& rotation, const cv::Mat& translation,
                                       const Tesk_1_1::SmartPtr<const CameraSensor>& camera);
  // The pose matrices share their data with the source.
  EllipseDetectionDistortionCorrection(const EllipseDetectionDistortionCorrection& other);
  EllipseDetectionDistortionCorrection(EllipseDetectionDistortionCorrection&& other) noexcept;
  ~EllipseDetectionDistortionCorrection() override;

  static void initStatics() {}
  static void clearStatics() {}

  // A correction for a pose object -> camera frame (rvec, tvec as from solvePnP): the pose is
  // composed with the inverse of the camera's extrinsics, so that projection with extrinsics
  // sees the circles where the pose puts them.
  static EllipseDetectionDistortionCorrection forCameraFramePose(const cv::Mat& rvec, const cv::Mat& tvec,
                                                                 const Tesk_1_1::SmartPtr<const CameraSensor>& camera);

  // One correction (pixels, projected centre − fitted ellipse centre) per circle, in order;
  // empty for no circles. projectedCentres and fittedEllipses, when not null, receive the
  // projected circle centres and the ellipses fitted to the projected rims (full axes, degrees).
  // A normal need not be of unit length; a zero or non-finite one raises InternalErrorException.
  // Camera and OpenCV errors propagate.
  std::vector<cv::Vec2d> getCorrections(const std::vector<Circle>& circles,
                                        std::vector<cv::Vec2d>* projectedCentres = nullptr,
                                        std::vector<cv::RotatedRect>* fittedEllipses = nullptr) const;

  // Per image ellipse (pixels, full axes, degrees), in order: the marker diameter divided by
  // its distance, measured along the major axis through the camera's undistortion. Changes
  // nothing.
  std::vector<double> getNormedRealWorldDiameters(const std::vector<cv::RotatedRect>& ellipses);

 private:
  cv::Mat rotation;
  cv::Mat translation;
  Tesk_1_1::SmartPtr<const CameraSensor> camera;
  std::vector<cv::Point3d> unitCircle;
  int numRimPoints = 100;
  cv::Vec3d referenceNormal{0.0, 0.0, 1.0};
  cv::Point3d referenceCentre{0.0, 0.0, 0.0};
  double referenceRadius = 1.0;
};

}  // namespace Orvo
