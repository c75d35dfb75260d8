/*
 * Supplies the attribute table for a container that has no child fields of its own.
 */
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(CalibrationTargetFixMarkersCont, AttrContainer)
MIRVANE_NO_FIELDS(CalibrationTargetFixMarkersCont)

const Mirvane::AttributeTable* CalibrationTargetFixMarkersCont::attributeTable() {
  // The order matches attribute numbers 1 and 2 in the header; nothing here enforces equal lengths
  // of the two lists.
  static const Mirvane::AttributeTable table(1, 8,
                                             {
                                                 {L"MarkerIDs", std::vector<int>{}},
                                                 {L"MarkerCoordinates", std::vector<Tesk_1_1::Vec3d<double>>{}},
                                             });
  return &table;
}

}  // namespace Orvo
