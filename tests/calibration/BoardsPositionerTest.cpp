/*
 * Checks how a boards positioner keeps targets, poses, initialised flags and a reference board
 * together, using a bare subclass so that the base class does the work. Small builders make the
 * targets and the positioner; the tests then set poses, change the reference, move parameters in
 * and out, and write and read containers. Poses belong to the frame of the reference board, so
 * changing an existing reference rewrites them, while a first reference leaves them alone. The
 * container tests share one path: storedState builds a positioner, storedContainer sends it
 * through JSON, and a second positioner reads the result.
 */
#include <gtest/gtest.h>

#include <map>
#include <opencv2/calib3d.hpp>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CalibrationTestSupport.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/CalibrationTargetPlane.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"
#include "TeskMirvane/persistence/VariablePlaneMarkerCont.h"

namespace {

using calibration_test::internalErrorOf;
using calibration_test::maxAbsDiff;
using calibration_test::throughJson;
using Orvo::BoardsPositioner;
using Orvo::CalibrationTargetBase;
using Orvo::CalibrationTargetFixMarkers;
using Orvo::CalibrationTargetPlane;
using Orvo::Trafo;
using Tesk_1_1::SmartPtr;
using VariableMarker = CalibrationTargetPlane::VariablePlaneMarker;

// The smallest concrete positioner: the base's behaviour and a duplicate.
class TestPositioner : public BoardsPositioner {
 public:
  explicit TestPositioner(const TargetMap& targets) : BoardsPositioner(targets) {}
  SmartPtr<BoardsPositioner> duplicate() const override {
    // The copy constructor does the whole job, so the copy holds the same target objects as its
    // source; DuplicateSharesTheTargets checks this by pointer.
    return SmartPtr<BoardsPositioner>(new TestPositioner(*this));
  }
  using BoardsPositioner::getBoardsInitialized;
};

// The offset moves just marker 1001 along x, so two fixed targets can be told apart by one
// coordinate. With offset 9 that marker is at (9, 0, 0) and the other three stay where they are.
SmartPtr<CalibrationTargetBase> fixTarget(double offset = 0.0) {
  return SmartPtr<CalibrationTargetBase>(new CalibrationTargetFixMarkers(
      {{1001, {offset, 0, 0}}, {1002, {1, 2, 0}}, {1003, {0, 5, 0}}, {1004, {4, 4, 0}}}));
}

// The fixed markers get ids 1 to fixedCount. Six is the smallest number that setInitialParameters
// accepts, so a test that wants the refusal passes 5. Marker 50 is inserted before 40, so the
// ascending order seen in the parameters must come from the target itself.
SmartPtr<CalibrationTargetBase> planeTarget(size_t fixedCount = 6) {
  std::unordered_map<int, cv::Point3d> fixed;
  for (size_t i = 0; i < fixedCount; ++i) fixed[int(i) + 1] = cv::Point3d(double(i), 1.0, 0.0);
  std::unordered_map<int, VariableMarker> variable;
  variable.emplace(50, VariableMarker({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {3, 4, 0}));
  // Seen from its base (0, 0, 1) this position has u = 6 and v = 2 - 1 = 1. Its x of 1 appears in
  // neither number, so it is lost once the position is rebuilt from the parameters.
  variable.emplace(40, VariableMarker({0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {1, 6, 2}));  // off its plane x = 0
  return SmartPtr<CalibrationTargetBase>(new CalibrationTargetPlane(fixed, variable));
}

// Keeps the derived type, and lets an exception from the constructor reach the caller, which the
// test for a missing target relies on.
SmartPtr<TestPositioner> positionerOver(const BoardsPositioner::TargetMap& targets) {
  return SmartPtr<TestPositioner>(new TestPositioner(targets));
}

// An empty map and two null owners are enough here, because the start values in these tests come
// from the targets alone.
const Orvo::ObservationMap kNoObservations;
const SmartPtr<const Orvo::CamsModifier> kNoCams;
const SmartPtr<const Orvo::CamSystemPositioner> kNoFrames;

// Six numbers make a pose: a rotation vector first, then the translation. Both poses have a real
// rotation, so a swapped product or a forgotten inverse changes the results.
const Trafo kB5(std::vector<double>{0.2, -0.4, 0.3, 1.0, -2.0, 10.0});
const Trafo kB8(std::vector<double>{-0.1, 0.5, 1.2, 4.0, 0.0, -3.0});

// Works out R * p + t directly, with R from cv::Rodrigues, so that expected positions do not
// depend on the product used by the positioner. It relies on serialized() giving the rotation in
// entries 0 to 2 and the translation in 3 to 5.
cv::Point3d applyClosedForm(const Trafo& t, const cv::Point3d& p) {
  cv::Matx33d R;
  const std::vector<double> v = t.serialized();
  cv::Rodrigues(cv::Vec3d(v[0], v[1], v[2]), R);
  const cv::Vec3d q = R * cv::Vec3d(p.x, p.y, p.z) + cv::Vec3d(v[3], v[4], v[5]);
  return {q[0], q[1], q[2]};
}

TEST(BoardsPositioner, NewPositionerHasIdentityPosesAndNoReference) {
  const SmartPtr<TestPositioner> boards = positionerOver({{3, fixTarget()}, {5, fixTarget()}});
  EXPECT_EQ(boards->getBoardIDs(), (std::set<int>{3, 5}));
  for (int id : {3, 5}) {
    EXPECT_EQ(boards->getBoardPosition(id).getMat4().matrix, cv::Matx44d::eye());
    EXPECT_FALSE(boards->isBoardInitialized(id));
  }
  // Asking for the flag of an unknown board answers false, while the getters below throw for the
  // same id.
  EXPECT_FALSE(boards->isBoardInitialized(4));
  EXPECT_EQ(internalErrorOf([&] { boards->getRefID(); }), "No reference board set");
  // Writing a container needs a reference board, so a new positioner cannot be stored yet.
  EXPECT_EQ(internalErrorOf([&] { boards->getAsContainer(); }), "No reference board set");
  EXPECT_EQ(internalErrorOf([&] { boards->getBoard(4); }), "Board not found: 4");
  // Targets and poses are looked up separately, which is why the same unknown id gives a different
  // message here than from getBoard.
  EXPECT_EQ(internalErrorOf([&] { boards->getBoardPosition(4); }), "Board not found in positions.");
  EXPECT_EQ(internalErrorOf([&] { boards->getMarkerPosition(4, 1001); }), "Board not found: 4");
  EXPECT_EQ(internalErrorOf([&] { boards->getMarkerPosition(3, 999); }), "Marker not found.");
}

// The constructor itself refuses, even though board 3 is good, and the message names the board
// whose target is null.
TEST(BoardsPositioner, BoardWithoutTargetIsRefused) {
  // A null target would otherwise be dereferenced by every parameter and marker lookup.
  EXPECT_EQ(internalErrorOf([] { positionerOver({{3, fixTarget()}, {5, nullptr}}); }), "Board without target: 5");
}

TEST(BoardsPositioner, MarkerPositionIsBoardPoseTimesMarker) {
  const SmartPtr<TestPositioner> boards = positionerOver({{3, fixTarget()}, {5, fixTarget()}});
  // Without rotation the result is exact: marker 1002 at (1, 2, 0) is lifted by 10 to (1, 2, 10).
  // The rotated pose below needs a tolerance instead.
  boards->setBoardPosition(5, Trafo(std::vector<double>{0, 0, 0, 0, 0, 10}));
  EXPECT_EQ(boards->getMarkerPosition(5, 1002), cv::Point3d(1, 2, 10));
  boards->setBoardPosition(3, kB8);
  const cv::Point3d expected = applyClosedForm(kB8, {4, 4, 0});
  EXPECT_LT(cv::norm(boards->getMarkerPosition(3, 1004) - expected), 1e-12);

  // A pose for an id without target is kept, but the marker lookup still needs the target.
  boards->setBoardPosition(9, kB5);
  EXPECT_TRUE(boards->isBoardInitialized(9));
  EXPECT_EQ(internalErrorOf([&] { boards->getMarkerPosition(9, 1001); }), "Board not found: 9");
}

// The two setters differ on purpose-built cases: replacePose changes a pose that exists, reports
// whether it found one and leaves the flag alone, while setBoardPosition adds a missing entry and
// sets the flag.
TEST(BoardsPositioner, PoseSetters) {
  const SmartPtr<TestPositioner> boards = positionerOver({{3, fixTarget()}});
  EXPECT_FALSE(boards->replacePose(9, kB5));
  EXPECT_EQ(internalErrorOf([&] { boards->getBoardPosition(9); }), "Board not found in positions.");
  EXPECT_TRUE(boards->replacePose(3, kB5));
  EXPECT_FALSE(boards->isBoardInitialized(3));  // replacing does not mark it estimated
  EXPECT_EQ(boards->getBoardPosition(3).getMat4().matrix, kB5.getMat4().matrix);
  boards->setBoardPosition(9, kB8.getMat4dd());
  EXPECT_TRUE(boards->isBoardInitialized(9));
  EXPECT_EQ(boards->getBoardPosition(9).getMat4().matrix, kB8.getMat4().matrix);
  // The board ids come from the targets, so id 9, which has a pose but no target, is not listed.
  EXPECT_EQ(boards->getBoardIDs(), (std::set<int>{3}));
}

// With no earlier reference there is nothing to convert from, so the id is simply stored, even for
// a board that is not initialised. A negative id is refused both before and after a reference
// exists, and the refusal keeps the current one.
TEST(BoardsPositioner, SettingTheFirstReferenceOnlySetsTheId) {
  const SmartPtr<TestPositioner> boards = positionerOver({{3, fixTarget()}, {5, fixTarget()}});
  EXPECT_EQ(internalErrorOf([&] { boards->setRefID(-1); }), "Invalid reference board id given.");
  boards->replacePose(3, kB8);
  boards->setRefID(5);  // not initialised, and no reference yet
  EXPECT_EQ(boards->getRefID(), 5);
  EXPECT_EQ(boards->getBoardPosition(3).getMat4().matrix, kB8.getMat4().matrix);
  EXPECT_EQ(internalErrorOf([&] { boards->setRefID(-1); }), "Invalid reference board id given.");
  EXPECT_EQ(boards->getRefID(), 5);
}

// Each pose is multiplied from the left by the inverse of the new reference's old pose. Board 5
// therefore ends at the identity, and board 3, which was the identity, ends at the inverse of kB5.
TEST(BoardsPositioner, NewReferenceReexpressesEveryPose) {
  const SmartPtr<TestPositioner> boards = positionerOver({{3, fixTarget()}, {5, fixTarget(0.5)}, {8, planeTarget()}});
  boards->setBoardPosition(3, Trafo());
  boards->setBoardPosition(5, kB5);
  boards->setBoardPosition(8, kB8);
  boards->setRefID(3);
  // Marker positions in the old frame, keyed by board and marker, taken before the reference
  // changes because the positioner gives only the current ones afterwards.
  std::map<std::pair<int, int>, cv::Point3d> before;
  for (int board : {3, 5, 8})
    for (const auto& [marker, p] : boards->getBoard(board)->getMarkers())
      before[{board, marker}] = boards->getMarkerPosition(board, marker);

  // Allowed because setBoardPosition has marked board 5 as initialised; with replacePose this call
  // would throw.
  boards->setRefID(5);
  EXPECT_EQ(boards->getRefID(), 5);
  EXPECT_LT(maxAbsDiff(boards->getBoardPosition(5).getMat4().matrix, cv::Matx44d::eye()), 1e-12);
  EXPECT_LT(maxAbsDiff(boards->getBoardPosition(3).getMat4().matrix, kB5.getInverse().getMat4().matrix), 1e-12);
  // Every marker moves by the same rigid map: the old reference frame seen from board 5.
  const Trafo oldToNew = kB5.getInverse();
  // Going through the markers as well as the matrices shows that the boards keep their places
  // relative to one another, for fixed and variable markers alike.
  for (const auto& [key, p] : before) {
    const cv::Point3d expected = applyClosedForm(oldToNew, p);
    EXPECT_LT(cv::norm(boards->getMarkerPosition(key.first, key.second) - expected), 1e-9)
        << key.first << "/" << key.second;
  }
}

// Once a reference exists, a new one must be initialised. A board with a pose but no flag gives
// the internal error, and an id with neither gives std::out_of_range, so a caller that catches one
// type does not catch the other. After both refusals the reference and the poses are as before.
TEST(BoardsPositioner, RefusedReferenceChangesNothing) {
  const SmartPtr<TestPositioner> boards = positionerOver({{3, fixTarget()}, {5, fixTarget()}});
  boards->setBoardPosition(3, Trafo());
  boards->replacePose(5, kB5);  // pose without the initialised flag
  boards->setRefID(3);
  EXPECT_EQ(internalErrorOf([&] { boards->setRefID(5); }),
            "Trying to set board id to 5. But board is not yet initialized. Maybe not detected during data "
            "acqusition?");
  // The call is repeated because this helper reports the function that threw, not the message.
  EXPECT_EQ(calibration_test::throwingFunctionOf([&] { boards->setRefID(5); }), "Orvo::BoardsPositioner::setRefID");
  EXPECT_THROW(boards->setRefID(7), std::out_of_range);  // neither flag nor pose
  EXPECT_EQ(boards->getRefID(), 3);
  EXPECT_EQ(boards->getBoardPosition(5).getMat4().matrix, kB5.getMat4().matrix);
  EXPECT_EQ(boards->getBoardPosition(3).getMat4().matrix, cv::Matx44d::eye());
}

TEST(BoardsPositioner, ParameterBlockIsTheTargetsValuesInBoardOrder) {
  const SmartPtr<TestPositioner> boards = positionerOver({{4, planeTarget()}, {1, fixTarget()}, {2, planeTarget()}});
  // Two plane targets with two variable markers each, and two values per marker, make 2 * 2 * 2 =
  // 8. The fixed target of board 1 adds none.
  EXPECT_EQ(boards->getNumParameters(), 8);
  // Board 2 then board 4; in each, marker 40 then 50, as (p - b)·u, (p - b)·v.
  const std::vector<double> one = {6, 1, 3, 4};
  std::vector<double> expected = one;
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(boards->getParameters(), expected);

  // One value short of the 8 needed. Board 2 could have been filled from the first four, so the
  // length must be checked before any target takes its share, or the boards would end half
  // updated.
  std::vector<double> seven = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(internalErrorOf([&] { boards->takeFromParameters(seven); }), "Not enough parameters.");
  EXPECT_EQ(seven.size(), 7u);
  EXPECT_EQ(boards->getParameters(), expected);  // no target took a value

  std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The values used are removed from the front of the vector and the rest is left for the next
  // reader: 8 of the 10 go, and 9 and 10 remain.
  boards->takeFromParameters(ten);
  EXPECT_EQ(ten, (std::vector<double>{9, 10}));
  // Board 2 comes first and its marker 40 takes 1 and 2: (0, 0, 1) + 1 * (0, 1, 0) + 2 * (0, 0, 1)
  // = (0, 1, 3). Marker 50 of board 4 comes last and takes 7 and 8.
  EXPECT_EQ(boards->getBoard(2)->getMarkerPosition(40), cv::Point3d(0, 1, 3));
  EXPECT_EQ(boards->getBoard(4)->getMarkerPosition(50), cv::Point3d(7, 8, 0));
  EXPECT_EQ(boards->getParameters(), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Its own values given back change nothing.
  std::vector<double> own = boards->getParameters();
  // Giving the values back changes nothing because the plane directions here have length 1; with
  // other lengths the values read differ from those put in.
  boards->takeFromParameters(own);
  EXPECT_TRUE(own.empty());
  EXPECT_EQ(boards->getParameters(), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BoardsPositioner, StartValuesAreTheTargets) {
  const SmartPtr<TestPositioner> ok = positionerOver({{1, fixTarget()}, {2, planeTarget()}});
  // Fetched before the call on purpose: the target is changed in place, so this handle sees the
  // projected marker.
  SmartPtr<const CalibrationTargetBase> plane = ok->getBoard(2);
  ok->setInitialParameters(kNoObservations, kNoCams, kNoFrames);
  EXPECT_EQ(plane->getMarkerPosition(40), cv::Point3d(0, 6, 2));  // projected onto x = 0
  // Start values for the markers say nothing about the pose of the board, so the flag stays false.
  EXPECT_FALSE(ok->isBoardInitialized(2));

  // Five fixed markers are one short of the minimum, and the target's error passes through the
  // positioner unchanged.
  const SmartPtr<TestPositioner> short5 = positionerOver({{2, planeTarget(5)}});
  EXPECT_EQ(internalErrorOf([&] { short5->setInitialParameters(kNoObservations, kNoCams, kNoFrames); }),
            "At least 6 markers with fix position are required.");
}

// Records the calls of the update hook.
class RecordingTarget : public CalibrationTargetFixMarkers {
 public:
  // The target has no markers of its own. It keeps a reference to the caller's vector, so that
  // vector must outlive the target; the test declares it before the positioner for this reason.
  explicit RecordingTarget(std::vector<std::pair<int, const BoardsPositioner*>>& calls)
      : CalibrationTargetFixMarkers(std::map<int, cv::Point3d>{}), calls_(calls) {}
  void updateCameraDependentMarkers(const SmartPtr<const Orvo::CamsModifier>&,
                                    const SmartPtr<const Orvo::CamSystemPositioner>&,
                                    const SmartPtr<const BoardsPositioner>& boards, int boardID) override {
    // The raw pointer identifies the positioner without holding a reference to it, so the
    // reference count checked at the end of the test is not disturbed.
    calls_.emplace_back(boardID, boards.get());
  }

 private:
  std::vector<std::pair<int, const BoardsPositioner*>>& calls_;
};

// The targets are given as 9, 2, 5 and called as 2, 5, 9, each with its own board id and the same
// positioner.
TEST(BoardsPositioner, UpdateHookReachesEveryTargetInBoardOrder) {
  std::vector<std::pair<int, const BoardsPositioner*>> calls;
  const SmartPtr<TestPositioner> boards = positionerOver(
      {{9, new RecordingTarget(calls)}, {2, new RecordingTarget(calls)}, {5, new RecordingTarget(calls)}});
  boards->updateCameraDependentMarkers(kNoCams, kNoFrames);
  const std::vector<std::pair<int, const BoardsPositioner*>> expected = {
      {2, boards.get()}, {5, boards.get()}, {9, boards.get()}};
  EXPECT_EQ(calls, expected);
  // The positioner hands itself to the hook as a SmartPtr. Afterwards only the reference held by
  // the test may remain, and the object must still be alive.
  EXPECT_EQ(boards->refCount(), 1);
}

TEST(BoardsPositioner, DuplicateSharesTheTargets) {
  const SmartPtr<TestPositioner> boards = positionerOver({{3, fixTarget()}, {5, planeTarget()}});
  boards->setBoardPosition(5, kB5);
  boards->setRefID(3);
  const SmartPtr<BoardsPositioner> copy = boards->duplicate();
  // Compares addresses, not contents: a marker moved through one positioner is therefore also
  // moved for the other.
  EXPECT_EQ(copy->getBoard(5).get(), boards->getBoard(5).get());
  EXPECT_EQ(copy->getRefID(), 3);
  EXPECT_TRUE(copy->isBoardInitialized(5));
  EXPECT_EQ(copy->getBoardPosition(5).getMat4().matrix, kB5.getMat4().matrix);
}

// A positioner with a reference, poses, flags and both kinds of target.
SmartPtr<TestPositioner> storedState() {
  const SmartPtr<TestPositioner> boards = positionerOver({{3, fixTarget(0.25)}, {5, planeTarget()}, {8, fixTarget()}});
  boards->setBoardPosition(3, Trafo());
  boards->setBoardPosition(5, kB5);
  // Board 8 gets a pose without the flag, so the container has to carry a false flag next to a
  // pose that is not the identity.
  boards->replacePose(8, kB8);
  boards->setRefID(3);
  // Moves marker 40 to (0, 0.5, 1.25) and marker 50 to (-1, 2, 0), so the stored geometry differs
  // from a new planeTarget and a reader that kept its own values would be noticed.
  std::vector<double> moved = {0.5, 0.25, -1.0, 2.0};
  boards->takeFromParameters(moved);
  return boards;
}

// Builds a new container on each call, so a test may damage its own. The returned SmartPtr takes a
// reference to the object behind the cast pointer, which keeps it alive after the local one is
// gone.
SmartPtr<Orvo::BoardsPositionerCont> storedContainer() {
  const SmartPtr<Orvo::AttrContainer> stored = throughJson(*storedState()->getAsContainer());
  return SmartPtr<Orvo::BoardsPositionerCont>(Orvo::containerCast<Orvo::BoardsPositionerCont>(stored.get()));
}

// Returns a plain pointer into the container, valid while the container lives, and null if the
// child is of another class. Boards are stored by ascending id, so index 0 is board 3, 1 is board
// 5 and 2 is board 8.
Orvo::OptimizedCalibrationBoard* storedBoard(const SmartPtr<Orvo::BoardsPositionerCont>& c, uint32_t i) {
  return Orvo::containerCast<Orvo::OptimizedCalibrationBoard>(c->Boards()->getField(i));
}

TEST(BoardsPositioner, ContainerHoldsOneBoardPerTarget) {
  const SmartPtr<TestPositioner> state = storedState();
  const SmartPtr<Orvo::BoardsPositionerCont> written = state->getAsContainer();
  EXPECT_EQ(written->ReferenceID(), 3);
  ASSERT_EQ(written->Boards()->getChildCount(), 3u);
  const int ids[] = {3, 5, 8};
  for (uint32_t i = 0; i < 3; ++i) {
    const Orvo::OptimizedCalibrationBoard* board = storedBoard(written, i);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(written->Boards()->getChildName(i), Tesk_1_1::String::NIL);
    EXPECT_EQ(board->boardID(), ids[i]);
    // Board 8 is the one whose pose came from replacePose, so its flag alone is false.
    EXPECT_EQ(board->initialized(), ids[i] != 8);
    EXPECT_EQ(board->trafo(), state->getBoardPosition(ids[i]).getMat4dd());
  }
  // The class of the target data tells the reader which kind of target to build.
  EXPECT_NE(Orvo::containerCast<Orvo::CalibrationTargetFixMarkersCont>(storedBoard(written, 0)->TargetData()), nullptr);
  EXPECT_NE(Orvo::containerCast<Orvo::CalibrationTargetPlaneCont>(storedBoard(written, 1)->TargetData()), nullptr);
  EXPECT_TRUE(throughJson(*written)->isEqualTo(*written));
}

// Both positioners need a reference, since getRefID throws without one. Comparisons are exact, and
// the loop may use the ids of one side because the id sets are compared first. Poses held for ids
// without a target are not looked at.
void expectSameState(const BoardsPositioner& a, const BoardsPositioner& b) {
  EXPECT_EQ(a.getRefID(), b.getRefID());
  EXPECT_EQ(a.getBoardIDs(), b.getBoardIDs());
  EXPECT_EQ(a.getParameters(), b.getParameters());
  for (int id : a.getBoardIDs()) {
    EXPECT_EQ(a.isBoardInitialized(id), b.isBoardInitialized(id)) << id;
    EXPECT_EQ(a.getBoardPosition(id).getMat4().matrix, b.getBoardPosition(id).getMat4().matrix) << id;
    EXPECT_EQ(a.getBoard(id)->getMarkers(), b.getBoard(id)->getMarkers()) << id;
  }
}

// Boards 5 and 8 hold the opposite kind of target from the stored one, so reading must replace the
// target objects and cannot just fill in the existing ones.
TEST(BoardsPositioner, StoredStateReadsBackIntoAnEqualPositioner) {
  const SmartPtr<TestPositioner> state = storedState();
  // A fresh positioner over the same boards, with other target geometry.
  const SmartPtr<TestPositioner> read = positionerOver({{3, fixTarget(9)}, {5, fixTarget(9)}, {8, planeTarget()}});
  read->readFromContainer(storedContainer());
  expectSameState(*read, *state);
  EXPECT_NE(dynamic_cast<const CalibrationTargetPlane*>(read->getBoard(5).get()), nullptr);
  EXPECT_NE(dynamic_cast<const CalibrationTargetFixMarkers*>(read->getBoard(8).get()), nullptr);
  EXPECT_TRUE(read->getAsContainer()->isEqualTo(*state->getAsContainer()));
}

TEST(BoardsPositioner, ReadingSkipsWhatThePositionerDoesNotHold) {
  const SmartPtr<Orvo::BoardsPositionerCont> stored = storedContainer();
  // A child of another class among the boards.
  SmartPtr<Orvo::AttrContainer> stranger = CalibrationTargetFixMarkers(std::map<int, cv::Point3d>{}).getAsContainer();
  // Appended as a fourth child, after boards 3, 5 and 8; a reader that cast each child without
  // checking for null would fail on it.
  stored->Boards()->addField(stranger.get(), Tesk_1_1::String::NIL, Orvo::AttrContainer::kDynamicFieldFlags);

  // Boards 3 and 5 exist on both sides, 8 only in the container and 11 only here. Reading must not
  // add 8, and must leave target, flag and pose of 11 alone.
  const SmartPtr<TestPositioner> read = positionerOver({{3, fixTarget(9)}, {5, fixTarget(9)}, {11, fixTarget(9)}});
  const SmartPtr<const CalibrationTargetBase> target11 = read->getBoard(11);
  read->readFromContainer(stored);
  EXPECT_EQ(read->getRefID(), 3);
  EXPECT_EQ(read->getBoardIDs(), (std::set<int>{3, 5, 11}));
  EXPECT_EQ(read->getBoard(11).get(), target11.get());
  EXPECT_FALSE(read->isBoardInitialized(11));
  EXPECT_EQ(read->getBoardPosition(5).getMat4().matrix, storedState()->getBoardPosition(5).getMat4().matrix);
}

// The damage sits in board 8 or in the reference, behind the good boards 3 and 5. A reader that
// applied boards one by one would already have changed those two before it failed, so everything
// has to be checked before the positioner is touched.
TEST(BoardsPositioner, RefusedContainerLeavesThePositionerUnchanged) {
  const auto fresh = [] {
    const SmartPtr<TestPositioner> p = positionerOver({{3, fixTarget(9)}, {5, fixTarget(9)}, {8, fixTarget(9)}});
    p->setBoardPosition(5, kB8);
    p->setBoardPosition(8, kB5);
    return p;
  };
  const struct {
    const char* name;
    std::function<void(Orvo::BoardsPositionerCont&)> breakIt;
    std::string message;
  } cases[] = {
      {"unknown target kind",
       [](Orvo::BoardsPositionerCont& c) {
         // A container class that exists but describes a single marker, not a target.
         SmartPtr<Orvo::AttrContainer> marker(new Orvo::VariablePlaneMarkerCont(0, nullptr));
         marker->init(0, nullptr);
         // The temporary SmartPtr adds to the count of a container that the loop already holds, so
         // dropping it does not delete the container.
         storedBoard(SmartPtr<Orvo::BoardsPositionerCont>(&c), 2)->setField(0, marker.get());
       },
       "Could not identify target type for id: 8"},
      {"fixed target without coordinates",
       [](Orvo::BoardsPositionerCont& c) {
         auto* fix = Orvo::containerCast<Orvo::CalibrationTargetFixMarkersCont>(
             storedBoard(SmartPtr<Orvo::BoardsPositionerCont>(&c), 2)->TargetData());
         // The four marker ids stay while the coordinates go, so the two lists no longer match.
         fix->MarkerCoordinates({});
       },
       "Error creating calibration board from given container."},
      {"reference not initialised", [](Orvo::BoardsPositionerCont& c) { c.ReferenceID(8); },
       "Trying to set board id to 8. But board is not yet initialized. Maybe not detected during data "
       "acqusition?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SmartPtr<Orvo::BoardsPositionerCont> stored = storedContainer();
    c.breakIt(*stored);
    // With a reference and a pose already set, so that the stored reference must be initialised.
    const SmartPtr<TestPositioner> read = fresh();
    read->setRefID(5);
    // A second positioner built in the same way serves as the picture of the state before the
    // read.
    const SmartPtr<TestPositioner> before = fresh();
    before->setRefID(5);
    const SmartPtr<const CalibrationTargetBase> target5 = read->getBoard(5);
    EXPECT_EQ(internalErrorOf([&] { read->readFromContainer(stored); }), c.message);
    expectSameState(*read, *before);
    // Board 5 is sound in each damaged container, yet its target object must not have been
    // exchanged.
    EXPECT_EQ(read->getBoard(5).get(), target5.get());
  }
  EXPECT_EQ(internalErrorOf([&] { fresh()->readFromContainer(nullptr); }), "No boards container given.");
}

}  // namespace
