#include "TeskMirvane/calibration/LinearTableFramePositions.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(LinearTableFramePositions, CamSystemPositioner)

}  // namespace Orvo
