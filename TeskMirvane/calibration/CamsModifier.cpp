/*
 * Owns the rig's cameras by id and keeps one of them as the reference. Both constructors validate
 * their input, fill the map with duplicates and end in finishConstruction, which fixes the
 * reference camera's extrinsics. After that, the stored flag and the reference camera's own fixed
 * state have to change together, so setReferenceCameraIsOrigin writes both and a replaced
 * reference camera gets the fixing applied again. The getters hand out the held cameras
 * themselves, so later changes to them show through.
 */
#include "TeskMirvane/calibration/CamsModifier.h"

#include "OrvoLib/Exceptions.h"

namespace Orvo {

CamsModifier::CamsModifier(const CameraMap& calibs, int refID) {
  std::set<int> ids;
  for (const auto& [id, camera] : calibs) ids.insert(id);
  // The emptiness test guards begin(), which must not be dereferenced on an empty set. With ids
  // {2, 5} and refID -1 the reference becomes 2.
  if (refID == -1 && !ids.empty()) refID = *ids.begin();
  if (ids.empty()) ORVO_THROW(L"No cams given.");
  if (ids.count(refID) == 0) ORVO_THROW(L"refID not in cams.");
  // Null cameras are caught in a pass of their own, since the copying loop below dereferences each
  // pointer.
  for (const auto& [id, camera] : calibs) {
    if (!camera) {
      Tesk_1_1::String message(L"No camera given for id: ");
      message << id;
      ORVO_THROW(message);
    }
  }
  for (const auto& [id, camera] : calibs) calibs_[id] = camera->duplicate();
  finishConstruction(refID);
}

CamsModifier::CamsModifier(const std::set<int>& cameraIDs, const Tesk_1_1::SmartPtr<const CameraSensor>& prototype,
                           int refID) {
  if (refID == -1 && !cameraIDs.empty()) refID = *cameraIDs.begin();
  if (cameraIDs.empty()) ORVO_THROW(L"No cams given.");
  if (cameraIDs.count(refID) == 0) ORVO_THROW(L"refID not in cams.");
  if (!prototype) ORVO_THROW(L"No prototype camera given.");
  for (const int id : cameraIDs) calibs_[id] = prototype->duplicate();
  finishConstruction(refID);
}

void CamsModifier::finishConstruction(int refID) {
  refID_ = refID;
  referenceCameraIsOrigin_ = true;
  // at() finds the camera because both constructors have checked that refID is one of the ids.
  calibs_.at(refID_)->fixExtrinsicParameters(true);
}

CamsModifier::CamsModifier(const CamsModifier& other)
    : Tesk_1_1::BaseNode(other),
      ParameterOwner(other),
      calibs_(other.calibs_),
      refID_(other.refID_),
      referenceCameraIsOrigin_(other.referenceCameraIsOrigin_) {}

CamsModifier::CamsModifier(CamsModifier&& other) noexcept
    : Tesk_1_1::BaseNode(other),
      ParameterOwner(other),
      calibs_(std::move(other.calibs_)),
      refID_(other.refID_),
      referenceCameraIsOrigin_(other.referenceCameraIsOrigin_) {
  // The standard leaves a moved-from map valid but unspecified, so clearing it is what guarantees
  // the empty source.
  other.calibs_.clear();
}

CamsModifier::~CamsModifier() = default;

const CameraSensor& CamsModifier::getCameraRef(int cameraID) const {
  const auto it = calibs_.find(cameraID);
  if (it == calibs_.end()) ORVO_THROW(L"Camera nto found.");
  return *it->second;
}

CameraSensor& CamsModifier::getMutableCamera(int cameraID) {
  const auto it = calibs_.find(cameraID);
  if (it == calibs_.end()) ORVO_THROW(L"Camera nto found.");
  return *it->second;
}

Tesk_1_1::SmartPtr<const CameraSensor> CamsModifier::getCalibration(int cameraID) const {
  const auto it = calibs_.find(cameraID);
  if (it == calibs_.end()) ORVO_THROW(L"Camera nto found.");
  return it->second;
}

CamsModifier::CameraMap CamsModifier::getAllCalibs() const {
  CameraMap calibs;
  // The map is rebuilt because its pointers change from mutable to const cameras; the cameras stay
  // shared.
  for (const auto& [id, camera] : calibs_) calibs.emplace(id, camera);
  return calibs;
}

void CamsModifier::setReferenceCameraIsOrigin(bool isOrigin) {
  referenceCameraIsOrigin_ = isOrigin;
  getMutableCamera(refID_).fixExtrinsicParameters(isOrigin);
}

void CamsModifier::reapplyReferenceFixing() {
  if (referenceCameraIsOrigin_) getMutableCamera(refID_).fixExtrinsicParameters(true);
}

Trafo CamsModifier::getRelativeCamPosition(int cameraID) const { return Trafo(getCalibration(cameraID)); }

bool CamsModifier::replaceCameraWithDuplicate(int cameraID, Tesk_1_1::SmartPtr<const CameraSensor> camera) {
  const auto it = calibs_.find(cameraID);
  if (it == calibs_.end()) return false;
  // Tested after the lookup, so an unknown id returns false even when the camera is null.
  if (!camera) ORVO_THROW(L"No camera given.");
  it->second = camera->duplicate();
  // The duplicate brings its own fixed or free extrinsics, which would otherwise override the rule
  // for the reference camera.
  if (cameraID == refID_) reapplyReferenceFixing();
  return true;
}

Tesk_1_1::SmartPtr<ArrayContainer> CamsModifier::getAsContainer() const {
  Tesk_1_1::SmartPtr<ArrayContainer> array(new ArrayContainer(0, nullptr));
  array->init(0, nullptr);
  for (const auto& [id, camera] : calibs_) {
    // The id is written into the container as its channel because the children are added without
    // names.
    const Tesk_1_1::SmartPtr<SingleCalibrationContainer> stored = camera->getContainer();
    stored->channel(id);
    array->addField(stored.get(), Tesk_1_1::String::NIL, AttrContainer::kDynamicFieldFlags);
  }
  return array;
}

}  // namespace Orvo
