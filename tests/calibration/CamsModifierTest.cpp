/*
 * Checks how a rig of cameras with one reference is stored, turned into a parameter vector, copied
 * and given start extrinsics, and how several pose estimates are averaged. The first tests use
 * simple cameras without observations; the later ones build a rig in which each camera sees chosen
 * boards, then compare the estimated extrinsics with the known truth. Extrinsics spread from the
 * reference to cameras that share a board view, and the debugger output is captured to check that
 * order. The observations of a rig are a snapshot, so they have to be built again after its scene
 * is changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "CalibrationTestSupport.h"
#include "FitScene.h"
#include "TeskBase/DebugOutput.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "TeskMirvane/calibration/PoseEstimates.h"
#include "TeskMirvane/calibration/RelativFixBoardsWithOverlapPositioner.h"
#include "TeskMirvane/calibration/RelativeFixCams.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace {

using calibration_test::internalErrorOf;
using fit_scene::pose;
using fit_scene::poseDistance;
using Orvo::CameraSensor;
using Orvo::RelativeFixCams;
using Orvo::Trafo;
using Tesk_1_1::SmartPtr;

// Collects the debugger-output lines while alive.
class TraceCapture {
 public:
  // Installs a sink that stores each line and keeps the one it replaces. The lambda holds `this`,
  // which stays valid because the mutex member makes the class neither copyable nor movable.
  TraceCapture() {
    previous_ = Tesk_1_1::setDebugSink([this](const std::wstring& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(Tesk_1_1::String(std::wstring_view(line)).stringAnsi());
    });
  }
  // Runs before the members are destroyed, so the sink no longer points here when the mutex and
  // the lines go away. Nested captures unwind correctly when destroyed in reverse order, as local
  // variables are.
  ~TraceCapture() { Tesk_1_1::setDebugSink(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const lines() can lock it. Lines may arrive from another thread while the
  // list is being copied.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  Tesk_1_1::DebugSink previous_;
};

// Every call uses the same numbers, so two such cameras differ at most in their extrinsics.
SmartPtr<const CameraSensor> pinhole(const Trafo& extrinsics = Trafo()) {
  return fit_scene::model(fit_scene::camera(800, 790, 320, 240, extrinsics));
}

// Gives the full vector of one camera, with fixed and coupled values included, whereas the
// modifier's getParameters holds the free values alone. The index map is not needed here and is
// dropped.
std::vector<double> paramsOf(const CameraSensor& camera) {
  std::vector<int> indexMap;
  return camera.getParamsVector(indexMap);
}

TEST(CamsModifier, ReferenceDefaultsToTheSmallestIdAndMustBeACamera) {
  const std::set<int> ids{9, 3, 5};
  RelativeFixCams cams(ids, pinhole(), -1);
  // The id -1 asks for the default. The set is ordered, so the smallest of 9, 3 and 5 is chosen
  // whatever order they were given in.
  EXPECT_EQ(cams.getRefId(), 3);
  EXPECT_EQ(internalErrorOf([&] { RelativeFixCams(ids, pinhole(), 4); }), "refID not in cams.");
  EXPECT_EQ(internalErrorOf([&] { RelativeFixCams(std::set<int>{}, pinhole(), -1); }), "No cams given.");
  // An empty rig is reported as such even when a reference id is given that could not be found in
  // it either.
  EXPECT_EQ(internalErrorOf([&] { RelativeFixCams(RelativeFixCams::CameraMap{}, 0); }), "No cams given.");
  // Each id has its own duplicate, never the prototype itself.
  const SmartPtr<const CameraSensor> prototype = pinhole();
  RelativeFixCams fromMap({{1, prototype}, {2, prototype}}, -1);
  EXPECT_NE(fromMap.getCalibration(1).get(), prototype.get());
  EXPECT_NE(fromMap.getCalibration(1).get(), fromMap.getCalibration(2).get());
  EXPECT_EQ(internalErrorOf([&] { fromMap.getCalibration(7); }), "Camera nto found.");
}

TEST(CamsModifier, ReferenceExtrinsicsStayOutOfTheVectorUntilFreed) {
  RelativeFixCams cams(std::set<int>{1, 2}, pinhole(), 1);
  // Camera 1 is the origin and leaves out its six extrinsic values, 15 - 6 = 9; camera 2
  // contributes all 15.
  EXPECT_EQ(cams.getNumParameters(), 9 + 15);
  EXPECT_EQ(cams.getParameters().size(), 24u);
  cams.setReferenceCameraIsOrigin(false);
  EXPECT_FALSE(cams.getReferenceCameraIsOrigin());
  // With the reference freed, both cameras contribute 15 values. The second block therefore starts
  // at offset 15, where it would start at 9 with the reference fixed.
  EXPECT_EQ(cams.getNumParameters(), 30);
  const std::vector<Orvo::ParameterBlock> blocks = cams.getParameterBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (Orvo::ParameterBlock{1, 0, 15}));
  EXPECT_EQ(blocks[1], (Orvo::ParameterBlock{2, 15, 15}));
}

TEST(CamsModifier, CoupledAndFixedValuesFollowTheIndexMap) {
  // fy coupled to fx, distortion and extrinsics fixed: index map [0, 0, 2, 3, -1 x 11].
  SmartPtr<CameraSensor> camera = pinhole()->duplicate();
  camera->fixSameFocalLength(true);
  camera->fixDistortion(true);
  RelativeFixCams cams(RelativeFixCams::CameraMap{{4, camera}}, 4);
  // One shared focal length and the two values behind it remain. The extrinsics are fixed because
  // camera 4 is the reference, not by a call made here.
  ASSERT_EQ(cams.getNumParameters(), 3);
  const std::vector<double> before = paramsOf(*cams.getCalibration(4));
  std::vector<double> values{900.0, 300.0, 200.0, 42.0};  // one value more than the camera takes
  // Takes the values from the front and removes them: 900 goes to entries 0 and 1, 300 to entry 2
  // and 200 to entry 3. The unused 42 is left for whoever reads the vector next.
  cams.takeFromParameters(values);
  EXPECT_EQ(values, std::vector<double>{42.0});
  const std::vector<double> after = paramsOf(*cams.getCalibration(4));
  EXPECT_EQ(after[0], 900.0);
  EXPECT_EQ(after[1], 900.0);
  EXPECT_EQ(after[2], 300.0);
  EXPECT_EQ(after[3], 200.0);
  for (size_t i = 4; i < after.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-15) << i;
}

TEST(CamsModifier, ShortVectorChangesNoCameraAndRoundTripKeepsThemAll) {
  RelativeFixCams cams(std::set<int>{1, 2}, pinhole(pose(0.1, 0.2, 0.3, 1, 2, 3)), 1);
  const std::vector<double> current = cams.getParameters();
  // Leaves 23 of 24 values. Camera 1 needs 9 of them, so a check made camera by camera would
  // overwrite it before finding that 14 are too few for camera 2.
  std::vector<double> shortVector(current.size() - 1, 1.0);
  EXPECT_EQ(internalErrorOf([&] { cams.takeFromParameters(shortVector); }), "Not enough parameters.");
  EXPECT_EQ(shortVector.size(), current.size() - 1);
  EXPECT_EQ(cams.getParameters(), current);
  // A copy, because the call empties the vector it is given and `current` is still needed for the
  // comparison.
  std::vector<double> same = current;
  cams.takeFromParameters(same);
  EXPECT_TRUE(same.empty());
  const std::vector<double> again = cams.getParameters();
  for (size_t i = 0; i < current.size(); ++i) EXPECT_NEAR(again[i], current[i], 1e-12) << i;
}

TEST(CamsModifier, DuplicateCopiesEveryCameraAndField) {
  // Camera 7 (the reference, not the smallest id) has its own extrinsics, camera 2 its own class
  // of fixing; the copy must keep both.
  SmartPtr<CameraSensor> two = pinhole(pose(0.0, 0.3, 0.0, -0.4, 0.0, 0.0))->duplicate();
  two->fixDistortion(true);
  const SmartPtr<const CameraSensor> seven = pinhole(pose(0.1, 0.0, 0.0, 0.0, 0.2, 0.0));
  // The reference is 7 although 2 is the smaller id, so a copy that fell back to the default
  // reference would be caught.
  RelativeFixCams cams(RelativeFixCams::CameraMap{{2, two}, {7, seven}}, 7);
  cams.setNumMarkerRequired(6);
  const SmartPtr<Orvo::CamsModifier> copy = cams.duplicate();
  auto* typed = dynamic_cast<RelativeFixCams*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getRefId(), 7);
  // A modifier built from a map of cameras counts as calibrated, and the copy must keep that
  // because it decides whether start values touch the extrinsics.
  EXPECT_TRUE(typed->getCalibrationsGiven());
  EXPECT_EQ(typed->getNumMarkerRequired(), 6);
  EXPECT_TRUE(typed->getReferenceCameraIsOrigin());
  // Camera 2 has its five distortion values fixed and counts 10, the reference camera 7 counts 9,
  // so both sides should report 19.
  EXPECT_EQ(typed->getNumParameters(), cams.getNumParameters());
  for (const int id : {2, 7}) {
    EXPECT_NE(typed->getCalibration(id).get(), cams.getCalibration(id).get()) << id;
    EXPECT_EQ(paramsOf(*typed->getCalibration(id)), paramsOf(*cams.getCalibration(id))) << id;
    // Equal values are not enough: the index maps show that each value is free, fixed or coupled
    // in the same way in both cameras.
    std::vector<int> a, b;
    typed->getCalibration(id)->getParamsVector(a);
    cams.getCalibration(id)->getParamsVector(b);
    EXPECT_EQ(a, b) << id;
  }
  // Writing the copy leaves the original alone.
  std::vector<double> values(static_cast<size_t>(typed->getNumParameters()), 1.0);
  typed->takeFromParameters(values);
  EXPECT_NE(paramsOf(*typed->getCalibration(2)), paramsOf(*cams.getCalibration(2)));
}

TEST(CamsModifier, CopiesShareTheCamerasAndAMoveTakesThemOver) {
  RelativeFixCams cams(std::set<int>{1, 2}, pinhole(), 1);
  cams.setNumMarkerRequired(5);
  const RelativeFixCams copy(cams);
  // Unlike duplicate(), the copy constructor copies the handles, so a camera changed through one
  // modifier changes in the other too.
  EXPECT_EQ(copy.getCalibration(2).get(), cams.getCalibration(2).get());
  EXPECT_EQ(copy.getAllCalibs().at(1).get(), cams.getCalibration(1).get());
  EXPECT_EQ(copy.getNumMarkerRequired(), 5);
  // Read before the move because `cams` holds no cameras afterwards. The same address on the other
  // side proves that the camera was handed over and not duplicated.
  const CameraSensor* two = cams.getCalibration(2).get();
  const RelativeFixCams moved(std::move(cams));
  EXPECT_EQ(moved.getCalibration(2).get(), two);
  EXPECT_EQ(moved.getRefId(), 1);
  EXPECT_EQ(moved.getNumMarkerRequired(), 5);
  EXPECT_TRUE(cams.getAllCalibs().empty());  // NOLINT: the moved-from state is what is tested
  EXPECT_EQ(cams.getNumParameters(), 0);
}

TEST(CamsModifier, ReplacingCamerasKeepsTheReferenceFixed) {
  RelativeFixCams cams(std::set<int>{1, 2}, pinhole(), 1);
  const int count = cams.getNumParameters();
  // An unknown id is refused with false and does not add a camera.
  EXPECT_FALSE(cams.replaceCameraWithDuplicate(5, pinhole()));
  EXPECT_EQ(cams.getAllCalibs().size(), 2u);
  // A fresh camera has every value free; as the reference it must come in fixed.
  EXPECT_TRUE(cams.replaceCameraWithDuplicate(1, pinhole()));
  // The count stays at 24; it would be 30 if the new reference came in with its extrinsics free.
  EXPECT_EQ(cams.getNumParameters(), count);

  // setCalibs checks every id before it replaces any.
  const SmartPtr<const CameraSensor> before1 = cams.getCalibration(1);
  // The map has no entry for camera 2. Camera 1 does have one and comes first, so checking while
  // replacing would already have exchanged it.
  EXPECT_THROW(cams.setCalibs({{1, pinhole()}, {9, pinhole()}}), std::out_of_range);
  EXPECT_EQ(cams.getCalibration(1).get(), before1.get());
  // Every camera of the rig needs an entry, while the surplus id 9 is ignored and adds no camera.
  cams.setCalibs({{1, pinhole()}, {2, pinhole()}, {9, pinhole()}});
  EXPECT_NE(cams.getCalibration(1).get(), before1.get());
  EXPECT_EQ(cams.getAllCalibs().size(), 2u);
  EXPECT_EQ(cams.getNumParameters(), count);
}

TEST(CamsModifier, ContainerHoldsEveryCameraWithItsChannel) {
  RelativeFixCams cams(std::set<int>{4, 2}, pinhole(), -1);
  const SmartPtr<Orvo::ArrayContainer> array = cams.getAsContainer();
  ASSERT_EQ(array->getChildCount(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const auto* stored = Orvo::containerCast<Orvo::SingleCalibrationContainer>(array->getField(i));
    ASSERT_NE(stored, nullptr);
    // The fields follow ascending ids, not the order in which the ids were written, so camera 2
    // comes first.
    EXPECT_EQ(stored->channel(), i == 0 ? 2 : 4);
  }
}

// Board 1 seen by cameras as `visible` says, in every frame of a three-camera rig.
struct RigCase {
  // Tests may still edit the scene, but `observations` does not follow; it has to be rebuilt from
  // the scene before use.
  fit_scene::Scene scene;
  SmartPtr<Orvo::RelativFixBoardsWithOverlapPositioner> boards;
  Orvo::ObservationMap observations;
};

// Maps each camera to the boards it may see. Boards not in its set get an empty marker set in
// every frame; cameras that are not in the map keep the visibility the scene came with.
RigCase rigCase(const std::map<int, std::set<int>>& boardsSeenByCamera) {
  RigCase c;
  c.scene = fit_scene::twoCameraScene(3);
  c.scene.cameras[2] = fit_scene::camera(800, 790, 320, 240, pose(-0.05, -0.35, 0.0, -0.5, 0.0, 0.1));
  // The modifier starts every camera from one prototype: give them all its intrinsics.
  for (auto& [id, cam] : c.scene.cameras) {
    cam.K = c.scene.cameras[0].K;
    cam.D = c.scene.cameras[0].D;
  }
  for (const auto& [f, pose] : c.scene.framePoses)
    for (const auto& [cam, seen] : boardsSeenByCamera)
      for (const auto& [b, markers] : c.scene.boards)
        if (seen.count(b) == 0) c.scene.visible[f][cam][b] = {};
  c.boards = new Orvo::RelativFixBoardsWithOverlapPositioner(c.scene.targets(), {});
  // The boards stand at their true poses, so errors in the camera estimates cannot come from them.
  for (const auto& [b, p] : c.scene.boardPoses) c.boards->setBoardPosition(b, p);
  c.boards->setRefID(1);
  // Has to come after the visibility is set, since the observations are generated from it.
  c.observations = Orvo::getObservationMap(c.scene.observations());
  return c;
}

TEST(CamsModifier, StartValuesSpreadBreadthFirstFromTheReference) {
  // Camera 1 shares board 1 with the reference 0, camera 2 shares only board 2, with camera 1.
  RigCase c = rigCase({{0, {1}}, {1, {1, 2}}, {2, {2}}});
  RelativeFixCams cams(std::set<int>{0, 1, 2}, fit_scene::model(c.scene.cameras[0]), 0);
  TraceCapture trace;
  // The frames argument is null: the extrinsics are estimated from cameras that see the same
  // boards, without any frame positions.
  cams.setInitialParameters(c.observations, nullptr, c.boards);
  const std::vector<std::string> lines = trace.lines();
  // First pass: 1 from 0 (2 finds nothing from 0); second pass: 2 from 1.
  std::vector<std::string> inits;
  // Each such line begins with the camera's address, so it is cut at the marker text to leave a
  // part that can be compared.
  for (const std::string& l : lines)
    if (l.find(" init cam ") != std::string::npos) inits.push_back(l.substr(l.find(" init cam ")));
  ASSERT_EQ(inits.size(), 2u);
  // rfind with position 0 tests for a prefix. The order of the two entries shows that camera 2 had
  // to wait until camera 1 was placed.
  EXPECT_EQ(inits[0].rfind(" init cam 1 from 0  loc ", 0), 0u) << inits[0];
  EXPECT_EQ(inits[1].rfind(" init cam 2 from 1  loc ", 0), 0u) << inits[1];
  EXPECT_EQ(lines.front(), "try calc cam 0 to cam 1");
  // Each init line names camera u's object, u and its source, then E_u's translation and rotation.
  for (const auto& [u, from] : {std::pair{1, 0}, std::pair{2, 1}}) {
    // serialized() holds the rotation in entries 0 to 2 and the translation in 3 to 5. The trace
    // prints them the other way round, hence the swapped indices below.
    const std::vector<double> v = cams.getRelativeCamPosition(u).serialized();
    char expected[256];
    std::snprintf(expected, sizeof expected, " %p init cam %d from %d  loc %.5f %.5f %.5f  rot %.5f %.5f %.5f ",
                  static_cast<const void*>(cams.getCalibration(u).get()), u, from, v[3], v[4], v[5], v[0], v[1], v[2]);
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(expected)), lines.end()) << expected;
  }
  for (const int id : {1, 2}) {
    const double d = poseDistance(cams.getRelativeCamPosition(id), c.scene.cameras[id].extrinsics);
    std::printf("camera %d start extrinsics off the truth by %.2e\n", id, d);
    EXPECT_LT(d, 1e-4) << id;
  }
}

// A view counts when both cameras see at least the required number of markers, and a pose needs
// four of them in any case. So 3 seen fails even with 3 required, 4 seen passes with 3 required,
// and 4 seen fails with 5 required.
TEST(CamsModifier, ViewsNeedEnoughMarkersInBothCameras) {
  // Camera 1 sees only `seen` markers of board 1; camera 0 sees everything.
  const struct {
    int seen;
    int required;
    bool initialised;
  } cases[] = {{3, 4, false}, {3, 3, false} /* too few to pose at all */, {4, 3, true}, {4, 5, false}, {5, 5, true}};
  for (const auto& k : cases) {
    RigCase c = rigCase({{0, {1}}, {1, {1}}});
    // rigCase always adds a third camera, which this two-camera modifier does not know.
    c.scene.cameras.erase(2);
    // Corners first, then the middle: no three of the first four on one line.
    const int spread[] = {1001, 1005, 1016, 1020, 1008};
    // Takes the first k.seen entries of the list, so with 4 the corners remain and with 5 the
    // inner marker joins them.
    std::set<int> some(spread, spread + k.seen);
    for (const auto& [f, p] : c.scene.framePoses) c.scene.visible[f][1][1] = some;
    // The visibility was changed after rigCase built its observations, so they are generated
    // again.
    c.observations = Orvo::getObservationMap(c.scene.observations());
    RelativeFixCams cams(std::set<int>{0, 1}, fit_scene::model(c.scene.cameras[0]), 0);
    cams.setNumMarkerRequired(k.required);
    const Trafo before = cams.getRelativeCamPosition(1);
    cams.setInitialParameters(c.observations, nullptr, c.boards);
    // A camera that is not initialised keeps its pose exactly, so even the smallest distance
    // counts as moved.
    const bool moved = poseDistance(before, cams.getRelativeCamPosition(1)) > 0;
    EXPECT_EQ(moved, k.initialised) << k.seen << " markers, " << k.required << " required";
  }
}

