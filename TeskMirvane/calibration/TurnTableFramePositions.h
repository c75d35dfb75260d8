#pragma once
// Frame positioner in which a table moves the rig; the same model, values and update rule as the
// linear table (TableFramePositioner.h), and no start values of its own: the host sets the table
// pose and the rotations through takeFromParameters.

#include <map>

#include "TeskMirvane/calibration/TableFramePositioner.h"

namespace Orvo {

class TurnTableFramePositions : public TableFramePositioner {
  MIRVANE_DECLARE_CLASS(TurnTableFramePositions)

 public:
  // Frame id -> table value; one identity frame pose per key.
  explicit TurnTableFramePositions(const std::map<int, double>& tableValues);
  TurnTableFramePositions(const TurnTableFramePositions&) = default;
  TurnTableFramePositions(TurnTableFramePositions&&) = default;
  ~TurnTableFramePositions() override = default;

  // Built from the table values, then given this positioner's getParameters().
  Tesk_1_1::SmartPtr<CamSystemPositioner> duplicate() const override;
  // Does nothing.
  void setInitialParameters(const ObservationMap&, const Tesk_1_1::SmartPtr<const CamsModifier>&,
                            const Tesk_1_1::SmartPtr<const BoardsPositioner>&) override {}
};

}  // namespace Orvo
