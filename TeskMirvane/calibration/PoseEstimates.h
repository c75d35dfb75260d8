#pragma once
// Small pieces shared by the start-value estimations of the camera modifier and the positioners.

#include <opencv2/core/types.hpp>
#include <vector>

#include "TeskMirvane/calibration/Trafo.h"

namespace Orvo {

class CameraSensor;
struct BoardMeasurementType;

// Pose of one board view (object coordinates to camera coordinates) through the camera's own
// solvePnP, without a guess and with method 0. False without calling it for fewer than four
// points (OpenCV cannot pose them), and false when the camera fails or cannot pose at all (a
// projector throws): such a view is dropped, never the whole estimation.
bool estimateViewPose(const CameraSensor& camera, const std::vector<cv::Point3d>& objectPoints,
                      const std::vector<cv::Point2d>& imagePoints, Trafo& cameraFromObject);

// Mean of rigid transforms: the rotation nearest (least squares) to the element-wise mean of the
// rotation matrices, and the mean translation. The identity for an empty list.
Trafo meanTrafo(const std::vector<Trafo>& trafos);

// The leaf's ellipse centres without their stored corrections, in leaf order.
std::vector<cv::Point2d> getRawEllipseCenters(const BoardMeasurementType& leaf);
// The leaf's corrected centres (centre plus correction, summed in single precision), in leaf order.
std::vector<cv::Point2d> getCorrectedCenters(const BoardMeasurementType& leaf);

}  // namespace Orvo