TEST(CamsModifier, StartValuesOnBadObservationsChangeNoCamera) {
  // Camera 1 is placed from the reference first; a marker that board 1 lacks among camera 2's
  // observations then stops the estimation, which must not leave camera 1 placed.
  RigCase c = rigCase({{0, {1}}, {1, {1}}, {2, {1}}});
  std::vector<SmartPtr<Orvo::Observation>> list = c.scene.observations();
  for (const auto& o : list)
    if (o->CameraID() == 2) {
      // One wrong marker is enough, so the loop stops after the first observation of camera 2. The
      // id 77 exists on no board that this camera sees.
      o->MarkerID(77);
      break;
    }
  RelativeFixCams cams(std::set<int>{0, 1, 2}, fit_scene::model(c.scene.cameras[0]), 0);
  const std::vector<double> before = cams.getParameters();
  EXPECT_THROW(cams.setInitialParameters(Orvo::getObservationMap(list), nullptr, c.boards), std::out_of_range);
  // Compared exactly: the new extrinsics may be stored only after the estimates for all cameras
  // have succeeded.
  EXPECT_EQ(cams.getParameters(), before);
}

TEST(CamsModifier, CalibratedCamerasKeepTheirExtrinsics) {
  RigCase c = rigCase({{0, {1, 2}}, {1, {1, 2}}});
  c.scene.cameras.erase(2);
  c.observations = Orvo::getObservationMap(c.scene.observations());
  // Built from a map, so the cameras count as calibrated. Camera 1 gets a default pose that
  // differs from its true one; a start estimate would move it, and the distance of exactly 0 shows
  // that none was applied.
  RelativeFixCams cams({{0, fit_scene::model(c.scene.cameras[0])}, {1, pinhole()}}, 0);
  cams.setInitialParameters(c.observations, nullptr, c.boards);
  EXPECT_EQ(poseDistance(cams.getRelativeCamPosition(1), Trafo()), 0.0);
}

