/*
 * Supplies the two attributes added to SingleCalibrationContainer_00, with no further child
 * fields.
 */
#include "TeskMirvane/persistence/CameraSensorFisheyeCont.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(CameraSensorFisheyeCont, SingleCalibrationContainer_00)
MIRVANE_NO_FIELDS(CameraSensorFisheyeCont)

const Mirvane::AttributeTable* CameraSensorFisheyeCont::attributeTable() {
  // The order matches header numbers 1 and 2, and the resolution's element type must stay unsigned
  // int as declared there.
  static const Mirvane::AttributeTable table(1, 16,
                                             {
                                                 {L"sensorResolution", Tesk_1_1::SVec2d<unsigned int>{0, 0}},
                                                 {L"minorVersion", 0},
                                             });
  return &table;
}

}  // namespace Orvo
