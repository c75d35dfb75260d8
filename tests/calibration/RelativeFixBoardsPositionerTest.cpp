/*
 * Checks how the boards of a calibration rig get their poses relative to a reference board, and
 * how the free poses travel through a flat parameter vector. The first tests cover what both
 * positioner classes share: counting, reading and taking parameters, and duplication. The rest
 * build synthetic scenes with known poses, pass their observations to setInitialParameters() and
 * compare the start poses with the truth. One class works from the reference camera's views of
 * single boards and picks the reference itself. The other needs setRefID() first and then goes
 * from board to board through views that show two of them together.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "CalibrationTestSupport.h"
#include "FitScene.h"
#include "TeskBase/DebugOutput.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "TeskMirvane/calibration/RelativFixBoardsWithOverlapPositioner.h"
#include "TeskMirvane/calibration/RelativeFixBoardsWithoutOverlapPositioner.h"
#include "TeskMirvane/calibration/RelativeFixCams.h"

namespace {

using calibration_test::internalErrorOf;
using fit_scene::pose;
using fit_scene::poseDistance;
using Orvo::RelativeFixBoardsWithoutOverlapPositioner;
using Orvo::RelativFixBoardsPositioner;
using Orvo::RelativFixBoardsWithOverlapPositioner;
using Orvo::Trafo;
using Tesk_1_1::SmartPtr;
using Targets = Orvo::BoardsPositioner::TargetMap;

// Each board gets nine markers numbered from id * 1000 + 1, so board 2 starts at 2001 and no two
// boards share a marker id.
Targets targetsFor(std::initializer_list<int> ids) {
  Targets targets;
  for (const int id : ids)
    targets[id] = SmartPtr<Orvo::CalibrationTargetBase>(
        new Orvo::CalibrationTargetFixMarkers(fit_scene::gridMarkers(3, 3, 0.05, id * 1000 + 1)));
  return targets;
}

// Collects the debug lines that f writes, by putting a sink of its own in place of the
// program-wide one while f runs.
std::vector<std::string> captureTrace(const std::function<void()>& f) {
  std::mutex mutex;
  std::vector<std::string> lines;
  const Tesk_1_1::DebugSink previous = Tesk_1_1::setDebugSink([&](const std::wstring& line) {
    // Keeps the vector consistent if f writes debug lines from several threads.
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(Tesk_1_1::String(std::wstring_view(line)).stringAnsi());
  });
  f();
  // The sink refers to the local mutex and vector, so the previous one has to be back before this
  // function returns.
  Tesk_1_1::setDebugSink(previous);
  return lines;
}

// Six values per board that is neither fixed nor the reference: three boards with reference 1 give
// 2 * 6 = 12. A reference that is also fixed is left out once, not twice, so {1, 3} fixed with
// reference 1 gives 6. Without a reference one free board is still held back, hence 12 again, and
// the count never drops below 0.
TEST(RelativFixBoardsPositioner, SixValuesPerBoardNeitherFixedNorTheReference) {
  const struct {
    std::vector<int> boards;
    std::set<int> fixed;
    int ref;  // -1: none set
    int poseValues;
  } cases[] = {
      {{1, 2, 3}, {}, 1, 12},
      {{1, 2, 3}, {3}, 1, 6},
      {{1, 2, 3}, {1, 3}, 1, 6},
      {{1, 2, 3}, {}, -1, 12},
      {{1, 2, 3}, {2}, 3, 6},
      {{}, {}, -1, 0},
      {{4}, {4}, -1, 0},
      {{4}, {}, 4, 0},
      {{1, 2, 3}, {}, 9, 18} /* a reference that is no board: every non-fixed board */,
  };
  for (const auto& k : cases) {
    Targets targets;
    for (const int id : k.boards) targets[id] = targetsFor({id}).at(id);
    RelativFixBoardsWithOverlapPositioner boards(targets, k.fixed);
    if (k.ref >= 0) boards.setRefID(k.ref);
    EXPECT_EQ(boards.getNumParameters(), k.poseValues) << k.boards.size() << " boards, ref " << k.ref;
    // Reading the parameters needs a reference that is one of the boards, so for the other rows
    // only the count can be checked.
    const bool refIsBoard = k.ref >= 0 && targets.count(k.ref) != 0;
    if (refIsBoard) {
      EXPECT_EQ(boards.getParameters().size(), static_cast<size_t>(k.poseValues));
      EXPECT_EQ(boards.getParameterBlocks().poses.size(), static_cast<size_t>(k.poseValues / 6));
    }
  }
}

