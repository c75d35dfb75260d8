#pragma once
// Calibration child of the pinhole model with a correction table: the pinhole matrices of its base,
// the sensor resolution, a minor version and the mesh of table-based correction values.

#include <opencv2/core/mat.hpp>

#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"

namespace Orvo {

class SingleCalibrationContainer_01
    : public Mirvane::Container<SingleCalibrationContainer_01, SingleCalibrationContainer_00> {
  MIRVANE_DECLARE_CONTAINER(SingleCalibrationContainer_01)

 public:
  MIRVANE_ATTRIBUTE(Tesk_1_1::SVec2d<unsigned int>, sensorResolution, 1)
  MIRVANE_ATTRIBUTE(int, minorVersion, 2)
  MIRVANE_ATTRIBUTE(int, tableBasedCorrPtsInOneRow, 3)
  MIRVANE_ATTRIBUTE(std::vector<Tesk_1_1::SVec2d<double>>, tableBasedCorrValues, 4)

  // Stores the four matrices in the declared children. A rotation of 3 values (a rotation vector)
  // is stored as its 3x3 matrix, one of 9 values as given, any other as an empty matrix.
  // Throws InternalErrorException, changing nothing, when a child is missing or a matrix is not
  // single-channel 2-D.
  void setMatDistortionRT(cv::Mat cameraMatrix, cv::Mat distortion, cv::Mat r, cv::Mat t);
};

}  // namespace Orvo
