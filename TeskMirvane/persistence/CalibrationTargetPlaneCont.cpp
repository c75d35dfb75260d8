/*
 * Supplies the tables for two attribute lists and one child array, matching the numbers in the
 * header.
 */
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(CalibrationTargetPlaneCont, AttrContainer)

const Mirvane::AttributeTable* CalibrationTargetPlaneCont::attributeTable() {
  // Ids are attribute 1 and coordinates attribute 2; swapping entries would break that match.
  static const Mirvane::AttributeTable table(1, 8,
                                             {
                                                 {L"FixMarkerIDs", std::vector<int>{}},
                                                 {L"FixMarkerCoordinates", std::vector<Tesk_1_1::Vec3d<double>>{}},
                                             });
  return &table;
}

const Mirvane::FieldTable* CalibrationTargetPlaneCont::fieldTable() {
  // The only child, number 0 in the header.
  static const Mirvane::FieldTable table({
      {L"variableMarkers", &ArrayContainer::Class},
  });
  return &table;
}

}  // namespace Orvo
