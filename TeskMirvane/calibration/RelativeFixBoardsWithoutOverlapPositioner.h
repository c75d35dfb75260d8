#pragma once
// Relative fixed-board positioner for boards that need not be seen together: each board's pose
// relative to the reference camera is averaged over the frames, and the boards are related
// through those averages. Chooses the reference board itself (the lowest id with a usable view).

#include "TeskMirvane/calibration/RelativFixBoardsPositioner.h"

namespace Orvo {

class RelativeFixBoardsWithoutOverlapPositioner : public RelativFixBoardsPositioner {
 public:
  RelativeFixBoardsWithoutOverlapPositioner(const TargetMap& targets, const std::set<int>& fixedBoards);
  RelativeFixBoardsWithoutOverlapPositioner(const RelativeFixBoardsWithoutOverlapPositioner&) = default;
  RelativeFixBoardsWithoutOverlapPositioner(RelativeFixBoardsWithoutOverlapPositioner&&) = default;
  ~RelativeFixBoardsWithoutOverlapPositioner() override = default;

  Tesk_1_1::SmartPtr<BoardsPositioner> duplicate() const override;
  // Views of the reference camera with at least 7 markers give B = F⁻¹·E_ref⁻¹·T per frame; per
  // board the mean of its views, re-expressed relative to the reference board's mean. Throws
  // "Error estimating board poses. Maybe reference board not detected in any picture?" when more
  // than one board and none has a view.
  void setInitialParameters(const ObservationMap& observations, const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                            const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames) override;
};

}  // namespace Orvo
