#include "TeskMirvane/calibration/CamSystemPositioner.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CamSystemPositioner, Tesk_1_1::BaseNode)

}  // namespace Orvo
