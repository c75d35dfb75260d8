#pragma once
// One variable marker of a stored plane target: its id, the plane's base point and directions, and
// the marker's coordinate.

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class VariablePlaneMarkerCont : public Mirvane::Container<VariablePlaneMarkerCont, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(VariablePlaneMarkerCont)

 public:
  MIRVANE_ATTRIBUTE(int, MarkerID, 1)
  MIRVANE_ATTRIBUTE(Tesk_1_1::Vec3d<double>, BasePoint, 2)
  MIRVANE_ATTRIBUTE(Tesk_1_1::Vec3d<double>, UDir, 3)
  MIRVANE_ATTRIBUTE(Tesk_1_1::Vec3d<double>, VDir, 4)
  MIRVANE_ATTRIBUTE(Tesk_1_1::Vec3d<double>, MarkerCoordinate, 5)
};

}  // namespace Orvo
