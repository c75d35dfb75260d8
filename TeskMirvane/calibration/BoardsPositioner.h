#pragma once
// Boards positioner: every board of a calibration by its board id, with its target, its pose B
// (board coordinates to reference-board coordinates) and whether that pose has been estimated.
// Abstract: the derived positioners make the poses parameters and estimate them; this base
// contributes only its targets' values (ascending board id).
//
// Invariant after construction: poses and flags hold exactly the targets' board ids; setters
// may add ids without a target. The targets are shared with every copy and duplicate.
// A positioner is created with new and held by SmartPtr (updateCameraDependentMarkers hands
// itself on as one).

#include <map>
#include <opencv2/core/types.hpp>
#include <set>
#include <vector>

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskBase/Types.h"
#include "TeskMirvane/calibration/CalibrationTargetBase.h"
#include "TeskMirvane/calibration/ParameterOwner.h"
#include "TeskMirvane/calibration/Trafo.h"

namespace Orvo {

class BoardsPositionerCont;

class BoardsPositioner : public Tesk_1_1::BaseNode, public ParameterOwner {
 public:
  using TargetMap = std::map<int, Tesk_1_1::SmartPtr<CalibrationTargetBase>>;
  // The positioner's values by board (offsets within its own values): every target's values
  // (ascending board id, blocks of count 0 included), then the free board poses.
  struct ParameterBlocks {
    std::vector<ParameterBlock> targets;
    std::vector<ParameterBlock> poses;
  };

  BoardsPositioner(const BoardsPositioner&) = default;
  BoardsPositioner(BoardsPositioner&&) = default;
  BoardsPositioner& operator=(const BoardsPositioner&) = default;
  BoardsPositioner& operator=(BoardsPositioner&&) = default;
  ~BoardsPositioner() override = default;

  // Sum of the targets' counts.
  int getNumParameters() const override;
  // Each target consumes its values in ascending board id. A vector shorter than the sum throws
  // "Not enough parameters." before any target takes a value.
  void takeFromParameters(std::vector<double>& params) override;
  // The targets' values, ascending board id.
  std::vector<double> getParameters() const override;
  virtual Tesk_1_1::SmartPtr<BoardsPositioner> duplicate() const = 0;
  // "ReferenceID", then one OptimizedCalibrationBoard per board (ascending id) with its pose,
  // flag and target container. Throws "No reference board set" without a reference.
  virtual Tesk_1_1::SmartPtr<BoardsPositionerCont> getAsContainer() const;
  // Restores poses, flags, targets (fixed-marker and plane) and the reference of the boards this
  // positioner holds; stored boards it does not hold, and children of other classes, are
  // skipped. All or nothing: on any error the positioner is unchanged.
  virtual void readFromContainer(Tesk_1_1::SmartPtr<const BoardsPositionerCont> container);
  // Start values of every target; the poses are not estimated here.
  virtual void setInitialParameters(const ObservationMap& observations,
                                    const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames);
  // Here the targets' blocks only.
  virtual ParameterBlocks getParameterBlocks() const;

  // "Board not found: <id>" for an id without target.
  Tesk_1_1::SmartPtr<const CalibrationTargetBase> getBoard(int boardID) const;
  std::set<int> getBoardIDs() const;
  // "Board not found in positions." for an id without pose.
  const Trafo& getBoardPosition(int boardID) const;
  // B · m: the marker in reference-board coordinates. Takes no counted reference, so the
  // parallel residual tasks do not contend for one counter.
  cv::Point3d getMarkerPosition(int boardID, int markerID) const;
  // "No reference board set" while there is none.
  int getRefID() const;
  // Makes the board the reference; when the current reference has a pose every pose P becomes
  // N⁻¹·P (N the new reference's pose), which needs the new reference to be initialised. On an
  // error nothing changes.
  void setRefID(int boardID);
  // False for an id without flag.
  bool isBoardInitialized(int boardID) const;
  // Sets the pose and marks it initialised; the id is added when absent.
  void setBoardPosition(int boardID, const Trafo& pose);
  void setBoardPosition(int boardID, const Tesk_1_1::Mat4d<double>& pose);
  // Replaces an existing pose (flag untouched); false, with nothing changed, for an id without.
  bool replacePose(int boardID, const Trafo& pose);
  // Every target's hook, ascending board id, with this positioner as the boards owner.
  void updateCameraDependentMarkers(const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames) const;

 protected:
  // Identity poses, flags false, no reference. A null target throws "Board without target: <id>".
  explicit BoardsPositioner(const TargetMap& targets);

  const std::map<int, bool>& getBoardsInitialized() const { return initialised_; }
  void setBoardsInitialized(const std::map<int, bool>& flags) { initialised_ = flags; }
  const TargetMap& getTargets() const { return targets_; }
  // The reference board id as stored: -1 while none is set (no exception).
  int getStoredRefID() const { return refID_; }
  std::map<int, Trafo>& poses() { return poses_; }
  const std::map<int, Trafo>& poses() const { return poses_; }

 private:
  TargetMap targets_;
  std::map<int, Trafo> poses_;
  std::map<int, bool> initialised_;
  int refID_ = -1;
};

}  // namespace Orvo