TEST(RelativFixBoardsPositioner, ParametersNeedABoardAsReference) {
  RelativFixBoardsWithOverlapPositioner boards(targetsFor({1, 2, 3}), {});
  EXPECT_EQ(internalErrorOf([&] { boards.getParameters(); }), "No reference board set");
  boards.setRefID(9);
  EXPECT_EQ(internalErrorOf([&] { boards.getParameters(); }), "Reference board is not one of the boards: 9");
  std::vector<double> values(18, 0.5);
  EXPECT_EQ(internalErrorOf([&] { boards.takeFromParameters(values); }), "Reference board is not one of the boards: 9");
  // takeFromParameters() normally removes what it reads. After a refusal all 18 values must still
  // be there.
  EXPECT_EQ(values.size(), 18u);
  // Fixed ids are checked against the targets in the constructor, so an unknown one cannot get as
  // far as the parameter count.
  EXPECT_EQ(internalErrorOf([&] {
              RelativFixBoardsWithOverlapPositioner(targetsFor({1, 2}), {9});
            }),
            "Board set to fixed that does not exist.");
}

TEST(RelativFixBoardsPositioner, PosesOfTheFreeBoardsInAscendingId) {
  RelativFixBoardsWithOverlapPositioner boards(targetsFor({1, 2, 3}), {});
  boards.setRefID(1);
  const Trafo p2 = pose(0.1, 0.2, 0.3, 1, 2, 3), p3 = pose(-0.3, 0.1, 0.0, 4, 5, 6);
  // Twelve values for boards 2 and 3, followed by one that belongs to neither. Board 1 is the
  // reference and has no values.
  std::vector<double> values = p2.serialized();
  const std::vector<double> six3 = p3.serialized();
  values.insert(values.end(), six3.begin(), six3.end());
  values.push_back(99.0);
  boards.takeFromParameters(values);
  // The twelve values are removed from the front and the rest is left for whoever reads the vector
  // next.
  EXPECT_EQ(values, std::vector<double>{99.0});
  EXPECT_LT(poseDistance(boards.getBoardPosition(2), p2), 1e-15);
  EXPECT_LT(poseDistance(boards.getBoardPosition(3), p3), 1e-15);
  EXPECT_FALSE(boards.isBoardInitialized(2));  // flags untouched

  const std::vector<double> before = boards.getParameters();
  // One value short of the twelve needed. The length must be checked before any pose is written,
  // or board 2 would already have changed when the error comes.
  std::vector<double> shortVector(11, 0.0);
  EXPECT_EQ(internalErrorOf([&] { boards.takeFromParameters(shortVector); }),
            "Not enough parameters to set board positions.");
  EXPECT_EQ(boards.getParameters(), before);

  // duplicate keeps the class, the reference, the fixed set, poses and flags.
  boards.setBoardPosition(3, p3);
  // Reference 3 and fixed board 2 leave board 1 as the only free one, so this positioner differs
  // from the first in class, reference and fixed set.
  RelativeFixBoardsWithoutOverlapPositioner other(targetsFor({1, 2, 3}), {2});
  other.setRefID(3);
  // Both are duplicated through the base class pointer, so the typeid check shows that the copy
  // has the derived class of its original.
  for (const RelativFixBoardsPositioner* original :
       {static_cast<RelativFixBoardsPositioner*>(&boards), static_cast<RelativFixBoardsPositioner*>(&other)}) {
    const SmartPtr<Orvo::BoardsPositioner> copy = original->duplicate();
    EXPECT_EQ(typeid(*copy), typeid(*original));
    EXPECT_EQ(copy->getRefID(), original->getRefID());
    EXPECT_EQ(copy->getNumParameters(), original->getNumParameters());
    EXPECT_EQ(dynamic_cast<RelativFixBoardsPositioner&>(*copy).getFixedBoards(), original->getFixedBoards());
    for (const int id : {1, 2, 3}) {
      EXPECT_LT(poseDistance(copy->getBoardPosition(id), original->getBoardPosition(id)), 1e-14);
      EXPECT_EQ(copy->isBoardInitialized(id), original->isBoardInitialized(id));
    }
  }
  boards.unfreezeAllBoardPositions();
  other.unfreezeAllBoardPositions();
  // Board 2 is no longer fixed, so boards 1 and 2 are free beside reference 3 and the count rises
  // from 6 to 12.
  EXPECT_EQ(other.getNumParameters(), 12);
}

