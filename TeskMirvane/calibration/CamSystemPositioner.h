#pragma once
// Frame positioner: for every frame id the pose F that maps reference-board coordinates into the
// rig's (reference camera's) coordinates of that frame. Abstract; the concrete positioners give
// the parameter block and the start values.

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/calibration/ParameterOwner.h"
#include "TeskMirvane/persistence/ModuleEntry.h"

namespace Orvo {

class CamSystemPositioner : public Tesk_1_1::BaseNode, public ParameterOwner {
  MIRVANE_DECLARE_CLASS(CamSystemPositioner)

  ~CamSystemPositioner() override = default;

  int getNumParameters() const override = 0;
  void takeFromParameters(std::vector<double>& params) override = 0;
  std::vector<double> getParameters() const override = 0;
  // A new positioner of the same class with the same state.
  virtual Tesk_1_1::SmartPtr<CamSystemPositioner> duplicate() const = 0;
  // Runs before any start value of the fit is estimated.
  virtual void preInit() = 0;
  // Start values from the grouped observations and the current state of the other owners.
  virtual void setInitialParameters(const ObservationMap& observations,
                                    const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                    const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) = 0;

 protected:
  CamSystemPositioner() = default;
  CamSystemPositioner(const CamSystemPositioner&) = default;
  CamSystemPositioner& operator=(const CamSystemPositioner&) = default;
};

}  // namespace Orvo
