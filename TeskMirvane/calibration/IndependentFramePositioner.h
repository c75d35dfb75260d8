#pragma once
// Frame positioner in which every frame pose is free: six values per frame (rotation vector,
// translation), frames in ascending id. Start values come from the reference camera's view of
// the boards: per frame the view with the most markers (lowest board id among equals).

#include <cstdint>
#include <set>

#include "TeskMirvane/calibration/CamSystemPositioner.h"

namespace Orvo {

class IndependentFramePositions : public CamSystemPositioner {
  MIRVANE_DECLARE_CLASS(IndependentFramePositions)

 public:
  // One identity pose per id.
  explicit IndependentFramePositions(std::set<int> frameIDs);
  // Frames 0 to n - 1 with identity poses.
  explicit IndependentFramePositions(uint64_t n);
  IndependentFramePositions(const IndependentFramePositions&) = default;
  IndependentFramePositions(IndependentFramePositions&&) = default;
  IndependentFramePositions& operator=(const IndependentFramePositions&) = default;
  IndependentFramePositions& operator=(IndependentFramePositions&&) = default;
  ~IndependentFramePositions() override = default;

  int getNumParameters() const override;
  std::vector<double> getParameters() const override;
  // "Not enough parameters." (nothing consumed) for fewer than getNumParameters() values.
  void takeFromParameters(std::vector<double>& params) override;
  Tesk_1_1::SmartPtr<CamSystemPositioner> duplicate() const override;
  void preInit() override {}
  // Replaces the poses of the frames in which the reference camera posed a board (adding frames
  // not held yet) with F = E_ref⁻¹·T, T the board view's pose; other frames keep theirs. Written
  // only at the end: an error leaves every pose as it was.
  void setInitialParameters(const ObservationMap& observations, const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                            const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) override;
  // One block of six values per frame, id = frame id.
  std::vector<ParameterBlock> getParameterBlocks() const override;

  // frames[id] = pose for every entry; ids not held yet are added.
  void setFramePositions(const std::map<int, Trafo>& poses);
  void setNumMarkerRequired(int n) { numMarkerRequired_ = n; }
  int getNumMarkerRequired() const { return numMarkerRequired_; }

 private:
  int numMarkerRequired_ = 4;
};

}  // namespace Orvo
