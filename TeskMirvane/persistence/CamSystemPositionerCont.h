#pragma once
// The stored frame poses of a camera-system positioner: frame ids and poses, in parallel.

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class CamSystemPositionerCont : public Mirvane::Container<CamSystemPositionerCont, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(CamSystemPositionerCont)

 public:
  MIRVANE_ATTRIBUTE(std::vector<int>, FrameIds, 1)
  MIRVANE_ATTRIBUTE(std::vector<Tesk_1_1::Mat4d<double>>, FramePositions, 2)
};

}  // namespace Orvo
