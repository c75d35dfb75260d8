#pragma once
// Boards positioner whose board poses are parameters of the fit: every board that is neither the
// reference board nor declared fixed contributes its pose in six values (rotation vector, then
// translation), after the targets' values, boards in ascending id. Abstract: the derived
// positioners differ in how they estimate the start poses.

#include <set>

#include "TeskMirvane/calibration/BoardsPositioner.h"

namespace Orvo {

class RelativFixBoardsPositioner : public BoardsPositioner {
 public:
  RelativFixBoardsPositioner(const RelativFixBoardsPositioner&) = default;
  RelativFixBoardsPositioner(RelativFixBoardsPositioner&&) = default;
  RelativFixBoardsPositioner& operator=(const RelativFixBoardsPositioner&) = default;
  RelativFixBoardsPositioner& operator=(RelativFixBoardsPositioner&&) = default;
  ~RelativFixBoardsPositioner() override = default;

  // The targets' count plus six per board that is neither fixed nor the reference. While no
  // reference is set one non-fixed board is counted as the future reference.
  int getNumParameters() const override;
  // The targets' values, then the free poses. Throws "No reference board set" without a
  // reference, and "Reference board is not one of the boards: <id>" for a reference without target.
  std::vector<double> getParameters() const override;
  // "Not enough parameters to set board positions." for a short vector and the reference errors
  // above, each before anything is consumed. Flags are not touched.
  void takeFromParameters(std::vector<double>& params) override;
  ParameterBlocks getParameterBlocks() const override;

  // Replaces the whole pose map; flags untouched.
  void setRelPositions(const std::map<int, Trafo>& poses) { this->poses() = poses; }
  void unfreezeAllBoardPositions() { fixed_.clear(); }
  const std::set<int>& getFixedBoards() const { return fixed_; }

 protected:
  // Identity poses, flags false, no reference; a fixed id without target throws "Board set to
  // fixed that does not exist.".
  RelativFixBoardsPositioner(const TargetMap& targets, const std::set<int>& fixedBoards);

  // The boards whose poses are parameters, ascending; needs a reference that is one of the boards.
  std::vector<int> freeBoards() const;
  // A new positioner of class P over the same targets, fixed set, reference, poses and flags,
  // the free poses passed through their six-value form.
  template <class P>
  Tesk_1_1::SmartPtr<BoardsPositioner> duplicateAs() const {
    Tesk_1_1::SmartPtr<P> copy(new P(getTargets(), fixed_));
    copy->setRefID(getRefID());
    copy->poses() = poses();
    copy->setBoardsInitialized(getBoardsInitialized());
    std::vector<double> params = getParameters();
    copy->takeFromParameters(params);
    return copy;
  }

 private:
  std::set<int> fixed_;
};

}  // namespace Orvo
