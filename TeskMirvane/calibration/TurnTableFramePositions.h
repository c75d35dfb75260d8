#pragma once
// Frame positioner in which a table moves the rig; same parameter block as the linear table, no start values of its
// own.

#include "TeskMirvane/calibration/CamSystemPositioner.h"

namespace Orvo {

class TurnTableFramePositions : public CamSystemPositioner {
  MIRVANE_DECLARE_CLASS(TurnTableFramePositions)
};

}  // namespace Orvo
