/*
 * Exercises the positioner that holds one free pose per frame: its flat parameter list, lookups,
 * copies and the estimation of start poses. For the estimation, FrameCase builds a synthetic scene
 * with known poses, the scene projects its markers into observations, and setInitialParameters
 * gets these with the cameras and boards. The resulting poses are then measured against the truth,
 * or against the untouched start value where a view must not be used. Visibility has to be set
 * before the observations are made, since they are projected at the moment of the call.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "CalibrationTestSupport.h"
#include "FitScene.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "TeskMirvane/calibration/RelativFixBoardsWithOverlapPositioner.h"
#include "TeskMirvane/calibration/RelativeFixCams.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"
#include "TeskMirvane/persistence/CamSystemPositionerCont.h"

namespace {

using calibration_test::internalErrorOf;
using calibration_test::maxAbsDiff;
using fit_scene::pose;
using fit_scene::poseDistance;
using Orvo::IndependentFramePositions;
using Orvo::Trafo;
using Tesk_1_1::SmartPtr;

TEST(IndependentFramePositions, SixValuesPerFrameInAscendingId) {
  IndependentFramePositions frames(uint64_t{3});
  EXPECT_EQ(frames.getAllFrames().size(), 3u);
  EXPECT_EQ(frames.getNumParameters(), 18);
  EXPECT_EQ(frames.getParameters(), std::vector<double>(18, 0.0));

  std::vector<double> seventeen(17, 0.1);
  // A list that is too short is refused as a whole: neither the list nor the poses change,
  // although 17 values would have filled two of the three frames.
  EXPECT_EQ(internalErrorOf([&] { frames.takeFromParameters(seventeen); }), "Not enough parameters.");
  EXPECT_EQ(seventeen.size(), 17u);
  EXPECT_EQ(frames.getParameters(), std::vector<double>(18, 0.0));

  std::vector<double> twenty(20, 0.0);
  // Each value encodes its place, 0.01 for the first up to 0.2 for the twentieth, so a wrong
  // offset shows up in the pose. The call removes the 18 values it uses from the front and leaves
  // 0.19 and 0.2 for whoever reads the list next.
  for (size_t i = 0; i < 20; ++i) twenty[i] = 0.01 * double(i + 1);
  frames.takeFromParameters(twenty);
  EXPECT_EQ(twenty, (std::vector<double>{0.19, 0.2}));
  // Frame 1 took values 7 to 12.
  EXPECT_LT(poseDistance(frames.getFramePosition(1), pose(0.07, 0.08, 0.09, 0.1, 0.11, 0.12)), 1e-15);

  IndependentFramePositions byIds(std::set<int>{9, 2});
  const std::vector<Orvo::ParameterBlock> blocks = byIds.getParameterBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  // Frame id, offset of its first value, number of values: frame 2 comes first although 9 was
  // listed first, and frame 9 starts at 6, right behind the six values of frame 2.
  EXPECT_EQ(blocks[0], (Orvo::ParameterBlock{2, 0, 6}));
  EXPECT_EQ(blocks[1], (Orvo::ParameterBlock{9, 6, 6}));
}

TEST(IndependentFramePositions, LookupsContainerAndDuplicate) {
  IndependentFramePositions frames(std::set<int>{7, 3});
  const Trafo p7 = pose(0.4, -1.2, 2.0, 1, 2, 3);
  EXPECT_TRUE(frames.replacePose(7, p7));
  // An unknown id is only reported by the return value here, while reading its pose raises an
  // error.
  EXPECT_FALSE(frames.replacePose(99, p7));
  EXPECT_EQ(internalErrorOf([&] { frames.getFramePosition(99); }), "No frame with this id.");

  const SmartPtr<Orvo::CamSystemPositionerCont> stored = frames.getAsContainer();
  EXPECT_EQ(stored->FrameIds(), (std::vector<int>{3, 7}));
  ASSERT_EQ(stored->FramePositions().size(), 2u);
  // Poses run parallel to the ids, so index 1 belongs to frame 7. The stored form must reproduce
  // the matrix exactly; the duplicate below is allowed a rounding difference.
  EXPECT_EQ(Trafo(stored->FramePositions()[1]).getMat4().matrix, p7.getMat4().matrix);

  frames.setNumMarkerRequired(6);
  const SmartPtr<Orvo::CamSystemPositioner> copy = frames.duplicate();
  auto* typed = dynamic_cast<IndependentFramePositions*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getNumMarkerRequired(), 6);
  EXPECT_LT(maxAbsDiff(typed->getFramePosition(7).getMat4().matrix, p7.getMat4().matrix), 1e-14);
  EXPECT_EQ(copy->getClassType(), IndependentFramePositions::Class());
}

// One camera (the reference, with the given extrinsics), boards 2 and 5, frames 0 to 2.
struct FrameCase {
  fit_scene::Scene scene;
  SmartPtr<Orvo::RelativFixBoardsWithOverlapPositioner> boards;
  // Built once from camera 0 in the constructor. A test that adds cameras to the scene has to make
  // its own RelativeFixCams.
  SmartPtr<Orvo::RelativeFixCams> cams;

  explicit FrameCase(const Trafo& referenceExtrinsics = Trafo()) {
    scene.cameras[0] = fit_scene::camera(800, 790, 320, 240, referenceExtrinsics);
    scene.boards[2] = fit_scene::gridMarkers(4, 3, 0.05, 2001);
    scene.boards[5] = fit_scene::gridMarkers(4, 4, 0.05, 5001);
    scene.boardPoses[2] = Trafo();
    scene.boardPoses[5] = pose(0.0, 0.1, 0.0, 0.25, 0.0, 0.0);
    for (int f = 0; f < 3; ++f) scene.framePoses[f] = pose(0.1 * f, -0.05 * f, 0.02, -0.15, -0.1, 1.0 + 0.1 * f);
    boards = new Orvo::RelativFixBoardsWithOverlapPositioner(scene.targets(), {});
    for (const auto& [b, p] : scene.boardPoses) boards->setBoardPosition(b, p);
    boards->setRefID(2);
    cams = new Orvo::RelativeFixCams({{0, fit_scene::model(scene.cameras[0])}}, 0);
  }
  // Board `board` shows its first n markers in every frame.
  void show(int board, int n) { scene.showFirst(0, board, n); }
  Orvo::ObservationMap observations() const { return scene.observationMap(); }
};

// The view with more markers decides the pose: 11 against 12 picks board 5, 12 against 9 picks
// board 2, and the tie of 12 and 12 goes to board 2, the smaller id.
TEST(IndependentFramePositions, StartPosesComeFromTheBestViewOfTheReferenceCamera) {
  // Board 5's pose in the positioner is off, so a frame posed from board 5 is off too.
  const struct {
    int markers2, markers5;
    bool fromBoard2;
  } cases[] = {{12, 12, true}, {11, 12, false}, {12, 9, true}};
  for (const auto& k : cases) {
    FrameCase c;
    c.show(2, k.markers2);
    c.show(5, k.markers5);
    // The true x offset is 0.25, so a frame posed from board 5 lands 0.1 away from the truth, far
    // beyond the 1e-4 limit. That makes the chosen board visible in the result.
    c.boards->setBoardPosition(5, pose(0.0, 0.1, 0.0, 0.35, 0.0, 0.0));
    IndependentFramePositions frames(std::set<int>{0, 1, 2});
    frames.setInitialParameters(c.observations(), c.cams, c.boards);
    for (int f = 0; f < 3; ++f) {
      const double d = poseDistance(frames.getFramePosition(f), c.scene.framePoses[f]);
      EXPECT_EQ(d < 1e-4, k.fromBoard2) << k.markers2 << " vs " << k.markers5 << " frame " << f << ": " << d;
    }
  }
}

TEST(IndependentFramePositions, ViewsWithTooFewMarkersAreDropped) {
  const struct {
    int seen, required;
    bool posed;
  } cases[] = {{3, 4, false}, {3, 3, false} /* cannot be posed */, {4, 3, true}, {4, 5, false}, {5, 5, true}};
  for (const auto& k : cases) {
    FrameCase c;
    // An empty set hides board 2 completely; without an entry all its markers would count as
    // visible.
    c.show(2, 0);
    // Four corners first, then one inside: no three of the first four on one line.
    const int spread[] = {5001, 5004, 5013, 5016, 5006};
    // The board is a 4 by 4 grid numbered by rows from 5001, so 5004, 5013 and 5016 are its other
    // corners and 5006 lies one step inside.
    for (int f = 0; f < 3; ++f) c.scene.visible[f][0][5] = std::set<int>(spread, spread + k.seen);
    IndependentFramePositions frames(std::set<int>{0, 1, 2});
    frames.setNumMarkerRequired(k.required);
    frames.setInitialParameters(c.observations(), c.cams, c.boards);
    const double d = poseDistance(frames.getFramePosition(1), c.scene.framePoses[1]);
    EXPECT_EQ(d < 1e-3, k.posed) << k.seen << " seen, " << k.required << " required: " << d;
    // A dropped view leaves the frame at the identity it was constructed with, exactly, and not at
    // some poor estimate.
    EXPECT_EQ(poseDistance(frames.getFramePosition(1), Trafo()) == 0.0, !k.posed);
  }
}

