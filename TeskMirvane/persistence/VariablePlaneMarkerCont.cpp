/*
 * Supplies the attribute table of one plane marker, built on the first call and shared by later
 * ones.
 */
#include "TeskMirvane/persistence/VariablePlaneMarkerCont.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(VariablePlaneMarkerCont, AttrContainer)
MIRVANE_NO_FIELDS(VariablePlaneMarkerCont)

const Mirvane::AttributeTable* VariablePlaneMarkerCont::attributeTable() {
  // Tokens count up from 1 in the order written, so MarkerID is 1 and MarkerCoordinate is 5, as in
  // the header.
  static const Mirvane::AttributeTable table(1, 8,
                                             {
                                                 {L"MarkerID", 0},
                                                 {L"BasePoint", Tesk_1_1::Vec3d<double>{}},
                                                 {L"UDir", Tesk_1_1::Vec3d<double>{}},
                                                 {L"VDir", Tesk_1_1::Vec3d<double>{}},
                                                 {L"MarkerCoordinate", Tesk_1_1::Vec3d<double>{}},
                                             });
  return &table;
}

}  // namespace Orvo
