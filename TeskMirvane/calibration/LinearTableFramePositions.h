#pragma once
// Frame positioner in which the rig moves along one straight table axis; only its orientation per frame is free.

#include "TeskMirvane/calibration/CamSystemPositioner.h"

namespace Orvo {

class LinearTableFramePositions : public CamSystemPositioner {
  MIRVANE_DECLARE_CLASS(LinearTableFramePositions)
};

}  // namespace Orvo
