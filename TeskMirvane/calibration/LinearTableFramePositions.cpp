#include "TeskMirvane/calibration/LinearTableFramePositions.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/calibration/DebugTrace.h"
#include "TeskMirvane/calibration/PoseEstimates.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(LinearTableFramePositions, CamSystemPositioner)

namespace {

// Below this |vz| of the fitted unit direction the travel lies in the board plane as far as a
// single-precision line fit can tell, and a = vx/vz, b = vy/vz do not exist.
constexpr double kLeastAxisZ = 1e-6;

}  // namespace

LinearTableFramePositions::LinearTableFramePositions(const std::map<int, double>& tableValues)
    : TableFramePositioner(tableValues) {}

Tesk_1_1::SmartPtr<CamSystemPositioner> LinearTableFramePositions::duplicate() const {
  return duplicateAs<LinearTableFramePositions>();
}

void LinearTableFramePositions::setInitialParameters(const ObservationMap& observations,
                                                     const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                                     const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) {
  if (!cams) ORVO_THROW(L"No camera modifier given.");
  if (!boards) ORVO_THROW(L"No boards positioner given.");
  const int refCam = cams->getRefId();
  std::map<int, Trafo> measured;  // frame id -> reference board to rig
  for (const auto& [frameID, cameras] : observations.measurements) {
    const auto entry = cameras.find(refCam);
    if (entry == cameras.end()) continue;
    const CameraSensor& camera = cams->getCameraRef(refCam);
    std::vector<cv::Point3d> objectPoints;
    std::vector<cv::Point2d> imagePoints;
    for (const auto& [boardID, leaf] : entry->second) {
      for (const int markerID : leaf.markerIDs) objectPoints.push_back(boards->getMarkerPosition(boardID, markerID));
      const std::vector<cv::Point2d> centres = getCorrectedCenters(leaf);
      imagePoints.insert(imagePoints.end(), centres.begin(), centres.end());
    }
    Trafo cameraFromReferenceBoard;
    if (!estimateViewPose(camera, objectPoints, imagePoints, cameraFromReferenceBoard)) continue;
    // The camera's pose is the rig's only while its extrinsics are the identity.
    measured[frameID] = cams->getRelativeCamPosition(refCam).getInverse().mult(cameraFromReferenceBoard);
  }
  if (measured.size() < frames_.size()) return;
  if (measured.size() < 2) ORVO_THROW(L"Too few frames to fit the table axis.");

  std::vector<double> d;  // table values of the measured frames, ascending id
  std::vector<cv::Vec3d> centres;
  std::vector<cv::Point3f> centresF;
  for (const auto& [frameID, pose] : measured) {
    d.push_back(tableValueOf(frameID));
    centres.push_back(pose.getInverse().getMat4().translation());
    centresF.emplace_back(cv::Vec3f(centres.back()));
  }

  cv::Vec6f line;
  cv::fitLine(centresF, line, cv::DIST_HUBER, 0.5, 0.001, 0.001);
  if (!(std::abs(line[2]) >= kLeastAxisZ)) ORVO_THROW(L"The table axis lies in the board plane.");
  const double a = static_cast<double>(line[0] / line[2]);
  const double b = static_cast<double>(line[1] / line[2]);
  const cv::Vec3d u = cv::normalize(cv::Vec3d(a, b, 1.0));

  // Which way the table values run along u: the covariance of d_f and c_f·u.
  const size_t n = d.size();
  double meanD = 0, meanS = 0;
  for (size_t k = 0; k < n; ++k) {
    meanD += d[k] / double(n);
    meanS += centres[k].dot(u) / double(n);
  }
  double covariance = 0;
  for (size_t k = 0; k < n; ++k) covariance += (d[k] - meanD) * (centres[k].dot(u) - meanS);
  const double sign = covariance < 0 ? -1.0 : 1.0;

  cv::Vec3d origin(0, 0, 0);
  for (size_t k = 0; k < n; ++k) origin += (centres[k] - sign * d[k] * u) / double(n);
  debugTrace(L" lintable: origin  %f %f %f ", origin[0], origin[1], origin[2]);

  if (sign < 0)
    for (auto& [id, value] : tableValues_) value = -value;
  tablePose_ = getLinTableToBoardTrafoFromParams(origin, u[0] / u[2], u[1] / u[2]);
  for (const auto& [frameID, pose] : measured) frames_[frameID] = pose;
}

}  // namespace Orvo
