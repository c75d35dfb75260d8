/*
 * Builds the attribute table of a stored calibration on the first request, with tokens counting
 * from 1 and both values defaulting to 0.
 */
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(SingleCalibrationContainer, AttrContainer)
MIRVANE_NO_FIELDS(SingleCalibrationContainer)

const Mirvane::AttributeTable* SingleCalibrationContainer::attributeTable() {
  static const Mirvane::AttributeTable table(1, 16, {{L"channel", 0}, {L"majorVersion", 0}});
  return &table;
}

}  // namespace Orvo
