// The observation record and its conversion to and from the marker record.
#include <gtest/gtest.h>

#include <utility>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/detection/CircularMarker.h"
#include "TeskMirvane/persistence/Observation.h"

namespace {

using Tesk_1_1::SmartPtr;
using Tesk_1_1::SVec2d;
using Tesk_1_1::Vec3d;

CircularMarker sampleMarker() {
  CircularMarker m;
  m.ellipse = cv::RotatedRect(cv::Point2f(100.5f, 200.25f), cv::Size2f(12.f, 10.f), 30.f);
  m.id = 1017;
  m.weight = 0.5;
  m.rawDistance = 2.0;
  m.correction = cv::Vec2f(0.1f, -0.2f);
  m.quality = 0.9;
  m.codeAngle = 1.25;
  m.codeRadiusFactor = 1.8;
  m.diameter = 12.0;
  return m;
}

// Checks the attributes for which a marker has no value: they must stay as init() sets them.
// RawEllipseRadius is the one with a default other than zero or false, and it is not derived from
// the ellipse size.
void expectDefaultsExceptMarkerFields(const Orvo::Observation& o) {
  EXPECT_EQ(o.BoardID(), 0);
  EXPECT_EQ(o.CameraID(), 0);
  EXPECT_EQ(o.FrameID(), 0);
  EXPECT_EQ(o.ScannerPositionID(), 0);
  EXPECT_EQ(o.RawEllipseRadius(), 0.005);
  EXPECT_EQ(o.CamCoords3d(), (Vec3d<double>{}));
  EXPECT_FALSE(o.Deactivated());
  EXPECT_EQ(o.EncoderAngles(), (SVec2d<double>{}));
  EXPECT_FALSE(o.ScanHalf());
}

TEST(Observation, CreatedFromAMarkerHoldsItsValuesWidenedFromFloat) {
  const SmartPtr<Orvo::Observation> o = Orvo::Observation::createFromCircularMarker(sampleMarker());
  ASSERT_NE(o, nullptr);
  // The returned pointer holds the only reference, so the observation is freed with it.
  EXPECT_EQ(o->refCount(), 1);
  EXPECT_EQ(o->RawEllipseCenter(), (SVec2d<double>{100.5, 200.25}));
  EXPECT_EQ(o->RawEllipseWidth(), 12.0);
  EXPECT_EQ(o->RawEllipseHeight(), 10.0);
  EXPECT_EQ(o->RawEllipseAngle(), 30.0);
  EXPECT_EQ(o->RawEllipseDistortionCorrection(), (SVec2d<double>{double(0.1f), double(-0.2f)}));
  // 0.1f widened to double is about 0.1000000015, and that value is kept.
  EXPECT_NE(o->RawEllipseDistortionCorrection().x, 0.1);  // widened, not re-rounded
  EXPECT_EQ(o->MarkerID(), 1017);
  EXPECT_EQ(o->Weight(), 0.5);
  EXPECT_EQ(o->RawDistance(), 2.0);
  expectDefaultsExceptMarkerFields(*o);
}

TEST(Observation, SetFromAMarkerKeepsTheOtherAttributes) {
  // Starts from a default marker, whose id is -1, so the 1017 below can only come from the second
  // marker.
  const SmartPtr<Orvo::Observation> o = Orvo::Observation::createFromCircularMarker(CircularMarker());
  o->BoardID(4);
  o->CameraID(2);
  o->Deactivated(true);
  // Differs both from the default 0.005 and from the sample ellipse's 12 x 10, so resetting or
  // recomputing the radius would fail the test.
  o->RawEllipseRadius(3.5);
  o->setFromCircularMarker(sampleMarker());
  EXPECT_EQ(o->MarkerID(), 1017);
  EXPECT_EQ(o->BoardID(), 4);
  EXPECT_EQ(o->CameraID(), 2);
  EXPECT_TRUE(o->Deactivated());
  EXPECT_EQ(o->RawEllipseRadius(), 3.5);
}

TEST(Observation, ConvertsBackToAMarkerWithDefaultsElsewhere) {
  const CircularMarker in = sampleMarker();
  const SmartPtr<Orvo::Observation> o = Orvo::Observation::createFromCircularMarker(in);
  const CircularMarker out = o->getAsCircularMarker();
  // Exact comparison is right here: each float widened to double and narrowed again gives the same
  // float.
  EXPECT_EQ(out.ellipse.center, in.ellipse.center);
  EXPECT_EQ(out.ellipse.size, in.ellipse.size);
  EXPECT_EQ(out.ellipse.angle, in.ellipse.angle);
  EXPECT_EQ(out.correction, in.correction);
  EXPECT_EQ(out.id, in.id);
  EXPECT_EQ(out.weight, in.weight);
  EXPECT_EQ(out.rawDistance, in.rawDistance);
  const CircularMarker defaults;
  // The observation does not carry these fields. The sample's quality 0.9 is lost on the way and
  // comes back as the marker's default -1.0.
  EXPECT_EQ(out.quality, defaults.quality);
  EXPECT_EQ(out.codeAngle, defaults.codeAngle);
  EXPECT_EQ(out.codeRadiusFactor, defaults.codeRadiusFactor);
  EXPECT_EQ(out.diameter, defaults.diameter);
  EXPECT_EQ(out.sizeFactor, defaults.sizeFactor);
  EXPECT_EQ(out.reserved1, 255.0);
  EXPECT_EQ(out.reserved2, 1.0);
}

TEST(Observation, FreshAndUninitialisedObservationsConvertToMarkers) {
  Orvo::Observation fresh;
  // init() creates the attributes with their defaults; the constructor alone does not, as the
  // second half of the test shows.
  fresh.init(0, nullptr);
  const CircularMarker m = fresh.getAsCircularMarker();
  EXPECT_EQ(m.ellipse.center, cv::Point2f(0.f, 0.f));
  // Width, height and angle share the default 0.005, and the comparison is with its float
  // rounding.
  EXPECT_EQ(m.ellipse.size.width, 0.005f);
  EXPECT_EQ(m.ellipse.size.height, 0.005f);
  EXPECT_EQ(m.ellipse.angle, 0.005f);
  // The observation's default id is 0, not the -1 of a default marker, so a fresh observation does
  // not convert to a default marker.
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.weight, 1.0);

