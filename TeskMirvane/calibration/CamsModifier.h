#pragma once
// Camera modifier: holds the rig's cameras by camera id, as its own duplicates of the cameras it
// was given, names one of them the reference camera, and exposes their free parameters as the
// first block of the flat parameter vector. Abstract.
//
// The rig's coordinate system is the reference camera's as long as that camera's extrinsics are
// the identity; while referenceCameraIsOrigin holds, the reference camera's extrinsics are fixed
// (out of the vector). Every walk over the cameras goes in ascending camera id. The cameras are
// written in place by takeFromParameters and setInitialParameters: a modifier made by the copy
// constructor shares them, one made by duplicate() does not.

#include <map>
#include <set>
#include <vector>

#include "OrvoLib/AttrContainer.h"
#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/calibration/ParameterOwner.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "TeskMirvane/camera/CameraSensor.h"

namespace Orvo {

class CamsModifier : public Tesk_1_1::BaseNode, public ParameterOwner {
 public:
  using CameraMap = std::map<int, Tesk_1_1::SmartPtr<const CameraSensor>>;

  ~CamsModifier() override;

  // The camera of that id; "Camera nto found." for an id without camera.
  virtual Tesk_1_1::SmartPtr<const CameraSensor> getCalibration(int cameraID) const;
  // The cameras (shared, not duplicated), ascending id.
  virtual CameraMap getAllCalibs() const;
  int getNumParameters() const override = 0;
  void takeFromParameters(std::vector<double>& params) override = 0;
  std::vector<double> getParameters() const override = 0;
  // A new modifier of the same class with the same state and its own cameras.
  virtual Tesk_1_1::SmartPtr<CamsModifier> duplicate() const = 0;
  // Start values from the grouped observations and the current state of the other owners.
  virtual void setInitialParameters(const ObservationMap& observations,
                                    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames,
                                    const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) = 0;
  // One block per camera (id = camera id), ascending id, offsets within this modifier's values;
  // cameras without free values have a block of count 0.
  virtual std::vector<ParameterBlock> getParameterBlocks() const = 0;

  // The camera without a counted copy, for the inner loops; "Camera nto found." as above.
  const CameraSensor& getCameraRef(int cameraID) const;
  int getRefId() const { return refID_; }
  bool getReferenceCameraIsOrigin() const { return referenceCameraIsOrigin_; }
  // Stores the flag and fixes (true) or frees (false) the reference camera's extrinsics.
  void setReferenceCameraIsOrigin(bool isOrigin);
  // The camera's extrinsics: rig coordinates to that camera's; "Camera nto found." without camera.
  Trafo getRelativeCamPosition(int cameraID) const;
  // Replaces the camera of that id by a duplicate of `camera` and returns true; false, with
  // nothing changed, for an id without camera. The reference camera stays fixed while
  // referenceCameraIsOrigin holds. A null camera throws, changing nothing.
  bool replaceCameraWithDuplicate(int cameraID, Tesk_1_1::SmartPtr<const CameraSensor> camera);
  // An ArrayContainer with each camera's stored calibration ("channel" = camera id), ascending
  // id, as unnamed children.
  Tesk_1_1::SmartPtr<ArrayContainer> getAsContainer() const;

 protected:
  // Each camera a duplicate of the given one; refID -1 takes the smallest id. Throws "No cams
  // given." for an empty map, "refID not in cams." for an unknown reference, and for a null
  // camera. The reference camera's extrinsics are fixed.
  CamsModifier(const CameraMap& calibs, int refID);
  // Every id gets its own duplicate of the prototype; otherwise as above.
  CamsModifier(const std::set<int>& cameraIDs, const Tesk_1_1::SmartPtr<const CameraSensor>& prototype, int refID);
  // Shares the camera objects.
  CamsModifier(const CamsModifier& other);
  // Takes the cameras over; the source keeps an empty map.
  CamsModifier(CamsModifier&& other) noexcept;
  CamsModifier& operator=(const CamsModifier&) = delete;

  CameraSensor& getMutableCamera(int cameraID);
  // Fixes the reference camera's extrinsics when referenceCameraIsOrigin holds.
  void reapplyReferenceFixing();

  std::map<int, Tesk_1_1::SmartPtr<CameraSensor>> calibs_;
  int refID_ = -1;
  bool referenceCameraIsOrigin_ = true;

 private:
  void finishConstruction(int refID);
};

}  // namespace Orvo
