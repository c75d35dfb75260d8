#pragma once
// Relative fixed-board positioner for boards that share views: from the reference board (set by
// the host beforehand) and the fixed boards, each further board is linked to an already placed
// board through a view in which one camera sees both, in breadth-first passes.

#include "TeskMirvane/calibration/RelativFixBoardsPositioner.h"

namespace Orvo {

class RelativFixBoardsWithOverlapPositioner : public RelativFixBoardsPositioner {
 public:
  RelativFixBoardsWithOverlapPositioner(const TargetMap& targets, const std::set<int>& fixedBoards);
  RelativFixBoardsWithOverlapPositioner(const RelativFixBoardsWithOverlapPositioner&) = default;
  RelativFixBoardsWithOverlapPositioner(RelativFixBoardsWithOverlapPositioner&&) = default;
  ~RelativFixBoardsWithOverlapPositioner() override = default;

  Tesk_1_1::SmartPtr<BoardsPositioner> duplicate() const override;
  // Never fails for want of links: boards left unplaced are reported by a trace line and keep
  // their poses and flags.
  void setInitialParameters(const ObservationMap& observations, const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                            const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames) override;

 private:
  // Pose of board B in board A's coordinates from the common view whose smaller marker count is
  // largest (the first among equals); returns the number of usable common views (0: identity).
  int getRelativeTrafo(Trafo& rel, int boardA, int boardB, const ObservationMap& observations,
                       const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                       const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames) const;
};

}  // namespace Orvo
