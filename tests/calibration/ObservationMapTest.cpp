/*
 * Checks how a flat list of observations becomes the map a fit works on, nested by frame, camera
 * and board. Unusable observations are filtered out first; the others are appended to their leaf,
 * which keeps marker ids, marker records and the source observations as parallel lists. The
 * observations stay shared with the caller, while the marker records are copies taken when the map
 * is built.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "TeskMirvane/calibration/CameraCalibration.h"

namespace {

using Orvo::Observation;
using ObservationPtr = Tesk_1_1::SmartPtr<Observation>;

ObservationPtr makeObservation(int frame, int camera, int board, int marker, bool deactivated = false, double x = 0.0) {
  CircularMarker m;
  // The centre is (x, 2x), so observations made with different x can be told apart and swapped
  // coordinates would show.
  m.ellipse = cv::RotatedRect(cv::Point2f(float(x), float(2 * x)), cv::Size2f(12.f, 10.f), 30.f);
  m.id = marker;
  m.weight = 0.5;
  m.correction = cv::Vec2f(0.25f, -0.5f);
  ObservationPtr o = Observation::createFromCircularMarker(m);
  o->FrameID(frame);
  o->CameraID(camera);
  o->BoardID(board);
  o->Deactivated(deactivated);
  return o;
}

// Zero is a valid board and marker id; -1 in either of them, or the deactivated flag, keeps an
// observation out.
TEST(ObservationMap, OnlyIdentifiedActiveObservationsAreUsed) {
  const struct {
    int board, marker;
    bool deactivated, used;
  } cases[] = {
      {0, 0, false, true},   {3, 1017, false, true}, {-1, 1017, false, false},
      {3, -1, false, false}, {3, 1017, true, false},
  };
  for (const auto& c : cases) {
    const ObservationPtr o = makeObservation(0, 0, c.board, c.marker, c.deactivated);
    EXPECT_EQ(Orvo::isUsedObservation(o), c.used) << c.board << " " << c.marker << " " << c.deactivated;
    const Orvo::ObservationMap map = Orvo::getObservationMap({o});
    EXPECT_EQ(map.measurements.empty(), !c.used);
  }
  // A null pointer counts as unused and must not be dereferenced.
  EXPECT_FALSE(Orvo::isUsedObservation(ObservationPtr()));
  EXPECT_TRUE(Orvo::getObservationMap({}).measurements.empty());
}

TEST(ObservationMap, LevelsAscendAndLeavesKeepListOrder) {
  // Deliberately unordered list; two observations of marker 1001 in the same leaf.
  const std::vector<ObservationPtr> list = {
      makeObservation(5, 2, 9, 1003, false, 1.0), makeObservation(1, 7, 4, 1001, false, 2.0),
      makeObservation(5, 2, 9, 1001, false, 3.0), makeObservation(5, 0, 9, 1002, false, 4.0),
      makeObservation(5, 2, 9, 1001, false, 5.0), makeObservation(1, 7, 2, 1004, true, 6.0),
      makeObservation(5, 2, 3, 1005, false, 7.0), makeObservation(-2, 1, 1, 1006, false, 8.0),
  };
  const Orvo::ObservationMap map = Orvo::getObservationMap(list);

  std::vector<std::tuple<int, int, int>> keys;
  for (const auto& [frame, cameras] : map.measurements)
    for (const auto& [camera, boards] : cameras)
      for (const auto& [board, leaf] : boards) keys.emplace_back(frame, camera, board);
  // Frame -2 is kept: a negative frame id does not exclude an observation, unlike a negative board
  // or marker id.
  const std::vector<std::tuple<int, int, int>> expectedKeys = {{-2, 1, 1}, {1, 7, 4}, {5, 0, 9}, {5, 2, 3}, {5, 2, 9}};
  EXPECT_EQ(keys, expectedKeys);

  const Orvo::BoardMeasurementType& leaf = map.measurements.at(5).at(2).at(9);
  // List entries 0, 2 and 4 fall into this leaf. They are neither sorted by marker id nor merged,
  // so 1001 appears twice.
  EXPECT_EQ(leaf.markerIDs, (std::vector<int>{1003, 1001, 1001}));
  ASSERT_EQ(leaf.markers.size(), 3u);
  ASSERT_EQ(leaf.observations.size(), 3u);
  const ObservationPtr expectedSources[] = {list[0], list[2], list[4]};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(leaf.observations[k].get(), expectedSources[k].get());  // shared, not copied
    const CircularMarker expected = expectedSources[k]->getAsCircularMarker();
    EXPECT_EQ(leaf.markers[k].ellipse.center, expected.ellipse.center);
    EXPECT_EQ(leaf.markers[k].id, leaf.markerIDs[k]);
    EXPECT_EQ(leaf.markers[k].correction, cv::Vec2f(0.25f, -0.5f));
  }
  // The only observation of board 2 here is deactivated, so no empty leaf may be left for it.
  EXPECT_TRUE(map.measurements.at(1).at(7).find(2) == map.measurements.at(1).at(7).end());
}

TEST(ObservationMap, IsASnapshotOfTheMarkerRecords) {
  const ObservationPtr o = makeObservation(0, 0, 1, 1001, false, 10.0);
  const Orvo::ObservationMap map = Orvo::getObservationMap({o});
  // Changes the shared observation after the map was built. The map still holds (10, 20), so later
  // edits to a centre need a new map to take effect.
  o->RawEllipseCenter(Tesk_1_1::SVec2d<double>(99.0, 99.0));
  EXPECT_EQ(map.measurements.at(0).at(0).at(1).markers[0].ellipse.center, cv::Point2f(10.f, 20.f));
}

}  // namespace
