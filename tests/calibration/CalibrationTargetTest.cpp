/*
 * Checks the two kinds of calibration target and the variable marker that the plane target is made
 * of. A fixed target has no parameters; a plane target exposes two per variable marker, its
 * coordinates along two orthogonal directions, ordered by marker id. Positions are built from base
 * point and directions when parameters are taken, so a marker that started off its plane lands on
 * it. Both kinds are also written to containers, sent through JSON and read back, and a refused
 * container must leave the target as it was.
 */
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>
#include <vector>

#include "CalibrationTestSupport.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/CalibrationTargetPlane.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"
#include "TeskMirvane/persistence/VariablePlaneMarkerCont.h"

namespace {

using calibration_test::internalErrorOf;
using calibration_test::throughJson;
using Orvo::CalibrationTargetFixMarkers;
using Orvo::CalibrationTargetPlane;
using VariableMarker = CalibrationTargetPlane::VariablePlaneMarker;
using Tesk_1_1::SmartPtr;

// Neither kind of target needs observations, cameras or frames for its start values, so empty and
// null arguments serve throughout.
const Orvo::ObservationMap kNoObservations;
const SmartPtr<const Orvo::CamsModifier> kNoCams;
const SmartPtr<const Orvo::CamSystemPositioner> kNoFrames;

// The two lists are passed on without comparing their lengths, so that tests can build containers
// whose ids and coordinates do not match.
SmartPtr<Orvo::CalibrationTargetFixMarkersCont> fixContainer(const std::vector<int>& ids,
                                                             const std::vector<Tesk_1_1::Vec3d<double>>& coords) {
  SmartPtr<Orvo::CalibrationTargetFixMarkersCont> c(new Orvo::CalibrationTargetFixMarkersCont(0, nullptr));
  c->init(0, nullptr);
  c->MarkerIDs(ids);
  c->MarkerCoordinates(coords);
  return c;
}

// Listed out of order on purpose: the map sorts by id, and the container is expected to hold 1001,
// 1003, 10001.
const std::map<int, cv::Point3d> kFixMarkers = {{1003, {0, 0, 0}}, {1001, {10, 0, 0}}, {10001, {0, 10, 0.5}}};

TEST(CalibrationTargetFixMarkers, HasNoParameters) {
  CalibrationTargetFixMarkers target(kFixMarkers);
  EXPECT_EQ(target.getNumParameters(), 0);
  EXPECT_TRUE(target.getParameters().empty());
  std::vector<double> params = {1, 2, 3, 4, 5};
  // A target without parameters must leave the vector whole, since the values in it belong to
  // whoever reads next.
  target.takeFromParameters(params);
  EXPECT_EQ(params, (std::vector<double>{1, 2, 3, 4, 5}));
  target.setInitialParameters(kNoObservations, kNoCams, kNoFrames, 1);
  EXPECT_EQ(target.getMarkers(), kFixMarkers);
  EXPECT_EQ(target.getMarkerPosition(10001), cv::Point3d(0, 10, 0.5));
  EXPECT_EQ(internalErrorOf([&] { target.getMarkerPosition(1002); }), "Marker not found.");
}

TEST(CalibrationTargetFixMarkers, ContainerSurvivesJsonAndReadsBackEqual) {
  const CalibrationTargetFixMarkers target(kFixMarkers);
  const SmartPtr<Orvo::AttrContainer> written = target.getAsContainer();
  const auto* fix = Orvo::containerCast<Orvo::CalibrationTargetFixMarkersCont>(written.get());
  ASSERT_NE(fix, nullptr);
  EXPECT_EQ(fix->MarkerIDs(), (std::vector<int>{1001, 1003, 10001}));
  // Ids and coordinates are matched by index, so entry 2 belongs to marker 10001.
  EXPECT_EQ(fix->MarkerCoordinates()[2], Tesk_1_1::Vec3d<double>(0, 10, 0.5));

  const SmartPtr<Orvo::AttrContainer> stored = throughJson(*written);
  EXPECT_TRUE(stored->isEqualTo(*written));
  // Starts with a marker that is not in the container, which shows that reading replaces the
  // markers and does not merge them.
  CalibrationTargetFixMarkers read(std::map<int, cv::Point3d>{{5, {1, 1, 1}}});
  ASSERT_TRUE(read.readFromContainer(stored));
  EXPECT_EQ(read.getMarkers(), kFixMarkers);
  // The second way in: the constructor reads the same container and must give the same markers.
  const CalibrationTargetFixMarkers constructed(SmartPtr<const Orvo::CalibrationTargetFixMarkersCont>(
      Orvo::containerCast<Orvo::CalibrationTargetFixMarkersCont>(stored.get())));
  EXPECT_EQ(constructed.getMarkers(), kFixMarkers);
}

TEST(CalibrationTargetFixMarkers, ReadingPairsIdsWithCoordinatesAndRefusesBrokenContainers) {
  CalibrationTargetFixMarkers target(kFixMarkers);
  // The list lengths match, so the container is accepted although id 3 occurs twice; the later
  // coordinates (4, 5, 6) win.
  ASSERT_TRUE(target.readFromContainer(fixContainer({3, 3}, {{1, 2, 3}, {4, 5, 6}})));
  EXPECT_EQ(target.getMarkers(), (std::map<int, cv::Point3d>{{3, {4, 5, 6}}}));

  // Refused containers leave the target as it was.
  const std::map<int, cv::Point3d> before = target.getMarkers();
  SmartPtr<Orvo::CalibrationTargetPlaneCont> otherClass(new Orvo::CalibrationTargetPlaneCont(0, nullptr));
  otherClass->init(0, nullptr);
  // Three ids for two coordinates. On an existing target this returns false, while the constructor
  // below throws for the same kind of mismatch.
  EXPECT_FALSE(target.readFromContainer(fixContainer({1, 2, 3}, {{1, 2, 3}, {4, 5, 6}})));
  EXPECT_FALSE(target.readFromContainer(otherClass));
  EXPECT_FALSE(target.readFromContainer(nullptr));
  EXPECT_EQ(target.getMarkers(), before);

  EXPECT_EQ(
      internalErrorOf([] { CalibrationTargetFixMarkers(SmartPtr<const Orvo::CalibrationTargetFixMarkersCont>()); }),
      "Error creating calibration board from given container.");
  EXPECT_EQ(internalErrorOf([] {
              CalibrationTargetFixMarkers(fixContainer({1, 2}, {{1, 2, 3}}));
            }),
            "Error creating calibration board from given container.");
}

TEST(VariablePlaneMarker, PlaneCoordinatesAndNormal) {
  // The position lies 3 above the plane. The parameters are its dot products with the two
  // directions, so they give 1 and 2 and say nothing of the height.
  VariableMarker m({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 2, 3});
  EXPECT_EQ(m.getParameters(), (std::vector<double>{1, 2}));
  EXPECT_EQ(m.getNormal(), cv::Point3d(0, 0, 1));
  std::vector<double> params = {1, 2, 7};
  // Two values are taken from the front and 7 stays. The position is rebuilt from the base, so the
  // height of 3 disappears although the values are those it already had.
  m.takeFromParameters(params);
  EXPECT_EQ(m.getPosition(), cv::Point3d(1, 2, 0));
  EXPECT_EQ(params, (std::vector<double>{7}));

  // A tilted plane with non-unit directions: closed form base + u·U + v·V.
  VariableMarker tilted({1, 1, 1}, {0, 2, 2}, {3, 0, 0}, {0, 0, 0});
  std::vector<double> uv = {0.5, -1.0};
  tilted.takeFromParameters(uv);
  EXPECT_EQ(tilted.getPosition(), cv::Point3d(-2, 2, 2));
  EXPECT_EQ(tilted.getParameters(), (std::vector<double>{4, -9}));  // (p - base)·U, (p - base)·V
  EXPECT_EQ(tilted.getNormal(), cv::Point3d(0, 6, -6));

  // Never reads past a short vector.
  std::vector<double> one = {4};
  EXPECT_EQ(internalErrorOf([&] { tilted.takeFromParameters(one); }), "Not enough parameters.");
  EXPECT_EQ(one, (std::vector<double>{4}));
  EXPECT_EQ(tilted.getPosition(), cv::Point3d(-2, 2, 2));
}

// The limit applies to the size of the dot product itself, not to the angle: 0.000004 passes and
// 0.00001 does not, with either sign. Stretching u to 10 turns 0.000004 into 0.00004, which is
// refused. In the last case the product overflows to infinity and must still be refused.
TEST(VariablePlaneMarker, DirectionsMustBeOrthogonal) {
  const struct {
    cv::Point3d u, v;
    bool ok;
  } cases[] = {
      {{1, 0, 0}, {0.000004, 1, 0}, true},   {{1, 0, 0}, {-0.000004, 1, 0}, true},  {{1, 0, 0}, {0.00001, 1, 0}, false},
      {{1, 0, 0}, {-0.00001, 1, 0}, false},  {{10, 0, 0}, {0.000004, 1, 0}, false},  // lengths count in the dot product
      {{1e200, 0, 0}, {1e200, 0, 0}, false},                                         // far beyond any integer
  };
  for (const auto& c : cases) {
    // When nothing is thrown the helper returns the placeholder text, which is what an accepted
    // pair expects.
    const std::string error = internalErrorOf([&] { VariableMarker({0, 0, 0}, c.u, c.v, {0, 0, 0}); });
    EXPECT_EQ(error, c.ok ? "<no InternalErrorException>" : "Base directions must be orthogonal") << c.u << c.v;
  }
}

// Three variable markers (ids 20, 21, 7) and six fixed ones, 7 also fixed.
CalibrationTargetPlane makePlaneTarget(size_t fixedCount = 6) {
  // The target gets fixedCount + 1 fixed markers, because id 7 is added to those from the loop.
  // Tests that need exactly six therefore pass 5.
  std::unordered_map<int, cv::Point3d> fixed;
  for (size_t i = 0; i < fixedCount; ++i) fixed[int(i) + 1] = cv::Point3d(double(i), 2.0 * double(i), 0.0);
  // Far away from the variable marker of the same id at (1, 1, 1), so a lookup shows plainly which
  // of the two was used.
  fixed[7] = {100, 100, 100};
  std::unordered_map<int, VariableMarker> variable;
  variable.emplace(21, VariableMarker({0, 0, 5}, {1, 0, 0}, {0, 1, 0}, {1, 2, 6}));
  variable.emplace(20, VariableMarker({1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {3, 4, 5}));
  variable.emplace(7, VariableMarker({0, 0, 0}, {0.6, 0.8, 0}, {0, 0, 1}, {1, 1, 1}));
  return CalibrationTargetPlane(fixed, variable);
}

// The markers were inserted as 21, 20, 7, but the parameters follow the ids. For marker 20, p - b
// is (2, 4, 5), and with u along z and v along y this gives 5 and then 4.
TEST(CalibrationTargetPlane, ParametersInAscendingMarkerId) {
  CalibrationTargetPlane target = makePlaneTarget();
  EXPECT_EQ(target.getNumParameters(), 6);
  // ids 7, 20, 21: (p - b)·u, (p - b)·v of each.
  const std::vector<double> expected = {0.6 + 0.8, 1.0, 5.0, 4.0, 1.0, 2.0};
  const std::vector<double> params = target.getParameters();
  ASSERT_EQ(params.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(params[i], expected[i], 1e-15) << i;

  // Enough for two markers but not for three, so the whole vector is refused and nothing is taken
  // from it.
  std::vector<double> five = {1, 2, 3, 4, 5};
  EXPECT_EQ(internalErrorOf([&] { target.takeFromParameters(five); }), "Not enough parameters.");
  EXPECT_EQ(calibration_test::throwingFunctionOf([&] { target.takeFromParameters(five); }),
            "Orvo::CalibrationTargetPlane::takeFromParameters");
  EXPECT_EQ(five.size(), 5u);
  EXPECT_EQ(target.getMarkerPosition(21), cv::Point3d(1, 2, 6));

  std::vector<double> eight = {1, 2, 3, 4, 5, 6, 70, 80};
  target.takeFromParameters(eight);
  EXPECT_EQ(eight, (std::vector<double>{70, 80}));
  // Marker 7 takes 1 and 2: 1 * (0.6, 0.8, 0) + 2 * (0, 0, 1) = (0.6, 0.8, 2). Marker 20 takes 3
  // and 4, and marker 21 takes 5 and 6.
  EXPECT_EQ(target.getMarkerPosition(7), cv::Point3d(0.6, 0.8, 2));
  EXPECT_EQ(target.getMarkerPosition(20), cv::Point3d(1, 4, 3));
  EXPECT_EQ(target.getMarkerPosition(21), cv::Point3d(5, 6, 5));
}

// The rule holds for a single lookup and for the merged map, where id 7 counts once: seven fixed
// and three variable markers give nine entries.
TEST(CalibrationTargetPlane, VariableMarkerWinsOverFixedOfTheSameId) {
  const CalibrationTargetPlane target = makePlaneTarget();
  EXPECT_EQ(target.getMarkerPosition(7), cv::Point3d(1, 1, 1));
  EXPECT_EQ(target.getMarkerPosition(3), cv::Point3d(2, 4, 0));
  const std::map<int, cv::Point3d> markers = target.getMarkers();
  EXPECT_EQ(markers.size(), 9u);  // fixed 1..6, 7 (variable), 20, 21
  EXPECT_EQ(markers.at(7), cv::Point3d(1, 1, 1));
  EXPECT_EQ(markers.at(21), cv::Point3d(1, 2, 6));
  EXPECT_EQ(internalErrorOf([&] { target.getMarkerPosition(42); }), "Cannot find marker with id: 42");
}

TEST(CalibrationTargetPlane, StartValuesProjectVariableMarkersOntoTheirPlanes) {
  CalibrationTargetPlane sixFixed = makePlaneTarget(5);  // ids 1..5 plus 7
  CalibrationTargetPlane fiveFixed = makePlaneTarget(4);
  // The count is checked before any marker moves, so marker 21 keeps its position off the plane
  // after the refusal.
  EXPECT_EQ(internalErrorOf([&] { fiveFixed.setInitialParameters(kNoObservations, kNoCams, kNoFrames, 2); }),
            "At least 6 markers with fix position are required.");
  EXPECT_EQ(fiveFixed.getMarkerPosition(21), cv::Point3d(1, 2, 6));

  // The fixed marker 7 counts towards the six although a variable marker hides it in lookups, and
  // start values must not move it or the other fixed ones.
  const std::map<int, cv::Point3d> fixedBefore = sixFixed.getFixMarkers();
  sixFixed.setInitialParameters(kNoObservations, kNoCams, kNoFrames, 2);
  EXPECT_EQ(sixFixed.getMarkerPosition(21), cv::Point3d(1, 2, 5));  // onto z = 5
  EXPECT_EQ(sixFixed.getMarkerPosition(20), cv::Point3d(1, 4, 5));  // onto x = 1
  // Its coordinate along u is 0.6 + 0.8 = 1.4, so the projected point is 1.4 * (0.6, 0.8) = (0.84,
  // 1.12), with z unchanged at 1.
  const cv::Point3d p7 = sixFixed.getMarkerPosition(7);             // onto the plane 0.8x - 0.6y = 0
  EXPECT_NEAR(p7.x, 0.84, 1e-15);
  EXPECT_NEAR(p7.y, 1.12, 1e-15);
  EXPECT_EQ(p7.z, 1.0);
  EXPECT_EQ(sixFixed.getFixMarkers(), fixedBefore);
}

TEST(CalibrationTargetPlane, ContainerSurvivesJsonAndReadsBackEqual) {
  const CalibrationTargetPlane target = makePlaneTarget();
  const SmartPtr<Orvo::AttrContainer> written = target.getAsContainer();
  const auto* plane = Orvo::containerCast<Orvo::CalibrationTargetPlaneCont>(written.get());
  ASSERT_NE(plane, nullptr);
  ASSERT_NE(plane->variableMarkers(), nullptr);
  ASSERT_EQ(plane->variableMarkers()->getChildCount(), 3u);
  // Children are stored by ascending marker id, so the first is 7; later tests rely on this order
  // when they pick a child by index.
  const auto* first = Orvo::containerCast<Orvo::VariablePlaneMarkerCont>(plane->variableMarkers()->getField(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->MarkerID(), 7);
  EXPECT_EQ(plane->variableMarkers()->getChildName(0), Tesk_1_1::String::NIL);

  const SmartPtr<Orvo::AttrContainer> stored = throughJson(*written);
  EXPECT_TRUE(stored->isEqualTo(*written));
  CalibrationTargetPlane read({}, {});
  ASSERT_TRUE(read.readFromContainer(stored));
  EXPECT_EQ(read.getFixMarkers(), target.getFixMarkers());
  EXPECT_EQ(read.getMarkers(), target.getMarkers());
  EXPECT_EQ(read.getParameters(), target.getParameters());
  ASSERT_EQ(read.getVariableMarkers().size(), 3u);
  // Equal positions alone would not show that base point and directions were stored, and the next
  // parameters taken would then build wrong positions.
  for (const auto& [id, m] : target.getVariableMarkers()) {
    const VariableMarker& r = read.getVariableMarkers().at(id);
    EXPECT_EQ(r.getBasePoint(), m.getBasePoint());
    EXPECT_EQ(r.getUDir(), m.getUDir());
    EXPECT_EQ(r.getVDir(), m.getVDir());
    EXPECT_EQ(r.getPosition(), m.getPosition());
  }
  EXPECT_TRUE(read.getAsContainer()->isEqualTo(*written));
}

TEST(CalibrationTargetPlane, BrokenContainersLeaveTheTargetUnchanged) {
  const SmartPtr<Orvo::AttrContainer> good = makePlaneTarget().getAsContainer();
  std::unordered_map<int, VariableMarker> held;
  // Marker 99 is not in the container and lies off its plane, so the last part can tell whether a
  // read drops it or moves it.
  held.emplace(99, VariableMarker({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {9, 9, 9}));
  CalibrationTargetPlane target({{50, {5, 0, 0}}}, held);

  // Missing fixed coordinates.
  SmartPtr<Orvo::AttrContainer> shortCoords(good->duplicate(0));
  auto* shortPlane = Orvo::containerCast<Orvo::CalibrationTargetPlaneCont>(shortCoords.get());
  std::vector<Tesk_1_1::Vec3d<double>> coords = shortPlane->FixMarkerCoordinates();
  // One coordinate fewer than there are fixed ids.
  coords.pop_back();
  shortPlane->FixMarkerCoordinates(coords);
  EXPECT_FALSE(target.readFromContainer(shortCoords));

  // A stored marker whose directions are not orthogonal, behind a good one.
  SmartPtr<Orvo::AttrContainer> skewed(good->duplicate(0));
  auto* last = Orvo::containerCast<Orvo::VariablePlaneMarkerCont>(
      Orvo::containerCast<Orvo::CalibrationTargetPlaneCont>(skewed.get())->variableMarkers()->getField(2));
  // Index 2 is marker 21, whose u is (1, 0, 0), so the new direction gives a dot product of 1.
  // Markers 7 and 20 before it are good, so the read must build the whole set before it replaces
  // anything. This damage throws, while the others make the read return false.
  last->VDir(Tesk_1_1::Vec3d<double>(1, 1, 0));
  EXPECT_EQ(internalErrorOf([&] { target.readFromContainer(skewed); }), "Base directions must be orthogonal");

  EXPECT_FALSE(target.readFromContainer(CalibrationTargetFixMarkers(kFixMarkers).getAsContainer()));
  EXPECT_FALSE(target.readFromContainer(nullptr));
  EXPECT_EQ(target.getFixMarkers(), (std::map<int, cv::Point3d>{{50, {5, 0, 0}}}));
  // The count is still one fixed marker, 50, and one variable marker, 99: neither the fixed
  // coordinates nor markers 7 and 20 of the skewed container were taken over.
  EXPECT_EQ(target.getMarkers().size(), 2u);

  // A good read replaces the fixed markers and keeps held variable markers of other ids; a
  // child of another class in the array is skipped.
  SmartPtr<Orvo::AttrContainer> withStranger(good->duplicate(0));
  SmartPtr<Orvo::AttrContainer> stranger = CalibrationTargetFixMarkers(kFixMarkers).getAsContainer();
  Orvo::containerCast<Orvo::CalibrationTargetPlaneCont>(withStranger.get())
      ->variableMarkers()
      ->addField(stranger.get(), Tesk_1_1::String::NIL, Orvo::AttrContainer::kDynamicFieldFlags);
  ASSERT_TRUE(target.readFromContainer(withStranger));
  // Markers 7, 20 and 21 from the container join the held marker 99.
  EXPECT_EQ(target.getVariableMarkers().size(), 4u);
  EXPECT_EQ(target.getMarkerPosition(99), cv::Point3d(9, 9, 9));
  EXPECT_EQ(target.getFixMarkers(), makePlaneTarget().getFixMarkers());
}

}  // namespace