// One reference camera (identity extrinsics unless given) and boards 4 and 7 in three frames.
struct BoardsCase {
  fit_scene::Scene scene;
  SmartPtr<Orvo::RelativeFixCams> cams;
  SmartPtr<Orvo::IndependentFramePositions> frames;

  explicit BoardsCase(const Trafo& referenceExtrinsics = Trafo()) {
    scene.cameras[0] = fit_scene::camera(800, 790, 320, 240, referenceExtrinsics);
    scene.boards[4] = fit_scene::gridMarkers(4, 3, 0.05, 4001);
    scene.boards[7] = fit_scene::gridMarkers(4, 3, 0.05, 7001);
    // Board 4 is at the origin of the rig, so the true pose of board 7 can be compared directly
    // whenever board 4 becomes the reference.
    scene.boardPoses[4] = Trafo();
    scene.boardPoses[7] = pose(0.05, 0.2, 0.0, 0.28, 0.03, 0.04);
    // One orientation in every frame, so the mean of a board's views over frames at the identity
    // relates the boards exactly.
    for (int f = 0; f < 3; ++f) scene.framePoses[f] = pose(0.1, -0.1, 0.05, -0.2 + 0.03 * f, -0.1, 1.1 - 0.1 * f);
    cams = new Orvo::RelativeFixCams({{0, fit_scene::model(scene.cameras[0])}}, 0);
    // Only the frame ids are given. The poses stay at the identity until a test sets them,
    // although the scene images the boards from its own frame poses.
    frames = new Orvo::IndependentFramePositions(std::set<int>{0, 1, 2});
  }
  // Limits what camera 0 sees of a board to its first n markers.
  void show(int board, int n) { scene.showFirst(0, board, n); }
  Orvo::ObservationMap observations() const { return scene.observationMap(); }
};

// A view of six markers does not count and one of seven does. With 6 and 7 markers board 4 has no
// view, so board 7 becomes the reference; when both qualify, the lower id is taken; with none
// there is nothing to start from and the call throws.
TEST(RelativeFixBoardsWithoutOverlapPositioner, SevenMarkersMakeAView) {
  const struct {
    int shown4, shown7;
    int ref;  // -1: throws
  } cases[] = {{6, 6, -1}, {7, 6, 4}, {6, 7, 7}, {12, 12, 4}};
  for (const auto& k : cases) {
    BoardsCase c;
    c.show(4, k.shown4);
    c.show(7, k.shown7);
    RelativeFixBoardsWithoutOverlapPositioner boards(c.scene.targets(), {});
    if (k.ref < 0) {
      EXPECT_EQ(internalErrorOf([&] { boards.setInitialParameters(c.observations(), c.cams, c.frames); }),
                "Error estimating board poses. Maybe reference board not detected in any picture?");
      continue;
    }
    boards.setInitialParameters(c.observations(), c.cams, c.frames);
    EXPECT_EQ(boards.getRefID(), k.ref);
    const int other = k.ref == 4 ? 7 : 4;
    EXPECT_TRUE(boards.isBoardInitialized(k.ref));
    // The reference board defines the coordinates, so its own pose is the identity whichever board
    // was chosen.
    EXPECT_LT(poseDistance(boards.getBoardPosition(k.ref), Trafo()), 1e-12);
    const bool otherSeen = (other == 4 ? k.shown4 : k.shown7) >= 7;
    EXPECT_EQ(boards.isBoardInitialized(other), otherSeen);
    if (otherSeen) {
      // Frames at the identity: the mean of the reference camera's views, relative to board 4's.
      const double d = poseDistance(boards.getBoardPosition(7), c.scene.boardPoses[7]);
      EXPECT_LT(d, 1e-4) << d;
    } else {
      // A board without a view keeps the identity it was constructed with, to the last bit, and
      // its flag stays off.
      EXPECT_EQ(poseDistance(boards.getBoardPosition(other), Trafo()), 0.0);
    }
  }
}

