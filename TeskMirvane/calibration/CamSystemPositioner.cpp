/*
 * Keeps one pose per frame id in an ordered map; lookup and replacement work on existing entries,
 * and saving splits the map into two parallel lists.
 */
#include "TeskMirvane/calibration/CamSystemPositioner.h"

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/persistence/CamSystemPositionerCont.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CamSystemPositioner, Tesk_1_1::BaseNode)

const Trafo& CamSystemPositioner::getFramePosition(int frameID) const {
  const auto it = frames_.find(frameID);
  if (it == frames_.end()) ORVO_THROW(L"No frame with this id.");
  return it->second;
}

bool CamSystemPositioner::replacePose(int frameID, const Trafo& pose) {
  const auto it = frames_.find(frameID);
  if (it == frames_.end()) return false;
  // Assigned in place, so a reference handed out earlier by getFramePosition stays valid and shows
  // the new pose.
  it->second = pose;
  return true;
}

std::vector<ParameterBlock> CamSystemPositioner::getParameterBlocks() const {
  const int n = getNumParameters();
  // No values means no block, not an empty one; 12 values would give {-1, 0, 12}.
  if (n == 0) return {};
  return {ParameterBlock{-1, 0, n}};
}

Tesk_1_1::SmartPtr<CamSystemPositionerCont> CamSystemPositioner::getAsContainer() const {
  Tesk_1_1::SmartPtr<CamSystemPositionerCont> container(new CamSystemPositionerCont(0, nullptr));
  container->init(0, nullptr);
  // Virtual, so a derived override decides what is stored.
  writeToContainer(container);
  return container;
}

void CamSystemPositioner::writeToContainer(const Tesk_1_1::SmartPtr<CamSystemPositionerCont>& container) const {
  std::vector<int> ids;
  std::vector<Tesk_1_1::Mat4d<double>> poses;
  // One pass fills both lists, keeping index i on the same frame: {2: A, 7: B} gives ids 2, 7 and
  // matrices A, B.
  for (const auto& [id, pose] : frames_) {
    ids.push_back(id);
    poses.push_back(pose.getMat4dd());
  }
  container->FrameIds(ids);
  container->FramePositions(poses);
}

}  // namespace Orvo
