#pragma once
// Marker geometry of one board: every marker's position in the board's own coordinates. A target
// is also a parameter owner; the boards positioner places its values in front of the board poses.
// Targets are shared by a boards positioner and all its duplicates and have no duplicate().

#include <map>
#include <opencv2/core/types.hpp>
#include <vector>

#include "OrvoLib/AttrContainer.h"
#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/calibration/ParameterOwner.h"

namespace Orvo {

class CalibrationTargetBase : public Tesk_1_1::BaseNode, public ParameterOwner {
 public:
  CalibrationTargetBase(const CalibrationTargetBase&) = default;
  // A target keeps its identity as a counted object; assignment is left to the derived classes.
  CalibrationTargetBase& operator=(const CalibrationTargetBase&) { return *this; }
  ~CalibrationTargetBase() override = default;

  // Position in board coordinates; an unknown id throws InternalErrorException.
  virtual cv::Point3d getMarkerPosition(int markerID) const = 0;
  void takeFromParameters(std::vector<double>& params) override = 0;
  int getNumParameters() const override = 0;
  std::vector<double> getParameters() const override = 0;
  // A new, initialised container holding the target.
  virtual Tesk_1_1::SmartPtr<AttrContainer> getAsContainer() const = 0;
  // False, with the target unchanged, when the container is null, of another class or broken.
  virtual bool readFromContainer(Tesk_1_1::SmartPtr<const AttrContainer> container) = 0;
  virtual void setInitialParameters(const ObservationMap& observations,
                                    const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames, int boardID) = 0;
  // Called after every parameter update with the three owners and this target's board id.
  virtual void updateCameraDependentMarkers(const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                            const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames,
                                            const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards, int boardID);
  // Every marker id with its position.
  virtual std::map<int, cv::Point3d> getMarkers() const = 0;

 protected:
  CalibrationTargetBase() = default;
};

}  // namespace Orvo
