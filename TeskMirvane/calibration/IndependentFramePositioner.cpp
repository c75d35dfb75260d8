#include "TeskMirvane/calibration/IndependentFramePositioner.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(IndependentFramePositions, CamSystemPositioner)

}  // namespace Orvo
