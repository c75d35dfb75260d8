/*
 * Supplies an empty default for the marker update hook, so targets independent of the cameras need
 * not override it.
 */
#include "TeskMirvane/calibration/CalibrationTargetBase.h"

namespace Orvo {

void CalibrationTargetBase::updateCameraDependentMarkers(
    const Tesk_1_1::SmartPtr<const CamsModifier>& /*cams*/,
    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& /*frames*/,
    const Tesk_1_1::SmartPtr<const BoardsPositioner>& /*boards*/, int /*boardID*/) {}

}  // namespace Orvo