TEST(IndependentFramePositions, StartPosesAreInRigCoordinates) {
  // The reference camera's extrinsics are not the identity: F = E_ref⁻¹ · T.
  FrameCase c(pose(0.05, -0.2, 0.1, 0.3, -0.1, 0.2));
  IndependentFramePositions frames(std::set<int>{0, 1});  // frame 2 is added
  frames.setInitialParameters(c.observations(), c.cams, c.boards);
  // Three frames of six values: the positioner was made with two frames, and the observations of
  // frame 2 brought in the third.
  EXPECT_EQ(frames.getNumParameters(), 18);
  for (int f = 0; f < 3; ++f) {
    const double d = poseDistance(frames.getFramePosition(f), c.scene.framePoses[f]);
    std::printf("frame %d start pose off the truth by %.2e\n", f, d);
    // If the extrinsics were not taken out, the pose would be off by at least their rotation, far
    // above this limit.
    EXPECT_LT(d, 1e-4) << f;
  }
}

TEST(IndependentFramePositions, FramesWithoutAReferenceViewKeepTheirPoses) {
  FrameCase c;
  c.scene.cameras[1] = fit_scene::camera(800, 790, 320, 240, pose(0, -0.2, 0, -0.2, 0, 0));
  // Camera 1 has no entry in frame 1 and therefore still sees both boards there, which must not be
  // enough to pose the frame.
  for (const int b : {2, 5}) c.scene.visible[1][0][b] = {};  // frame 1: only camera 1 sees
  const Orvo::ObservationMap observations = c.observations();
  SmartPtr<Orvo::RelativeFixCams> cams(new Orvo::RelativeFixCams(
      {{0, fit_scene::model(c.scene.cameras[0])}, {1, fit_scene::model(c.scene.cameras[1])}}, 0));
  IndependentFramePositions frames(std::set<int>{0, 1, 2});
  const Trafo kept = pose(1, 2, 3, 4, 5, 6);
  frames.replacePose(1, kept);
  frames.setInitialParameters(observations, cams, c.boards);
  // Compared exactly, because the pose must not be written at all, not even with a nearly equal
  // value.
  EXPECT_EQ(frames.getFramePosition(1).getMat4().matrix, kept.getMat4().matrix);
  EXPECT_LT(poseDistance(frames.getFramePosition(2), c.scene.framePoses[2]), 1e-4);
}