  // Without attributes every field reads the zero value.
  const CircularMarker zero = Orvo::Observation().getAsCircularMarker();
  EXPECT_EQ(zero.ellipse.size.width, 0.f);
  EXPECT_EQ(zero.id, 0);
  // Weight shows the difference best: 1.0 after init(), but 0.0 when there is no attribute to
  // read.
  EXPECT_EQ(zero.weight, 0.0);
}

TEST(Observation, DoublesComeBackRoundedToTheNearestFloat) {
  Orvo::Observation o;
  o.init(0, nullptr);
  // 1e-50 is smaller than the smallest positive float, about 1.4e-45, and so becomes 0. The double
  // 0.1 rounds to 0.1f.
  o.RawEllipseCenter({0.1, 1e-50});
  o.RawEllipseWidth(1.0 / 3.0);
  o.RawEllipseDistortionCorrection({0.3, -0.7});
  const CircularMarker m = o.getAsCircularMarker();
  EXPECT_EQ(m.ellipse.center.x, 0.1f);
  EXPECT_EQ(m.ellipse.center.y, 0.f);
  EXPECT_EQ(m.ellipse.size.width, static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(m.correction, cv::Vec2f(0.3f, -0.7f));
}

TEST(CircularMarker, DefaultsAndCorrectedCentre) {
  const CircularMarker m;
  EXPECT_EQ(m.id, -1);
  EXPECT_EQ(m.quality, -1.0);
  EXPECT_EQ(m.weight, 1.0);
  EXPECT_EQ(m.codeRadiusFactor, 1.0);
  EXPECT_EQ(m.sizeFactor, 1.0);
  EXPECT_EQ(m.diameter, 0.0);
  EXPECT_EQ(m.codeAngle, 0.0);
  EXPECT_EQ(m.rawDistance, 0.0);
  EXPECT_EQ(m.correction, cv::Vec2f(0.f, 0.f));
  EXPECT_EQ(m.reserved1, 255.0);
  EXPECT_EQ(m.reserved2, 1.0);
  EXPECT_EQ(m.ellipse.center, cv::Point2f(0.f, 0.f));
  EXPECT_EQ(m.ellipse.size, cv::Size2f(0.f, 0.f));
  EXPECT_EQ(m.ellipse.angle, 0.f);

  CircularMarker c;
  c.ellipse = cv::RotatedRect(cv::Point2f(10.f, 20.f), cv::Size2f(6.f, 4.f), 15.f);
  // With the default correction of zero the corrected centre is the raw one.
  EXPECT_EQ(c.correctedCenter(), c.ellipse.center);
  c.correction = cv::Vec2f(0.25f, -0.5f);
  // The correction is added: 10 + 0.25 = 10.25 and 20 - 0.5 = 19.5, all exact in float.
  EXPECT_EQ(c.correctedCenter(), cv::Point2f(10.25f, 19.5f));
  const cv::RotatedRect e = c.correctedEllipse();
  EXPECT_EQ(e.center, cv::Point2f(10.25f, 19.5f));
  // Only the centre is shifted; size and angle pass through unchanged.
  EXPECT_EQ(e.size, c.ellipse.size);
  EXPECT_EQ(e.angle, c.ellipse.angle);
  EXPECT_EQ(c.ellipse.center, cv::Point2f(10.f, 20.f));  // storing a correction never moves the ellipse
}

TEST(CircularMarker, CopiesAndMovesKeepEveryField) {
  CircularMarker m = sampleMarker();
  // These three are the fields that sampleMarker() leaves at their defaults. With default values,
  // a copy that forgot them would still compare equal.
  m.reserved1 = 7.0;
  m.reserved2 = -3.0;
  m.sizeFactor = 0.75;
  // Compares field by field, so a field added to CircularMarker is covered only once it is listed
  // here as well.
  auto same = [](const CircularMarker& a, const CircularMarker& b) {
    return a.ellipse.center == b.ellipse.center && a.ellipse.size == b.ellipse.size &&
           a.ellipse.angle == b.ellipse.angle && a.codeRadiusFactor == b.codeRadiusFactor &&
           a.sizeFactor == b.sizeFactor && a.diameter == b.diameter && a.codeAngle == b.codeAngle &&
           a.quality == b.quality && a.id == b.id && a.weight == b.weight && a.rawDistance == b.rawDistance &&
           a.correction == b.correction && a.reserved1 == b.reserved1 && a.reserved2 == b.reserved2;
  };
  const CircularMarker copy(m);
  EXPECT_TRUE(same(copy, m));
  // Moves from a second copy, because m is still needed as the reference for the comparisons.
  CircularMarker source = m;
  const CircularMarker moved(std::move(source));
  EXPECT_TRUE(same(moved, m));
  CircularMarker assigned;
  assigned = m;
  EXPECT_TRUE(same(assigned, m));
}

}  // namespace
