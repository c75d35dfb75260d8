#pragma once
// One marker seen by one camera in one frame: the ids that place it, the raw ellipse measured in
// the image, the predicted centre correction, and values the host keeps with it. The fit uses an
// observation when "BoardID" >= 0, "MarkerID" >= 0 and "Deactivated" is false.

#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/detection/CircularMarker.h"
#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class Observation : public Mirvane::Container<Observation, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(Observation)

 public:
  MIRVANE_ATTRIBUTE(int, MarkerID, 1)
  MIRVANE_ATTRIBUTE(int, BoardID, 2)
  MIRVANE_ATTRIBUTE(int, CameraID, 3)
  MIRVANE_ATTRIBUTE(int, FrameID, 4)
  MIRVANE_ATTRIBUTE(int, ScannerPositionID, 5)
  MIRVANE_ATTRIBUTE(Tesk_1_1::SVec2d<double>, RawEllipseCenter, 6)  // pixels
  MIRVANE_ATTRIBUTE(double, RawEllipseWidth, 7)                     // full width, pixels
  MIRVANE_ATTRIBUTE(double, RawEllipseHeight, 8)                    // full height, pixels
  MIRVANE_ATTRIBUTE(double, RawEllipseAngle, 9)                     // degrees
  MIRVANE_ATTRIBUTE(double, RawEllipseRadius, 10)
  MIRVANE_ATTRIBUTE(Tesk_1_1::SVec2d<double>, RawEllipseDistortionCorrection, 11)  // (dx, dy) pixels
  MIRVANE_ATTRIBUTE(Tesk_1_1::Vec3d<double>, CamCoords3d, 12)
  MIRVANE_ATTRIBUTE(bool, Deactivated, 13)
  MIRVANE_ATTRIBUTE(double, RawDistance, 14)
  MIRVANE_ATTRIBUTE(Tesk_1_1::SVec2d<double>, EncoderAngles, 15)
  MIRVANE_ATTRIBUTE(bool, ScanHalf, 16)
  MIRVANE_ATTRIBUTE(double, Weight, 17)

  // A new, initialised observation holding the marker's ellipse, correction, id, weight and raw
  // distance; every other attribute has its default.
  static Tesk_1_1::SmartPtr<Observation> createFromCircularMarker(const CircularMarker& marker);
  // Writes the marker's ellipse, correction, id, weight and raw distance; the other attributes
  // keep their values. Throws InternalErrorException, writing nothing, when not initialised.
  void setFromCircularMarker(const CircularMarker& marker);
  // A default marker carrying this observation's ellipse, correction (narrowed to float), id,
  // weight and raw distance.
  CircularMarker getAsCircularMarker() const;
};

}  // namespace Orvo
