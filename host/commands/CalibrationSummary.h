#pragma once
// What a calibration says to its user: each camera's intrinsics and pose relative to the reference
// camera with their standard deviations, its residuals, and the warnings about values the data
// barely determine; as summary.json and as the table that ends the tool's output.

#include <iosfwd>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/types.hpp>
#include <string>
#include <vector>

#include "host/commands/Calibrate.h"

namespace mirvane_host {

struct ValueWithDeviation {
  double value = 0;
  double deviation = 0;  // one standard deviation; NaN where it could not be computed
};

// A camera of a finished fit. Deviations come from the fit's covariance of the camera's free
// values, carried through the model by central differences, so that they hold for any model.
struct CameraReport {
  int id = -1;
  std::string model;                           // the model's class name
  cv::Size imageSize;                          // 0 x 0 when not known
  ValueWithDeviation fx, fy, cx, cy;           // pixels
  std::vector<ValueWithDeviation> distortion;  // the model's coefficients, in its order
  // The camera's pose relative to the reference camera: x_camera = R(rvec)·x_reference + tvec.
  ValueWithDeviation rvec[3], tvec[3];  // radians; board units
  ValueWithDeviation rotationDeg;       // the angle of rvec, degrees
  ValueWithDeviation distance;          // |tvec|, board units
  CameraResiduals residuals;
  bool reference = false;
  int frames = 0;        // moments in which it sees a board
  int sharedFrames = 0;  // of those, moments in which the reference camera sees one too
};

// Every camera of the fit but projectors (which have no intrinsics of this form), ascending id.
// `imageSizes` (camera id -> size) where known; otherwise a size the model stores is used.
std::vector<CameraReport> reportCameras(const CalibrationOutcome& outcome, const std::map<int, cv::Size>& imageSizes);

// The values the data barely determine, one warning each: a focal length whose deviation exceeds
// 1 % of it, a principal point coordinate whose deviation exceeds 1 % of the focal length, a value
// of these whose deviation could not be computed.
std::vector<std::string> determinationWarnings(const std::vector<CameraReport>& cameras);

// The distortion coefficients' names for a model with this many (k1, k2, p1, p2, k3, ... for the
// pinhole family, k1..k4 for the fisheye; d0, d1, ... otherwise).
std::vector<std::string> distortionNames(const std::string& model, size_t count);

nlohmann::ordered_json cameraJson(const CameraReport& camera);

// "camera 0 (SingleCameraCalibration, 1280 x 1024 px, reference): ..." with value ± deviation lines.
void printCameraTable(const std::vector<CameraReport>& cameras, std::ostream& out);

}  // namespace mirvane_host
