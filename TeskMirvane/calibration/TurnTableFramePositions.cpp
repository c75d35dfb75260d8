#include "TeskMirvane/calibration/TurnTableFramePositions.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(TurnTableFramePositions, CamSystemPositioner)

}  // namespace Orvo
