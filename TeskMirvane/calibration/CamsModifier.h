#pragma once
// Camera modifier: holds the rig's cameras by camera id and exposes their free parameters as the
// first block of the flat parameter vector. Abstract.

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/calibration/ParameterOwner.h"

namespace Orvo {

class CamsModifier : public Tesk_1_1::BaseNode, public ParameterOwner {
 public:
  ~CamsModifier() override = default;

  int getNumParameters() const override = 0;
  void takeFromParameters(std::vector<double>& params) override = 0;
  std::vector<double> getParameters() const override = 0;
  // A new modifier of the same class with the same state.
  virtual Tesk_1_1::SmartPtr<CamsModifier> duplicate() const = 0;
  // Start values from the grouped observations and the current state of the other owners.
  virtual void setInitialParameters(const ObservationMap& observations,
                                    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames,
                                    const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) = 0;

 protected:
  CamsModifier() = default;
  CamsModifier(const CamsModifier&) = default;
  CamsModifier& operator=(const CamsModifier&) = default;
};

}  // namespace Orvo