TEST(RelativeFixBoardsWithoutOverlapPositioner, ViewsAreMovedIntoReferenceBoardCoordinates) {
  // With the true frame poses and a reference camera that is not at the rig's origin, every view
  // gives B = F⁻¹·E_ref⁻¹·T exactly.
  BoardsCase c(pose(0.02, 0.3, -0.03, 0.1, 0.05, -0.1));
  // Unlike in BoardsCase, the orientation changes from frame to frame. The views then agree on one
  // board pose only after each has been moved back through its own frame pose.
  for (int f = 0; f < 3; ++f) c.scene.framePoses[f] = pose(0.2 * f, -0.1, 0.1 * f, -0.2, -0.1, 1.1 - 0.1 * f);
  // The positioner must know the same poses that the scene uses, as the inverse of F is taken from
  // it.
  c.frames->setFramePositions(c.scene.framePoses);
  RelativeFixBoardsWithoutOverlapPositioner boards(c.scene.targets(), {});
  boards.setInitialParameters(c.observations(), c.cams, c.frames);
  const double d = poseDistance(boards.getBoardPosition(7), c.scene.boardPoses[7]);
  std::printf("board 7 start pose off the truth by %.2e\n", d);
  EXPECT_LT(d, 1e-4);
}

TEST(RelativeFixBoardsWithoutOverlapPositioner, SingleBoardAndFinishedPositioners) {
  BoardsCase c;
  c.show(4, 0);
  c.show(7, 0);
  // No marker is visible, so there is no view to estimate from. A single board needs none: it
  // becomes the reference at once.
  RelativeFixBoardsWithoutOverlapPositioner single(Targets{{4, c.scene.targets().at(4)}}, {});
  single.setInitialParameters(c.observations(), c.cams, c.frames);
  EXPECT_EQ(single.getRefID(), 4);
  EXPECT_TRUE(single.isBoardInitialized(4));

  // All non-fixed boards initialised already: nothing changes, not even the reference.
  RelativeFixBoardsWithoutOverlapPositioner done(c.scene.targets(), {});
  done.setBoardPosition(4, pose(1, 0, 0, 0, 0, 0));
  done.setBoardPosition(7, pose(0, 1, 0, 0, 0, 0));
  EXPECT_NO_THROW(done.setInitialParameters(c.observations(), c.cams, c.frames));
  // The early exit comes before a reference is chosen, so asking for one still throws.
  EXPECT_EQ(internalErrorOf([&] { done.getRefID(); }), "No reference board set");
}

// Camera 0 sees boards 1 and 2 together, camera 1 sees boards 2 and 3 together.
struct OverlapCase {
  fit_scene::Scene scene;
  SmartPtr<Orvo::RelativeFixCams> cams;

  OverlapCase() {
    scene = fit_scene::twoCameraScene(3);
    scene.boards[3] = fit_scene::gridMarkers(4, 4, 0.05, 3001);
    scene.boardPoses[3] = pose(0.0, 0.3, 0.0, 0.6, 0.0, 0.1);
    for (const auto& [f, p] : scene.framePoses) {
      // An empty set means that the camera sees nothing of the board. Boards 1 and 3 thus never
      // share a view, and board 3 can only be reached through board 2.
      scene.visible[f][0][3] = {};
      scene.visible[f][1][1] = {};
    }
    cams = new Orvo::RelativeFixCams({{0, fit_scene::model(scene.cameras[0])}, {1, fit_scene::model(scene.cameras[1])}},
                                     0);
  }
  Orvo::ObservationMap observations() const { return Orvo::getObservationMap(scene.observations()); }
};

TEST(RelativFixBoardsWithOverlapPositioner, BoardsArePlacedPassByPass) {
  OverlapCase c;
  RelativFixBoardsWithOverlapPositioner boards(c.scene.targets(), {});
  boards.setRefID(1);
  // No frame positions are passed: two boards in one view give their relative pose without knowing
  // where the frame is.
  const std::vector<std::string> lines =
      captureTrace([&] { boards.setInitialParameters(c.observations(), c.cams, nullptr); });
  // The lines show the order of the passes: board 3 shares no view with the reference, so it has
  // to wait until board 2 has been placed.
  EXPECT_EQ(lines, (std::vector<std::string>{" init board 1 as reference board ", " init board 2 from 1 ",
                                             " init board 3 from 2 "}));
  for (const int b : {2, 3}) {
    const double d = poseDistance(boards.getBoardPosition(b), c.scene.boardPoses[b]);
    std::printf("board %d start pose off the truth by %.2e\n", b, d);
    EXPECT_LT(d, 1e-4) << b;
    EXPECT_TRUE(boards.isBoardInitialized(b));
  }
}

