/*
 * Checks the residual vector that the calibration fit hands to a least-squares solver: its order,
 * its values and what it depends on. Evaluating a fit writes the given vector into the shared
 * owners of cameras, frames and boards and then computes one block of rows per leaf of the
 * observation map. The helpers compare these rows with the leaf functions, which read the same
 * owners, so the evaluation has to come first. Later tests cover edited maps, weights, 3D
 * residuals and projectors. The last ones run Eigen's Levenberg-Marquardt on small scenes and
 * check the result against the truth, the list order and the number of threads.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unsupported/Eigen/NonLinearOptimization>
#include <unsupported/Eigen/NumericalDiff>

#include "CalibrationTestSupport.h"
#include "FitScene.h"
#include "TeskMirvane/calibration/CalibrationTargetPlane.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"

namespace {

using calibration_test::internalErrorOf;
using fit_scene::fitOf;
using fit_scene::pose;
using fit_scene::poseDistance;
using Orvo::CameraCalibrationFit;
using Orvo::Trafo;
using Tesk_1_1::SmartPtr;
using ObservationList = std::vector<SmartPtr<Orvo::Observation>>;
using Key = std::tuple<int, int, int, int>;  // frame, camera, board, marker

// The vector is passed in empty, so the fit has to size it. Zero is the return value for success
// in Eigen's functor convention.
Eigen::VectorXd residualsAt(const CameraCalibrationFit& fit, const Eigen::VectorXd& x) {
  Eigen::VectorXd fvec;
  EXPECT_EQ(fit(x, fvec), 0);
  return fvec;
}

// Residual pairs by (frame, camera, board, marker), read through the fit's own row layout.
std::map<Key, std::pair<double, double>> residualsByMarker(const CameraCalibrationFit& fit, const Eigen::VectorXd& f) {
  std::map<Key, std::pair<double, double>> byKey;
  for (const auto& r : fit.getResidualBlocks()) {
    const auto& ids = fit.getObservations().measurements.at(r.frameID).at(r.cameraID).at(r.boardID).markerIDs;
    // Each marker takes two rows from the block's offset on: with offset 10, the marker at k = 3
    // has its dx in row 16 and its dy in row 17.
    for (size_t k = 0; k < ids.size(); ++k)
      byKey[{r.frameID, r.cameraID, r.boardID, ids[k]}] = {f[r.offset + 2 * int(k)], f[r.offset + 2 * int(k) + 1]};
  }
  return byKey;
}

// The residuals f are, leaf by leaf in order, exactly the (dx, dy) of getProjectionErrors, which
// asks the owners for every marker on its own (all weights 1), and nothing more.
void expectRowsAreTheLeafErrors(const CameraCalibrationFit& fit, const fit_scene::Owners& owners,
                                const Eigen::VectorXd& f) {
  // Counts the rows across all leaves, so a gap, an overlap or a changed leaf order shows up as a
  // mismatch.
  int next = 0;
  for (const auto& [frameID, cameras] : fit.getObservations().measurements)
    for (const auto& [cameraID, boards] : cameras)
      for (const auto& [boardID, leaf] : boards) {
        const std::vector<cv::Point2d> e =
            fit.getProjectionErrors(owners.frames, frameID, owners.cams, cameraID, boardID, owners.boards);
        ASSERT_EQ(e.size(), leaf.markerIDs.size());
        // Makes sure that the leaf's rows exist before they are read. A failed assertion leaves
        // this helper only, not the calling test.
        ASSERT_LE(next + 2 * static_cast<Eigen::Index>(e.size()), f.size());
        for (const cv::Point2d& p : e) {
          EXPECT_EQ(f[next++], p.x);
          EXPECT_EQ(f[next++], p.y);
        }
      }
  // All rows have been used up, so the fit has not appended anything after the last leaf.
  EXPECT_EQ(next, f.size());
}

TEST(Residuals, AFitWithoutObservationsHasNoResiduals) {
  const fit_scene::Owners owners = fit_scene::trueOwners(fit_scene::twoCameraScene(1));
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, {});
  // Starts with four entries, so a size of 0 afterwards shows that the fit has emptied the vector
  // and not just left it alone.
  Eigen::VectorXd fvec = Eigen::VectorXd::Ones(4);
  EXPECT_EQ((*fit)(fit->getCurrentParameters(), fvec), 0);
  EXPECT_EQ(fvec.size(), 0);
}

TEST(Residuals, RowsAreTheLeavesErrorsInOrderAndVanishAtTheTruth) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(3);
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  const Eigen::VectorXd f = residualsAt(*fit, fit->getCurrentParameters());
  ASSERT_EQ(f.size(), fit->values());
  expectRowsAreTheLeafErrors(*fit, owners, f);
  // Only the single-precision centres stand between the truth and a zero residual.
  const double largest = f.lpNorm<Eigen::Infinity>();
  std::printf("largest residual at the truth: %.2e px\n", largest);
  EXPECT_LT(largest, 1e-4);
}

// The evaluation projects all boards of a camera in a frame at once and takes each marker's
// position on its board once per evaluation: the same numbers, bitwise, as the leaf functions
// for every kind of camera, and after every change of the vector.
TEST(Residuals, EveryCameraModelGivesTheLeafErrorsBitwise) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(3);
  // Camera 1 is the one exchanged for each model. All variants share its pose, and camera 0 stays
  // the pinhole reference.
  const fit_scene::TrueCamera& c = scene.cameras.at(1);
  const cv::Mat K(c.K), D(c.D), r = c.extrinsics.getRot(), t = c.extrinsics.getTrans();
  const struct {
    const char* name;
    std::function<SmartPtr<Orvo::CameraSensor>()> make;
  } models[] = {
      {"pinhole", [&] { return SmartPtr<Orvo::CameraSensor>(fit_scene::model(c)); }},
      {"simple pinhole", [&] { return SmartPtr<Orvo::CameraSensor>(new Orvo::CameraSensorSimpleCV(K, D, r, t)); }},
      {"fisheye",
       [&] {
         // The fisheye model has four distortion coefficients of its own, so the five of the
         // pinhole camera cannot be reused.
         const cv::Mat k = (cv::Mat_<double>(4, 1) << 0.05, -0.01, 0.002, 0.0);
         return SmartPtr<Orvo::CameraSensor>(new Orvo::CameraSensorFisheyeCV(K, k, r, t));
       }},
      {"depth-dependent",
       [&] { return SmartPtr<Orvo::CameraSensor>(new Orvo::CameraSensorDepthDependent(K, D, r, t)); }},
      {"projector",
       [&] {
         // One scale for each of the three frames in the scene.
         SmartPtr<Orvo::ProjectorQuasiCamera> p(
             new Orvo::ProjectorQuasiCamera({{0, 1.0}, {1, 1.08}, {2, 0.95}}, cv::Point2d(20, -10), 900));
         p->setExtrinsicParameters(r, t);
         return SmartPtr<Orvo::CameraSensor>(p);
       }},
  };
  for (const auto& m : models) {
    SCOPED_TRACE(m.name);
    fit_scene::Owners owners = fit_scene::trueOwners(scene);
    owners.cams = new Orvo::RelativeFixCams({{0, fit_scene::model(scene.cameras.at(0))}, {1, m.make()}}, 0);
    const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
    const Eigen::VectorXd x = fit->getCurrentParameters();
    Eigen::VectorXd moved = x;
    // The sine gives the parameters different small shifts of at most 1e-4; the first stays put,
    // as sin(0) = 0.
    for (Eigen::Index i = 0; i < moved.size(); ++i) moved[i] += 1e-4 * std::sin(double(i));
    // residualsAt() runs before the helper's body and leaves the moved vector in the owners, which
    // the leaf functions then read.
    expectRowsAreTheLeafErrors(*fit, owners, residualsAt(*fit, moved));
    // Going back to x would show any value that the fit had kept from the moved vector.
    expectRowsAreTheLeafErrors(*fit, owners, residualsAt(*fit, x));
  }
}

// Marker positions are taken from the boards positioner afresh in every evaluation: a marker
// that moves with the vector (a plane target's) moves its residual, and going back gives the
// first residuals again.
TEST(Residuals, EachEvaluationTakesTheMarkerPositionsOfItsVector) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(3);
  fit_scene::Owners owners = fit_scene::trueOwners(scene);
  Orvo::BoardsPositioner::TargetMap targets = scene.targets();
  std::unordered_map<int, cv::Point3d> fixed;
  std::unordered_map<int, Orvo::CalibrationTargetPlane::VariablePlaneMarker> variable;
  for (const auto& [id, m] : scene.boards.at(2)) {
    // These two markers may move along the x and y axes of their plane, which adds two values each
    // to the parameter vector. The other markers of board 2 stay fixed.
    if (id == 2001 || id == 2006)
      variable.emplace(id, Orvo::CalibrationTargetPlane::VariablePlaneMarker(m, {1, 0, 0}, {0, 1, 0}, m));
    else
      fixed[id] = m;
  }
  // The target is replaced before the positioner is built from the map, so the positioner knows
  // the movable markers from the start.
  targets[2] = SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetPlane(fixed, variable));
  owners.boards = new Orvo::RelativFixBoardsWithOverlapPositioner(targets, {});
  for (const auto& [id, p] : scene.boardPoses) owners.boards->setBoardPosition(id, p);
  owners.boards->setRefID(1);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  const CameraCalibrationFit::ParameterLayout layout = fit->getParameterLayout();
  // Two movable markers with two directions each make four values, in the last target block of the
  // layout.
  ASSERT_EQ(layout.targets.back().count, 4);

  const Eigen::VectorXd x = fit->getCurrentParameters();
  const Eigen::VectorXd first = residualsAt(*fit, x);
  Eigen::VectorXd moved = x;
  // Shifts of 0.002, 0.004, 0.006 and 0.008: none is zero, so both markers are certain to move.
  for (int i = 0; i < 4; ++i) moved[layout.targets.back().offset + i] += 0.002 * (i + 1);
  const Eigen::VectorXd second = residualsAt(*fit, moved);
  expectRowsAreTheLeafErrors(*fit, owners, second);
  const auto before = residualsByMarker(*fit, first), after = residualsByMarker(*fit, second);
  for (const auto& [key, r] : before) {
    const bool movable = std::get<3>(key) == 2001 || std::get<3>(key) == 2006;
    // Exact comparison in both directions: the residuals of 2001 and 2006 must change in every
    // view, all others must keep every bit.
    EXPECT_EQ(after.at(key) != r, movable) << std::get<3>(key);
  }
  EXPECT_EQ(residualsAt(*fit, x), first);
}

// The fit keeps bookkeeping made from its observation map. A map edited afterwards is still
// evaluated as it stands where the ids of a leaf change; where the leaves change (one a marker
// shorter, the last one a marker longer) the evaluation is refused and leaves zeros.
TEST(Residuals, AnObservationMapEditedAfterTheFitWasBuilt) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  // The fit hands out its map read-only. The cast gives the test access to the very map that the
  // fit evaluates.
  auto& map = const_cast<Orvo::ObservationMap&>(fit->getObservations());  // NOLINT: the fit is not const
  Orvo::BoardMeasurementType& swapped = map.measurements.at(0).at(0).at(1);
  // The ids change places while the measured centres stay where they are. The leaf keeps its
  // length, so the fit must evaluate it with the new ids.
  std::swap(swapped.markerIDs[0], swapped.markerIDs[1]);
  const Eigen::VectorXd x = fit->getCurrentParameters();
  expectRowsAreTheLeafErrors(*fit, owners, residualsAt(*fit, x));

  // One leaf loses a marker and the last leaf gains one, so the total number of rows stays the
  // same. A check of the total would miss this; the leaves have to be compared one by one.
  Orvo::BoardMeasurementType& shorter = map.measurements.at(0).at(1).at(1);
  shorter.markerIDs.erase(shorter.markerIDs.begin());
  shorter.markers.erase(shorter.markers.begin());
  // Ids, markers and observations run in parallel, so all three are shortened at the same place.
  shorter.observations.erase(shorter.observations.begin());
  // The last board of the last camera of the last frame, reached from the end of each nested map.
  Orvo::BoardMeasurementType& longer = map.measurements.rbegin()->second.rbegin()->second.rbegin()->second;
  longer.markerIDs.push_back(longer.markerIDs.front());
  longer.markers.push_back(longer.markers.front());
  longer.observations.push_back(longer.observations.front());
  Eigen::VectorXd f;
  EXPECT_EQ(internalErrorOf([&] { (*fit)(x, f); }),
            "The observation map changed since the fit was built; build a new fit.");
  // The vector went in empty, so a refused evaluation still gives it its full length before it
  // throws.
  EXPECT_EQ(f, Eigen::VectorXd::Zero(fit->values()));
}

TEST(Residuals, WeightsAndCentreCorrections) {
  fit_scene::Scene scene = fit_scene::twoCameraScene(1);
  // With one camera, the first observations of the list are also the first rows of the residual
  // vector, which the checks below rely on.
  scene.cameras.erase(1);
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const ObservationList plain = scene.observations();
  // One parameter vector serves all fits of this test, because they share the owners.
  const Eigen::VectorXd x = fitOf(owners, plain)->getCurrentParameters();
  const Eigen::VectorXd base = residualsAt(*fitOf(owners, plain), x);

  ObservationList changed = scene.observations();
  // The weight acts on the first marker, rows 0 and 1. The correction acts on the second, rows 2
  // and 3.
  changed[0]->Weight(2.0);
  changed[1]->RawEllipseDistortionCorrection({0.5, -0.25});
  const struct {
    bool raw;
    double dx1, dy1;  // change of marker 1's residual
  } cases[] = {{true, 0.0, 0.0}, {false, -0.5, 0.25}};
  // With raw centres the correction has no effect. Without them it is added to the measured centre
  // and so lowers the residual: +0.5 in x gives -0.5, -0.25 in y gives +0.25.
  for (const auto& k : cases) {
    const Eigen::VectorXd f = residualsAt(*fitOf(owners, changed, k.raw), x);
    // Doubling is exact in binary floating point, so the weighted rows can be compared without a
    // tolerance.
    EXPECT_EQ(f[0], 2.0 * base[0]);
    EXPECT_EQ(f[1], 2.0 * base[1]);
    EXPECT_NEAR(f[2] - base[2], k.dx1, 1e-5);
    EXPECT_NEAR(f[3] - base[3], k.dy1, 1e-5);
    EXPECT_EQ(f.tail(f.size() - 4), base.tail(base.size() - 4));
  }
}

TEST(Residuals, FramesInAscendingIdWhateverTheListOrder) {
  fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  // The frames are renumbered so that the scene's first frame gets the higher id.
  scene.framePoses = {{10, scene.framePoses[0]}, {3, scene.framePoses[1]}};
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  ObservationList list = scene.observations();
  // Moves all observations of frame 10 to the front. Rows laid out by first appearance would then
  // start with frame 10, rows laid out by id start with frame 3.
  std::stable_partition(list.begin(), list.end(), [](const auto& o) { return o->FrameID() == 10; });
  ASSERT_EQ(list.front()->FrameID(), 10);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, list);
  const std::vector<CameraCalibrationFit::ResidualBlock> rows = fit->getResidualBlocks();
  EXPECT_EQ(rows.front().frameID, 3);
  EXPECT_EQ(rows.back().frameID, 10);
  // A shuffled list: the same residual for every (frame, camera, board, marker).
  ObservationList shuffled = list;
  // A fixed seed gives the same generator sequence in every run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  const SmartPtr<CameraCalibrationFit> other = fitOf(owners, shuffled);
  const Eigen::VectorXd x = fit->getCurrentParameters();
  // Compared by key and not row by row, since the order of the markers within a leaf may follow
  // the list.
  EXPECT_EQ(residualsByMarker(*fit, residualsAt(*fit, x)), residualsByMarker(*other, residualsAt(*other, x)));
}

TEST(Residuals, LeafFunctionsWithoutObservations) {
  fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  for (const int b : {1, 2}) scene.visible[1][1][b] = {};  // camera 1 sees nothing in frame 1
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  EXPECT_TRUE(fit->projectBoardPts(owners.frames, 1, owners.cams, 1, 1, owners.boards).empty());
  EXPECT_TRUE(fit->getProjectionErrors(owners.frames, 1, owners.cams, 1, 1, owners.boards).empty());
  // Without observations the first two functions return nothing, while this one throws because the
  // leaf is missing from the map. Callers have to be ready for both.
  EXPECT_THROW(fit->getMarkerPositionsInFrameCS(owners.frames, 1, owners.cams, 1, 1, owners.boards), std::out_of_range);

  // With extra markers the leaf's markers come first, then the extras; the camera points are the
  // rig points moved by the camera's extrinsics.
  CameraCalibrationFit::ExtraMarkers extra{{1020}, {CircularMarker()}};
  Orvo::BoardMeasurementType measurement;
  std::vector<cv::Point3d> inCamera;
  const std::vector<cv::Point2d> image =
      fit->projectBoardPts(owners.frames, 0, owners.cams, 1, 1, owners.boards, &extra, &measurement, &inCamera);
  // The leaf's own length is read from the fit, so the check holds however many markers the camera
  // happens to see.
  const size_t own = fit->getObservations().measurements.at(0).at(1).at(1).markerIDs.size();
  ASSERT_EQ(image.size(), own + 1);
  EXPECT_EQ(measurement.markerIDs.back(), 1020);
  EXPECT_EQ(measurement.markers.size(), own + 1);
  // The truth comes from the scene and not from the fit, so the extra marker's position is checked
  // independently, extrinsics included.
  const cv::Point3d truth = scene.inCamera(0, 1, 1, scene.boards.at(1).at(1020));
  EXPECT_LT(cv::norm(inCamera.back() - truth), 1e-12);
}

TEST(Residuals, PositionErrors3DCompareCameraCoordinates) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  ObservationList list = scene.observations();
  // Only the first observation gets an invented 3D position. The others keep the scene's own, so
  // their residuals have to vanish.
  list[0]->CamCoords3d({1.0, 2.0, 3.0});
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, list, false, CameraCalibrationFit::PositionErrors3D);
  const Eigen::VectorXd f = residualsAt(*fit, fit->getCurrentParameters());
  // In this mode each marker has three rows, x, y and z, instead of two.
  ASSERT_EQ(f.size(), 3 * static_cast<Eigen::Index>(list.size()));
  const cv::Point3d first = scene.inCamera(0, 0, 1, scene.boards.at(1).at(1001));
  // The residual is the model's position minus the measured one, here the true x minus 1.
  EXPECT_NEAR(f[0], first.x - 1.0, 1e-12);
  EXPECT_NEAR(f[2], first.z - 3.0, 1e-12);
  EXPECT_LT(f.tail(f.size() - 3).lpNorm<Eigen::Infinity>(), 1e-12);

  CameraCalibrationFit::ExtraMarkers extra{{1002}, {CircularMarker()}};
  const std::vector<cv::Point3d> errors = fit->getErrors(owners.frames, 1, owners.cams, 0, 1, owners.boards, &extra);
  EXPECT_LT(cv::norm(errors.front()), 1e-12);
  // An extra marker has no measured 3D position to compare with, so its error is NaN. Code that
  // sums these errors has to leave it out.
  EXPECT_TRUE(std::isnan(errors.back().x) && std::isnan(errors.back().z));

  // The image-error form of getErrors has a zero third component.
  const SmartPtr<CameraCalibrationFit> image = fitOf(owners, list);
  for (const cv::Point3d& e : image->getErrors(owners.frames, 1, owners.cams, 0, 1, owners.boards)) EXPECT_EQ(e.z, 0.0);
  // The value 7 names no mode. Building the fit still works with it; the error comes when the
  // errors are requested.
  const auto mode7 = static_cast<CameraCalibrationFit::OptimizationMode>(7);
  EXPECT_EQ(internalErrorOf([&] {
              fitOf(owners, {}, false, mode7)->getErrors(owners.frames, 1, owners.cams, 0, 1, owners.boards);
            }),
            "Unknown optimization mode.");
}

TEST(Residuals, AProjectorIsProjectedWithTheScaleOfTheFrame) {
  fit_scene::Scene scene = fit_scene::twoCameraScene(3);
  scene.cameras.erase(1);
  fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const std::map<int, double> scales{{0, 1.0}, {1, 1.08}, {2, 0.95}};
  SmartPtr<Orvo::ProjectorQuasiCamera> projector(new Orvo::ProjectorQuasiCamera(scales, cv::Point2d(20, -10), 900));
  const Trafo projectorPose = pose(0.0, -0.2, 0.0, -0.2, 0.0, 0.05);
  projector->setExtrinsicParameters(projectorPose.getRot(), projectorPose.getTrans());
  ObservationList list = scene.observations();
  for (const auto& [f, framePose] : scene.framePoses)
    for (const auto& [id, m] : scene.boards.at(1)) {
      // The marker goes through the frame pose alone, which is enough for board 1; the projector's
      // own pose is applied in projectPoints().
      const cv::Vec3d inRig = framePose.getMat4() * cv::Vec3d(m.x, m.y, m.z);
      std::vector<cv::Point2d> image;
      // The frame id is passed along, so every frame is projected with its own scale. With one
      // scale for all, the synthetic centres would not match the fit.
      projector->projectPoints(std::vector<cv::Point3d>{{inRig[0], inRig[1], inRig[2]}}, image, true, false, f);
      CircularMarker marker;
      // The centre is rounded to single precision here, which is why the test allows 1e-4 px at
      // the end and not zero.
      marker.ellipse.center = cv::Point2f(float(image[0].x), float(image[0].y));
      marker.id = id;
      SmartPtr<Orvo::Observation> o = Orvo::Observation::createFromCircularMarker(marker);
      o->FrameID(f);
      // The projector has id 5 next to camera 0, so camera ids need not follow each other.
      o->CameraID(5);
      o->BoardID(1);
      list.push_back(o);
    }
  SmartPtr<Orvo::RelativeFixCams> cams(
      new Orvo::RelativeFixCams({{0, fit_scene::model(scene.cameras.at(0))}, {5, projector}}, 0));
  owners.cams = cams;
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, list);
  // 9 values for camera 0, 6 + 3 for the projector, 3 * 6 for the frames and 6 for the board that
  // is not the reference, 42 in all.
  EXPECT_EQ(fit->inputs(), 9 + (6 + 3) + 18 + 6);
  const Eigen::VectorXd f = residualsAt(*fit, fit->getCurrentParameters());
  EXPECT_LT(f.lpNorm<Eigen::Infinity>(), 1e-4);
}

TEST(Residuals, BlockFormReadsTheFirstBlockAndFillsExactlyTheResiduals) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  const Eigen::VectorXd x = fit->getCurrentParameters();
  const Eigen::VectorXd expected = residualsAt(*fit, x);
  // Two more entries than the fit has rows, preset to -7, show whether the fit writes past its
  // end.
  std::vector<double> residuals(static_cast<size_t>(fit->values()) + 2, -7.0);
  // The second block is null, so the fit may read the first one only.
  const double* blocks[2] = {x.data(), nullptr};
  EXPECT_TRUE((*fit)(blocks, residuals.data()));
  for (int i = 0; i < fit->values(); ++i) EXPECT_EQ(residuals[size_t(i)], expected[i]);
  EXPECT_EQ(residuals[residuals.size() - 2], -7.0);
  EXPECT_EQ(residuals.back(), -7.0);
}

// One camera, one board, frames around it; start intrinsics a few percent off.
struct SmallFit {
  fit_scene::Scene scene;
  fit_scene::Owners owners;
  // Set by fit() and empty until then.
  Eigen::VectorXd start;

  // Without distortion the lens model has no distortion values to fit: a well-conditioned
  // problem, whose optimum a solver reaches to rounding.
  explicit SmallFit(double noise, bool withDistortion = true) {
    scene.cameras[0] = withDistortion ? fit_scene::camera(800, 790, 320, 240, Trafo())
                                      : fit_scene::camera(800, 790, 320, 240, Trafo(), {0, 0, 0, 0, 0});
    scene.boards[1] = fit_scene::gridMarkers(8, 6, 0.04);
    scene.boardPoses[1] = Trafo();
    for (int f = 0; f < 6; ++f) {
      // The views are tilted in a different direction in each frame. Views all parallel to the
      // image plane could not separate the focal length from the distance.
      const double a = 1.1 * f;
      scene.framePoses[f] = pose(0.35 * std::sin(a), 0.35 * std::cos(a), 0.1 * f, -0.14 + 0.05 * std::cos(a),
                                 -0.1 + 0.04 * std::sin(a), 0.7 + 0.05 * f);
    }
    scene.noise = noise;
    // A copy is changed, so the scene keeps the true camera for making the observations. The start
    // has a focal length of 800 * 1.03 = 824 in x and 790 * 0.98 = 774.2 in y, a centre at x = 326
    // and no distortion.
    fit_scene::TrueCamera off = scene.cameras[0];
    off.K(0, 0) *= 1.03;
    off.K(1, 1) *= 0.98;
    off.K(0, 2) += 6;
    off.D = cv::Vec<double, 5>(0, 0, 0, 0, 0);
    // k3 stays fixed: with one board over the centre of the image it is barely observable.
    SmartPtr<Orvo::CameraSensor> prototype = fit_scene::model(off)->duplicate();
    // The camera's values begin with two focal lengths and the centre, so index 8 is the last of
    // the five distortion values.
    prototype->setFixedParameter(8);
    if (!withDistortion) prototype->fixDistortion(true);
    owners.cams = new Orvo::RelativeFixCams(std::set<int>{0}, prototype, 0);
    owners.frames = new Orvo::IndependentFramePositions(std::set<int>{0, 1, 2, 3, 4, 5});
    owners.boards = new Orvo::RelativFixBoardsWithOverlapPositioner(scene.targets(), {});
    // The only board is the reference, so no board pose is among the fitted values.
    owners.boards->setRefID(1);
  }
  SmartPtr<CameraCalibrationFit> fit(const ObservationList& list) {
    SmartPtr<CameraCalibrationFit> f = fitOf(owners, list);
    // Estimates the frame poses too, as the frames were created without any. It also fills the
    // member start, so call fit() before reading it.
    start = f->getInitialParameters(true, true, true);
    return f;
  }
};

// Eigen's Levenberg-Marquardt with forward differences, driving the fit as it is.
Eigen::VectorXd minimise(const CameraCalibrationFit& fit, Eigen::VectorXd x, int maxfev = 4000) {
  // Central differences with steps of 1e-5 relative: derivatives to about 1e-10.
  Eigen::NumericalDiff<CameraCalibrationFit, Eigen::Central> numeric(fit, 1e-10);
  Eigen::LevenbergMarquardt<Eigen::NumericalDiff<CameraCalibrationFit, Eigen::Central>> lm(numeric);
  // Caps the number of evaluations, so a run that does not converge still ends.
  lm.parameters.maxfev = maxfev;
  lm.parameters.xtol = 1e-13;
  // With ftol at 0 a small relative drop of the sum of squares does not end the search. The step
  // size decides, which takes the fit as close to the optimum as rounding allows.
  lm.parameters.ftol = 0;
  // x is the function's own copy, so the caller's start vector stays as it was. The owners keep
  // the last vector tried, which need not be the result.
  lm.minimize(x);
  return x;
}

TEST(Residuals, EigensLevenbergMarquardtRecoversTheTruth) {
  SmallFit s(0.0);
  const SmartPtr<CameraCalibrationFit> fit = s.fit(s.scene.observations());
  // Four intrinsic and four distortion values, the fifth being fixed, plus 6 * 6 for the frames.
  ASSERT_EQ(fit->inputs(), 8 + 36);
  const Eigen::VectorXd x = minimise(*fit, s.start);
  // This evaluation also writes the solution into the owners. It has to come before the camera and
  // frame poses are read below, since the solver's last trial may have been another vector.
  const double rms = std::sqrt(residualsAt(*fit, x).squaredNorm() / fit->values());
  std::vector<int> indexMap;
  const std::vector<double> p = s.owners.cams->getCalibration(0)->getParamsVector(indexMap);
  const cv::Matx33d& K = s.scene.cameras[0].K;
  const double intrinsics = std::max(
      {std::abs(p[0] - K(0, 0)), std::abs(p[1] - K(1, 1)), std::abs(p[2] - K(0, 2)), std::abs(p[3] - K(1, 2))});
  double distortion = 0, frames = 0;
  // The distortion values follow the four intrinsics, so coefficient i is at index 4 + i.
  for (int i = 0; i < 5; ++i) distortion = std::max(distortion, std::abs(p[size_t(4 + i)] - s.scene.cameras[0].D[i]));
  for (const auto& [f, truth] : s.scene.framePoses)
    frames = std::max(frames, poseDistance(s.owners.frames->getFramePosition(f), truth));
  std::printf("LM on exact data: rms %.2e px, intrinsics off by %.2e px, distortion %.2e, frames %.2e\n", rms,
              intrinsics, distortion, frames);
  EXPECT_LT(rms, 1e-4);
  EXPECT_LT(intrinsics, 1e-2);
  EXPECT_LT(distortion, 1e-3);
  EXPECT_LT(frames, 1e-5);
}

TEST(Residuals, AShuffledListGivesTheSameFit) {
  // The two cases are built alike but own separate cameras, frames and boards. With shared owners,
  // one fit would overwrite the state of the other.
  SmallFit a(0.1, false);
  const ObservationList list = a.scene.observations();
  ObservationList shuffled = list;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  SmallFit b(0.1, false);
  // Both fits use the noisy observations of case a, in different order, so only the order can make
  // a difference.
  const SmartPtr<CameraCalibrationFit> fitA = a.fit(list), fitB = b.fit(shuffled);
  const Eigen::VectorXd xa = minimise(*fitA, a.start);
  const Eigen::VectorXd xb = minimise(*fitB, b.start);
  // Relative for values above 1, absolute below: under the limit of 1e-9 a focal length near 800
  // may differ by 8e-7, a rotation value by 1e-9.
  const double relative = (xa - xb).cwiseAbs().cwiseQuotient(xa.cwiseAbs().cwiseMax(1.0)).maxCoeff();
  std::printf("shuffled list: fitted vectors differ by %.2e relative\n", relative);
  EXPECT_LT(relative, 1e-9);
}

TEST(Residuals, OneThreadAndAllThreadsGiveBitwiseTheSameResult) {
  fit_scene::Scene scene = fit_scene::twoCameraScene(12);
  // Noise keeps the residuals well away from zero, so a sum formed in another order would show in
  // the last bits.
  scene.noise = 0.2;
  const auto run = [&](size_t threads) {
    // The limit holds for as long as this object lives, so it has to stay in scope for the
    // evaluation and the solver run.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // Fresh owners for every run, because the solver leaves its result in them and the second run
    // would start elsewhere.
    const fit_scene::Owners owners = fit_scene::trueOwners(scene);
    const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
    Eigen::VectorXd x = fit->getCurrentParameters();
    x[0] *= 1.01;  // start a little off so the solver has work to do
    const Eigen::VectorXd f = residualsAt(*fit, x);
    // The cap allows a few solver steps at most. The runs need not converge; they have to take the
    // same path under the same cap.
    return std::make_pair(f, minimise(*fit, x, 3 * (fit->inputs() + 1)));
  };
  const auto one = run(1);
  // hardware_concurrency() may return 0 or 1, so at least two threads are requested.
  const auto all = run(std::max<size_t>(2, std::thread::hardware_concurrency()));
  ASSERT_EQ(one.first.size(), all.first.size());
  // Compares the bytes, so even +0 and -0 count as different. The sizes are asserted first,
  // because memcmp reads as many bytes from the second vector as the first one holds.
  EXPECT_EQ(std::memcmp(one.first.data(), all.first.data(), sizeof(double) * size_t(one.first.size())), 0);
  ASSERT_EQ(one.second.size(), all.second.size());
  EXPECT_EQ(std::memcmp(one.second.data(), all.second.data(), sizeof(double) * size_t(one.second.size())), 0);
}

}  // namespace
