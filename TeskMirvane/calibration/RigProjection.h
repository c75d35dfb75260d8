#pragma once
// Rig points and their images, shared by the fit's residuals and the refinement of the
// observations: one arithmetic for both, so they give bitwise the same numbers.

#include <opencv2/core.hpp>
#include <vector>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"

namespace Orvo::rig_projection {

// F · p.
inline cv::Point3d applyPose(const Trafo& pose, const cv::Point3d& p) {
  const cv::Vec3d q = pose.getMat4() * cv::Vec3d(p.x, p.y, p.z);
  return {q[0], q[1], q[2]};
}

inline bool isProjector(const CameraSensor& camera) {
  return camera.getClassType()->isDerivedFrom(ProjectorQuasiCamera::Class());
}

// Rig points into the camera's image; a projector needs the frame for its wavelength scale. The
// image list is emptied first, so a reused list gives what a new one would.
inline void projectInto(const CameraSensor& camera, int frameID, const std::vector<cv::Point3d>& points,
                        std::vector<cv::Point2d>& image) {
  image.clear();
  if (points.empty()) return;
  if (isProjector(camera)) {
    static_cast<const ProjectorQuasiCamera&>(camera).projectPoints(points, image, true, false, frameID);
  } else {
    camera.projectPoints(points, image, true, false);
  }
  if (image.size() != points.size()) ORVO_THROW(L"Camera projected a different number of points.");
}

inline std::vector<cv::Point2d> projectInto(const CameraSensor& camera, int frameID,
                                            const std::vector<cv::Point3d>& points) {
  std::vector<cv::Point2d> image;
  projectInto(camera, frameID, points, image);
  return image;
}

}  // namespace Orvo::rig_projection
