#pragma once
// Frame positioner in which the rig moves along one straight table axis; only its orientation per
// frame is free (model and values: TableFramePositioner.h). Start values come from the reference
// camera's poses against the boards: a line through the rig's positions gives the axis.

#include <map>

#include "TeskMirvane/calibration/TableFramePositioner.h"

namespace Orvo {

class LinearTableFramePositions : public TableFramePositioner {
  MIRVANE_DECLARE_CLASS(LinearTableFramePositions)

 public:
  // Frame id -> table value (in board units); one identity frame pose per key.
  explicit LinearTableFramePositions(const std::map<int, double>& tableValues);
  LinearTableFramePositions(const LinearTableFramePositions&) = default;
  LinearTableFramePositions(LinearTableFramePositions&&) = default;
  ~LinearTableFramePositions() override = default;

  // Built from the table values, then given this positioner's getParameters(): its frame poses
  // are the model's.
  Tesk_1_1::SmartPtr<CamSystemPositioner> duplicate() const override;
  // Poses the reference camera against all boards of every frame (at least four markers) and
  // takes P_f = E_ref⁻¹ · (board-to-camera pose), the rig's pose. Unless every frame held has
  // one, nothing changes. Otherwise a line fitted through the rig positions c_f gives the
  // direction u = (a, b, 1) normalised; when the table values grow while the c_f move against
  // u, every table value is negated, so that they grow along u (a second estimation then
  // changes nothing). The origin is the mean of c_f - d_f·u; the frame poses become the P_f.
  // Everything is computed before anything is written: a measured frame without table value
  // (std::out_of_range), fewer than two measured frames or a travel parallel to the board plane
  // (InternalErrorException) change nothing.
  void setInitialParameters(const ObservationMap& observations, const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                            const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) override;
};

}  // namespace Orvo