TEST(RelativFixBoardsWithOverlapPositioner, UnlinkedBoardsAreReportedAndKeepTheirPose) {
  OverlapCase c;
  // Camera 0 never sees board 3 in this scene, so taking it from camera 1 as well cuts its last
  // link.
  for (const auto& [f, p] : c.scene.framePoses) c.scene.visible[f][1][3] = {};  // board 3 never seen
  RelativFixBoardsWithOverlapPositioner boards(c.scene.targets(), {});
  boards.setRefID(1);
  const Trafo kept = pose(0, 0, 1, 2, 3, 4);
  // A pose other than the identity, so that a kept pose can be told from one that was reset.
  boards.replacePose(3, kept);
  const std::vector<std::string> lines =
      captureTrace([&] { boards.setInitialParameters(c.observations(), c.cams, nullptr); });
  // An assertion, because back() on an empty vector would be undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), " ---------------- NOT ALL BOARDS INITIALIZED ---------------");
  EXPECT_EQ(boards.getBoardPosition(3).getMat4().matrix, kept.getMat4().matrix);
  EXPECT_FALSE(boards.isBoardInitialized(3));
}

TEST(RelativFixBoardsWithOverlapPositioner, BadObservationsChangeNoPose) {
  // Board 2 is placed in the first pass; a marker that board 3 lacks stops the second pass,
  // which must not leave board 2 placed.
  OverlapCase c;
  std::vector<SmartPtr<Orvo::Observation>> list = c.scene.observations();
  for (const auto& o : list)
    if (o->CameraID() == 1 && o->BoardID() == 3) {
      // Board 3 numbers its markers from 3001, so looking up 77 fails. One such observation is
      // enough to stop the pass.
      o->MarkerID(77);
      break;
    }
  RelativFixBoardsWithOverlapPositioner boards(c.scene.targets(), {});
  boards.setRefID(1);
  EXPECT_THROW(boards.setInitialParameters(Orvo::getObservationMap(list), c.cams, nullptr), std::out_of_range);
  for (const int b : {1, 2, 3}) {
    // Board 2 had been computed by then, yet it is back at the identity with its flag off: poses
    // are stored together at the end or not at all.
    EXPECT_EQ(boards.getBoardPosition(b).getMat4().matrix, Trafo().getMat4().matrix) << b;
    EXPECT_EQ(boards.isBoardInitialized(b), false) << b;
  }
}

// A common view is ranked by the smaller of its two marker counts, and the first of equals wins. A
// view spoiled on purpose makes the choice visible: if it is the one used, board 2 ends up off the
// truth.
TEST(RelativFixBoardsWithOverlapPositioner, TheCommonViewWithMostMarkersOnItsWeakerBoardWins) {
  // Camera 0 sees boards 1 and 2 in frames 0 to 2; one view's board-2 centres are spoiled, and
  // the others show board 2 with fewer markers or as many in a later view.
  const std::set<int> five{2001, 2004, 2013, 2016, 2006}, three{2001, 2004, 2013};
  std::set<int> all;
  for (int id = 2001; id <= 2016; ++id) all.insert(id);
  const struct {
    std::set<int> shown[3];
    int spoiled;  // frame whose board-2 view is off
    bool placedRight;
  } cases[] = {
      {{five, all, five}, 0, true},        // frame 1 has the most: the spoiled frame 0 loses
      {{all, five, five}, 0, false},       // the spoiled frame 0 has the most
      {{all, all, five}, 1, true},         // equal counts: the first (frame 0) wins
      {{three, three, three}, -1, false},  // views of three markers do not count: board 2 unplaced
  };
  for (const auto& k : cases) {
    OverlapCase c;
    // Only the visibility of board 2 is cut, so its count is the one that ranks the views of
    // camera 0.
    for (int f = 0; f < 3; ++f) c.scene.visible[f][0][2] = k.shown[f];
    std::vector<SmartPtr<Orvo::Observation>> list = c.scene.observations();
    for (const auto& o : list)
      if (o->FrameID() == k.spoiled && o->CameraID() == 0 && o->BoardID() == 2) {
        const Tesk_1_1::SVec2d<double> centre = o->RawEllipseCenter();
        // Shifting board 2 alone by 8 px changes its pose relative to board 1; a shift of the
        // whole image would largely cancel out.
        o->RawEllipseCenter({centre.x + 8.0, centre.y});
      }
    RelativFixBoardsWithOverlapPositioner boards(c.scene.targets(), {});
    boards.setRefID(1);
    boards.setInitialParameters(Orvo::getObservationMap(list), c.cams, nullptr);
    const double d = poseDistance(boards.getBoardPosition(2), c.scene.boardPoses[2]);
    // In the last row no frame is spoiled. Board 2 is simply not placed, and the identity it keeps
    // is far from its true pose.
    EXPECT_EQ(d < 1e-4, k.placedRight) << "spoiled " << k.spoiled << ": " << d;
  }
}

}  // namespace
