#pragma once
// Camera modifier in which every camera keeps its own intrinsic and extrinsic parameters. Its
// block of the flat vector is the free values of every camera (index-map entry i at position i),
// cameras in ascending id. Start values of the extrinsics come from the mean relative poses
// between cameras that see the same boards, expanded breadth-first from the reference camera.

#include "TeskMirvane/calibration/CamsModifier.h"

namespace Orvo {

class RelativeFixCams : public CamsModifier {
 public:
  // Cameras already calibrated: setInitialParameters leaves them as they are.
  RelativeFixCams(const CameraMap& calibs, int refID);
  // Every id starts as its own duplicate of the prototype; setInitialParameters estimates the
  // extrinsics.
  RelativeFixCams(const std::set<int>& cameraIDs, const Tesk_1_1::SmartPtr<const CameraSensor>& prototype, int refID);
  RelativeFixCams(const RelativeFixCams& other) = default;
  RelativeFixCams(RelativeFixCams&& other) noexcept = default;
  ~RelativeFixCams() override;

  // Replaces each of this modifier's cameras by a duplicate of the given map's camera of the same
  // id (other ids of the map are ignored). Every id is checked first: an id the map lacks (or a
  // null camera) throws std::out_of_range / InternalErrorException and nothing is replaced. The
  // reference camera stays fixed while referenceCameraIsOrigin holds.
  void setCalibs(CameraMap calibs);
  // Least number of markers of a board that each of two cameras must see in a frame for that
  // view to count in a relative pose (never fewer than four reach the pose estimation).
  void setNumMarkerRequired(int n) { numMarkerRequired_ = n; }
  int getNumMarkerRequired() const { return numMarkerRequired_; }
  bool getCalibrationsGiven() const { return calibrationsGiven_; }

  int getNumParameters() const override;
  std::vector<double> getParameters() const override;
  // "Not enough parameters." (nothing changed) when params holds fewer than getNumParameters().
  void takeFromParameters(std::vector<double>& params) override;
  // Same class, same fields, a duplicate of every camera.
  Tesk_1_1::SmartPtr<CamsModifier> duplicate() const override;
  void setInitialParameters(const ObservationMap& observations,
                            const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames,
                            const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) override;
  std::vector<ParameterBlock> getParameterBlocks() const override;

 private:
  static std::vector<double> getFreeParametersFromCalib(Tesk_1_1::SmartPtr<const CameraSensor> camera);
  static int countFreeParameters(const CameraSensor& camera);
  // Mean pose of camera B relative to camera A (A's coordinates to B's) over the views both see;
  // returns the number of views used (0: result untouched).
  int getRelativeTrafo(Trafo& result, int cameraA, int cameraB, const ObservationMap& observations,
                       const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames,
                       const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) const;

  bool calibrationsGiven_ = false;
  int numMarkerRequired_ = 4;
};

}  // namespace Orvo
