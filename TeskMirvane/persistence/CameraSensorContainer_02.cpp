/*
 * Supplies the attributes this container adds to those of SingleCalibrationContainer_00, with no
 * further child fields.
 */
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(CameraSensorContainer_02, SingleCalibrationContainer_00)
MIRVANE_NO_FIELDS(CameraSensorContainer_02)

const Mirvane::AttributeTable* CameraSensorContainer_02::attributeTable() {
  // Numbering starts at 1 again for this class, although its base is itself a container. The depth
  // parameters are listed with non-zero values, unlike the resolution and version.
  static const Mirvane::AttributeTable table(1, 16,
                                             {
                                                 {L"sensorResolution", Tesk_1_1::SVec2d<unsigned int>{0, 0}},
                                                 {L"minorVersion", 0},
                                                 {L"ddParamSC", Tesk_1_1::SVec2d<double>{1.0, 0.0065}},
                                                 {L"ddParamExp", Tesk_1_1::Vec3d<double>{0.25, 3.0, 5.0}},
                                             });
  return &table;
}

}  // namespace Orvo
