#include "TeskMirvane/detection/EllipseDetectionDistortionCorrection.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(EllipseDetectionDistortionCorrection, Tesk_1_1::BaseNode)

EllipseDetectionDistortionCorrection::~EllipseDetectionDistortionCorrection() = default;

}  // namespace Orvo
