#pragma once
// Target whose marker positions are all fixed: it contributes no parameters.

#include <map>

#include "TeskMirvane/calibration/CalibrationTargetBase.h"

namespace Orvo {

class CalibrationTargetFixMarkersCont;

class CalibrationTargetFixMarkers : public CalibrationTargetBase {
 public:
  explicit CalibrationTargetFixMarkers(const std::map<int, cv::Point3d>& markers);
  // Throws InternalErrorException when readFromContainer refuses the container.
  explicit CalibrationTargetFixMarkers(Tesk_1_1::SmartPtr<const CalibrationTargetFixMarkersCont> container);
  CalibrationTargetFixMarkers(const CalibrationTargetFixMarkers&) = default;
  CalibrationTargetFixMarkers(CalibrationTargetFixMarkers&&) = default;
  CalibrationTargetFixMarkers& operator=(const CalibrationTargetFixMarkers&) = default;
  CalibrationTargetFixMarkers& operator=(CalibrationTargetFixMarkers&&) = default;

  cv::Point3d getMarkerPosition(int markerID) const override;
  void takeFromParameters(std::vector<double>& params) override;
  int getNumParameters() const override;
  std::vector<double> getParameters() const override;
  // A CalibrationTargetFixMarkersCont: ids ascending, coordinates at the same indices.
  Tesk_1_1::SmartPtr<AttrContainer> getAsContainer() const override;
  // Accepts a CalibrationTargetFixMarkersCont (or derived) whose coordinate list covers its id
  // list; a repeated id keeps the later coordinate.
  bool readFromContainer(Tesk_1_1::SmartPtr<const AttrContainer> container) override;
  void setInitialParameters(const ObservationMap& observations, const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                            const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames, int boardID) override;
  std::map<int, cv::Point3d> getMarkers() const override;

 private:
  std::map<int, cv::Point3d> markers_;
};

}  // namespace Orvo
