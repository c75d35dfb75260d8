#pragma once
// The calibration of a whole device: date, time stamp, serial number, skip and track lists, and
// arrays of camera calibrations and custom matrices.

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class CalibrationContainer : public Mirvane::Container<CalibrationContainer, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(CalibrationContainer)

 public:
  MIRVANE_ATTRIBUTE(Tesk_1_1::String, calibrationDate, 1)
  MIRVANE_ATTRIBUTE(double, calibrationTimestamp, 2)
  MIRVANE_ATTRIBUTE(Tesk_1_1::String, serialNumber, 3)
  MIRVANE_ATTRIBUTE(std::vector<int>, skipList, 4)
  MIRVANE_ATTRIBUTE(std::vector<int>, trackList, 5)
  MIRVANE_CHILD(ArrayContainer, cameraCalibrations, 0)
  MIRVANE_CHILD(ArrayContainer, customMatrices, 1)
};

}  // namespace Orvo
