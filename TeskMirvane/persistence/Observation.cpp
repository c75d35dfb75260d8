/*
 * Holds the schema of a stored observation and converts between it and a circular marker. Both
 * directions go through the generated accessors, which find attributes by token, so the order of
 * the default table has to agree with the tokens in the class declaration. Writing needs a
 * container that has been through init, while reading also works without it and then yields zeros.
 */
#include "TeskMirvane/persistence/Observation.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(Observation, AttrContainer)
MIRVANE_NO_FIELDS(Observation)

const Mirvane::AttributeTable* Observation::attributeTable() {
  // Tokens count up from 1 in this order, giving MarkerID 1 and Weight 17. Each default's C++ type
  // also fixes the type code that setters check: 1.0 makes Weight a double, and a plain 1 would
  // make its setter throw.
  static const Mirvane::AttributeTable table(
      1, 8,
      {
          {L"MarkerID", 0},
          {L"BoardID", 0},
          {L"CameraID", 0},
          {L"FrameID", 0},
          {L"ScannerPositionID", 0},
          {L"RawEllipseCenter", Tesk_1_1::SVec2d<double>{0.0, 0.0}},
          {L"RawEllipseWidth", 0.005},
          {L"RawEllipseHeight", 0.005},
          {L"RawEllipseAngle", 0.005},
          {L"RawEllipseRadius", 0.005},
          {L"RawEllipseDistortionCorrection", Tesk_1_1::SVec2d<double>{0.0, 0.0}},
          {L"CamCoords3d", Tesk_1_1::Vec3d<double>{0.0, 0.0, 0.0}},
          {L"Deactivated", false},
          {L"RawDistance", 0.0},
          {L"EncoderAngles", Tesk_1_1::SVec2d<double>{0.0, 0.0}},
          {L"ScanHalf", false},
          {L"Weight", 1.0},
      });
  return &table;
}

Tesk_1_1::SmartPtr<Observation> Observation::createFromCircularMarker(const CircularMarker& marker) {
  Tesk_1_1::SmartPtr<Observation> observation(new Observation(0, nullptr));
  // The constructor creates no attributes, so without this call the setter below would throw.
  observation->init(0, nullptr);
  observation->setFromCircularMarker(marker);
  return observation;
}

void Observation::setFromCircularMarker(const CircularMarker& marker) {
  // Every attribute exists or none does (init creates them together), so checking the first one
  // keeps a failed call from writing anything.
  Mirvane::writableAttribute(*this, 1, kTypeInt);
  RawEllipseCenter({static_cast<double>(marker.ellipse.center.x), static_cast<double>(marker.ellipse.center.y)});
  RawEllipseAngle(static_cast<double>(marker.ellipse.angle));
  RawEllipseWidth(static_cast<double>(marker.ellipse.size.width));
  RawEllipseHeight(static_cast<double>(marker.ellipse.size.height));
  RawEllipseDistortionCorrection(
      {static_cast<double>(marker.correction[0]), static_cast<double>(marker.correction[1])});
  MarkerID(marker.id);
  Weight(marker.weight);
  RawDistance(marker.rawDistance);
}

CircularMarker Observation::getAsCircularMarker() const {
  CircularMarker marker;
  const Tesk_1_1::SVec2d<double> center = RawEllipseCenter();
  marker.ellipse.center = cv::Point2f(static_cast<float>(center.x), static_cast<float>(center.y));
  marker.ellipse.angle = static_cast<float>(RawEllipseAngle());
  marker.ellipse.size.height = static_cast<float>(RawEllipseHeight());
  marker.ellipse.size.width = static_cast<float>(RawEllipseWidth());
  const Tesk_1_1::SVec2d<double> correction = RawEllipseDistortionCorrection();
  marker.correction = cv::Vec2f(static_cast<float>(correction.x), static_cast<float>(correction.y));
  marker.id = MarkerID();
  // Before init this reads 0, not the declared default of 1.0.
  marker.weight = Weight();
  marker.rawDistance = RawDistance();
  return marker;
}

}  // namespace Orvo
