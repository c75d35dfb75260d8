#pragma once
// Frame positioner in which every frame pose is free: six values per frame.

#include "TeskMirvane/calibration/CamSystemPositioner.h"

namespace Orvo {

class IndependentFramePositions : public CamSystemPositioner {
  MIRVANE_DECLARE_CLASS(IndependentFramePositions)
};

}  // namespace Orvo