TEST(IndependentFramePositions, ViewsACameraCannotPoseAreDropped) {
  // A projector as reference camera cannot pose a board (its pose estimation refuses): the
  // estimation goes on and keeps every pose.
  FrameCase c;
  const Orvo::ObservationMap observations = c.observations();
  SmartPtr<Orvo::ProjectorQuasiCamera> projector(
      new Orvo::ProjectorQuasiCamera({{0, 1.0}, {1, 1.0}, {2, 1.0}}, cv::Point2d(0, 0), 800));
  // The projector takes id 0, the camera id in the observations, so their views are matched to it
  // as the reference camera.
  SmartPtr<Orvo::RelativeFixCams> cams(new Orvo::RelativeFixCams({{0, projector}}, 0));
  IndependentFramePositions frames(std::set<int>{0, 1, 2});
  EXPECT_NO_THROW(frames.setInitialParameters(observations, cams, c.boards));
  EXPECT_EQ(frames.getParameters(), std::vector<double>(18, 0.0));
}

TEST(IndependentFramePositions, AFailedEstimationChangesNoPose) {
  FrameCase c;
  std::vector<SmartPtr<Orvo::Observation>> list = c.scene.observations();
  // The last observation belongs to frame 2, so frames 0 and 1 still have good views. Their poses
  // must stay zero all the same, which means no result may be stored before the whole estimation
  // has succeeded. The changed marker forms a view of its own with a single marker, and the
  // unknown board is still an error there, not a dropped view.
  list.back()->BoardID(8);  // a board the positioner does not hold, in the last frame
  IndependentFramePositions frames(std::set<int>{0, 1, 2});
  EXPECT_EQ(internalErrorOf([&] { frames.setInitialParameters(Orvo::getObservationMap(list), c.cams, c.boards); }),
            "Board not found: 8");
  EXPECT_EQ(frames.getParameters(), std::vector<double>(18, 0.0));
}

}  // namespace
