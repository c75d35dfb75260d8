#pragma once
// Frame positioner: for every frame id the pose F that maps reference-board coordinates into the
// rig's coordinates of that frame (X_cam = E·F·B·m). Abstract; the concrete positioners give the
// parameter block and the start values. Frames are visited in ascending id everywhere, so two
// positioners holding the same frame ids lay their values out alike.

#include <map>

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/calibration/ParameterOwner.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "TeskMirvane/persistence/ModuleEntry.h"

namespace Orvo {

class CamSystemPositionerCont;

class CamSystemPositioner : public Tesk_1_1::BaseNode, public ParameterOwner {
  MIRVANE_DECLARE_CLASS(CamSystemPositioner)

 public:
  using FrameMap = std::map<int, Trafo>;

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
  // "FrameIds" ascending and "FramePositions" in the same order.
  virtual Tesk_1_1::SmartPtr<CamSystemPositionerCont> getAsContainer() const;
  // A copy of the frame poses.
  virtual FrameMap getAllFrames() const { return frames_; }
  // Blocks of this positioner's values by frame (offsets within its own values). Here one block
  // (id -1) over all values; positioners whose frames own separate values give one per frame.
  virtual std::vector<ParameterBlock> getParameterBlocks() const;

  // "No frame with this id." for an id without pose.
  const Trafo& getFramePosition(int frameID) const;
  // Replaces an existing pose; false, with nothing changed, for an id without.
  bool replacePose(int frameID, const Trafo& pose);

 protected:
  CamSystemPositioner() = default;
  CamSystemPositioner(const CamSystemPositioner&) = default;
  CamSystemPositioner(CamSystemPositioner&&) = default;
  CamSystemPositioner& operator=(const CamSystemPositioner&) = default;
  CamSystemPositioner& operator=(CamSystemPositioner&&) = default;

  virtual void writeToContainer(const Tesk_1_1::SmartPtr<CamSystemPositionerCont>& container) const;

  FrameMap frames_;
};

}  // namespace Orvo