TEST(PoseEstimates, MeanRotationIsTheRotationNearestTheMeanMatrix) {
  const double pi = 3.14159265358979323846;
  // In the first case the two turns about y are pi - 0.02 and its negative. Averaging the rotation
  // vectors would give no turn at all, but in the mean matrix the sine terms cancel and the
  // nearest rotation is the half turn. The translation is the plain mean, (1 + 3) / 2 = 2, and an
  // empty list yields the default pose.
  const struct {
    std::vector<Trafo> views;
    Trafo expected;
  } cases[] = {
      // Just short of and just past a half turn: the rotation vectors point nearly opposite ways.
      {{pose(0, pi - 0.02, 0, 1, 0, 0), pose(0, -(pi - 0.02), 0, 3, 0, 0)}, pose(0, pi, 0, 2, 0, 0)},
      {{pose(0.1, 0, 0, 0, 0, 0), pose(0.3, 0, 0, 0, 0, 2)}, pose(0.2, 0, 0, 0, 0, 1)},
      {{pose(0.2, -0.1, 0.4, 1, 2, 3)}, pose(0.2, -0.1, 0.4, 1, 2, 3)},
      {{}, Trafo()},
  };
  for (const auto& k : cases) {
    const Trafo mean = Orvo::meanTrafo(k.views);
    EXPECT_LT(poseDistance(mean, k.expected), 1e-12);
    // A determinant of +1 rules out a reflection, which is orthogonal too and can result when a
    // matrix is projected onto the nearest orthogonal one.
    EXPECT_NEAR(cv::determinant(cv::Mat(mean.getMat4().rotation())), 1.0, 1e-12);
  }
}

}  // namespace
