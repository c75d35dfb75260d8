/*
 * Supplies the attribute and child tables behind the accessors declared in the header, each built
 * once on first use.
 */
#include "TeskMirvane/persistence/CalibrationContainer.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(CalibrationContainer, AttrContainer)

const Mirvane::AttributeTable* CalibrationContainer::attributeTable() {
  // Entries follow the header's numbers 1 to 5, and each value has its member's type, hence 0.0
  // for the double.
  static const Mirvane::AttributeTable table(1, 16,
                                             {
                                                 {L"calibrationDate", Tesk_1_1::String::NIL},
                                                 {L"calibrationTimestamp", 0.0},
                                                 {L"serialNumber", Tesk_1_1::String::NIL},
                                                 {L"skipList", std::vector<int>{}},
                                                 {L"trackList", std::vector<int>{}},
                                             });
  return &table;
}

const Mirvane::FieldTable* CalibrationContainer::fieldTable() {
  // Children count from 0: cameraCalibrations, then customMatrices.
  static const Mirvane::FieldTable table({
      {L"cameraCalibrations", &ArrayContainer::Class},
      {L"customMatrices", &ArrayContainer::Class},
  });
  return &table;
}

}  // namespace Orvo
