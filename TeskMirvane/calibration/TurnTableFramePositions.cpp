/*
 * Constructs the positioner by handing the table values to TableFramePositioner and copies it
 * through duplicateAs, returning the copy as its base type.
 */
#include "TeskMirvane/calibration/TurnTableFramePositions.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(TurnTableFramePositions, CamSystemPositioner)

TurnTableFramePositions::TurnTableFramePositions(const std::map<int, double>& tableValues)
    : TableFramePositioner(tableValues) {}

Tesk_1_1::SmartPtr<CamSystemPositioner> TurnTableFramePositions::duplicate() const {
  return duplicateAs<TurnTableFramePositions>();
}

}  // namespace Orvo
