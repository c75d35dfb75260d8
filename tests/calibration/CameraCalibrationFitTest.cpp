/*
 * Checks a camera calibration fit on synthetic scenes whose true cameras, frame poses and board
 * poses are known. A scene supplies the observations, three owners (cameras, frames, boards) hold
 * the unknowns, and the fit joins them: it counts unknowns and residuals, packs the owners' values
 * into one vector in the order cameras, frames, boards, and writes a vector back to the owners to
 * evaluate residuals. The tests and the fit share the owner objects, so a value written on one
 * side is seen on the other. Several tests compare the owners before and after a refused call to
 * show that nothing was written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "CalibrationTestSupport.h"
#include "FitScene.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/RelativeFixBoardsWithoutOverlapPositioner.h"

namespace {

using calibration_test::internalErrorOf;
using calibration_test::throwingFunctionOf;
using fit_scene::fitOf;
using fit_scene::pose;
using fit_scene::poseDistance;
using Orvo::CameraCalibrationFit;
using Orvo::Trafo;
using Tesk_1_1::SmartPtr;
using ObservationList = std::vector<SmartPtr<Orvo::Observation>>;

TEST(CameraCalibrationFit, CountsUnknownsAndUsedObservations) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const int inputs =
      owners.cams->getNumParameters() + owners.frames->getNumParameters() + owners.boards->getNumParameters();
  // The reference camera counts 9 because its six extrinsic values are not unknowns; the second
  // camera counts 15. Two frames give 2 * 6 = 12 and the one board that is not the reference gives
  // 6, so 42 in all.
  ASSERT_EQ(inputs, 9 + 15 + 12 + 6);

  ObservationList list = scene.observations();
  // Taken before the extra entries are appended. The extras come from further calls of
  // scene.observations(), so altering them must leave these first entries usable, or the expected
  // residual counts would be too high.
  const int used = static_cast<int>(list.size());
  // Not identified or switched off: no residual.
  for (int i = 0; i < 3; ++i) list.push_back(scene.observations()[static_cast<size_t>(i)]);
  // The three indices count back from the end, so they reach the appended extras only while the
  // null entry has not been pushed yet.
  list[list.size() - 3]->BoardID(-1);
  list[list.size() - 2]->MarkerID(-1);
  list[list.size() - 1]->Deactivated(true);
  list.push_back(nullptr);
  const struct {
    CameraCalibrationFit::OptimizationMode mode;
    int perObservation;
  } modes[] = {{CameraCalibrationFit::ProjectionErrors, 2}, {CameraCalibrationFit::PositionErrors3D, 3}};
  // The same list gives two residuals per used observation in the projection mode and three in the
  // 3D mode, while the number of unknowns depends on the owners alone.
  for (const auto& m : modes) {
    const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, list, false, m.mode);
    EXPECT_EQ(fit->inputs(), inputs);
    EXPECT_EQ(fit->values(), m.perObservation * used);
  }
  // Without observations the fit can still be built: it has no residuals but still counts all
  // unknowns of its owners.
  const SmartPtr<CameraCalibrationFit> empty = fitOf(owners, {});
  EXPECT_EQ(empty->values(), 0);
  EXPECT_EQ(empty->inputs(), inputs);
  EXPECT_TRUE(empty->getObservations().measurements.empty());

  // A mode outside the enumeration is noticed only when a usable observation has to be counted.
  // list.back() is the null entry, so the first fit below is built with zero values; with the full
  // list, building the fit already throws.
  const auto mode7 = static_cast<CameraCalibrationFit::OptimizationMode>(7);
  EXPECT_EQ(fitOf(owners, {list.back()}, false, mode7)->values(), 0);
  EXPECT_EQ(internalErrorOf([&] { fitOf(owners, list, false, mode7); }), "Unknown optimization mode.");
  EXPECT_EQ(throwingFunctionOf([&] { fitOf(owners, list, false, mode7); }), "Orvo::CameraCalibrationFit::countValues");
}

TEST(CameraCalibrationFit, VectorsMoveIntoAndOutOfTheOwners) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  const Eigen::VectorXd current = fit->getCurrentParameters();
  ASSERT_EQ(current.size(), fit->inputs());
  // With all three flags off nothing is estimated, so the result is the owners' present state,
  // equal to the last bit.
  EXPECT_EQ(fit->getInitialParameters(false, false, false), current);

  // These handles point to the same objects as `owners`, which is why the fit sees what fromEigen
  // writes through them.
  SmartPtr<Orvo::CamsModifier> cams = owners.cams;
  SmartPtr<Orvo::BoardsPositioner> boards = owners.boards;
  CameraCalibrationFit::fromEigen(current, cams, owners.frames, boards);
  EXPECT_LT((fit->getCurrentParameters() - current).lpNorm<Eigen::Infinity>(), 1e-12);

  // A longer vector: the tail is ignored.
  Eigen::VectorXd longer(current.size() + 3);
  // The shift by 1e-3 makes the write visible: with unchanged values, a call that wrote nothing
  // would pass as well. The values 7, 8 and 9 lie behind the last unknown and must not reach an
  // owner.
  longer << current + Eigen::VectorXd::Constant(current.size(), 1e-3), 7, 8, 9;
  CameraCalibrationFit::fromEigen(longer, cams, owners.frames, boards);
  EXPECT_LT((fit->getCurrentParameters() - longer.head(current.size())).lpNorm<Eigen::Infinity>(), 1e-12);

  // A shorter one is refused before any owner takes a value.
  const Eigen::VectorXd before = fit->getCurrentParameters();
  // One value short, and all zeros, so that even a partial write into cameras or frames would show
  // up in the exact comparison with `before`.
  const Eigen::VectorXd shorter = Eigen::VectorXd::Zero(current.size() - 1);
  EXPECT_EQ(internalErrorOf([&] { CameraCalibrationFit::fromEigen(shorter, cams, owners.frames, boards); }),
            "Not enough parameters.");
  EXPECT_EQ(fit->getCurrentParameters(), before);
}

// Records the order in which the fit asks the owners for start values.
std::vector<std::string> startLog;

// The three logging classes note their call and then hand the work to the real base class, so the
// order can be checked without changing the estimates.
class LoggingFrames : public Orvo::IndependentFramePositions {
 public:
  using IndependentFramePositions::IndependentFramePositions;
  // Logs without calling the base version. The frames that the start values add to the owner
  // therefore do not come from preInit.
  void preInit() override { startLog.push_back("frames.preInit"); }
  void setInitialParameters(const Orvo::ObservationMap& o, const SmartPtr<const Orvo::CamsModifier>& c,
                            const SmartPtr<const Orvo::BoardsPositioner>& b) override {
    startLog.push_back("frames");
    IndependentFramePositions::setInitialParameters(o, c, b);
  }
};
class LoggingBoards : public Orvo::RelativFixBoardsWithOverlapPositioner {
 public:
  using RelativFixBoardsWithOverlapPositioner::RelativFixBoardsWithOverlapPositioner;
  void setInitialParameters(const Orvo::ObservationMap& o, const SmartPtr<const Orvo::CamsModifier>& c,
                            const SmartPtr<const Orvo::CamSystemPositioner>& f) override {
    // Logged before the base call, so the entry marks the start of the estimate and is present
    // even if the base throws.
    startLog.push_back("boards");
    RelativFixBoardsWithOverlapPositioner::setInitialParameters(o, c, f);
  }
};
class LoggingCams : public Orvo::RelativeFixCams {
 public:
  using RelativeFixCams::RelativeFixCams;
  void setInitialParameters(const Orvo::ObservationMap& o, const SmartPtr<const Orvo::CamSystemPositioner>& f,
                            const SmartPtr<const Orvo::BoardsPositioner>& b) override {
    startLog.push_back("cams");
    RelativeFixCams::setInitialParameters(o, f, b);
  }
};

// Owners that know only the cameras' intrinsics: every pose is to be estimated. Frames 0 and 1
// only, although the observations hold more.
fit_scene::Owners startOwners(const fit_scene::Scene& scene) {
  fit_scene::Owners o;
  // Both cameras begin as duplicates of camera 0's model. Camera 1 is then replaced below by one
  // with its own intrinsics but a default pose, so its extrinsics are left to the estimate.
  o.cams = new LoggingCams(std::set<int>{0, 1}, fit_scene::model(scene.cameras.at(0)), 0);
  fit_scene::TrueCamera intrinsicsOnly = scene.cameras.at(1);
  intrinsicsOnly.extrinsics = Trafo();
  o.cams->replaceCameraWithDuplicate(1, fit_scene::model(intrinsicsOnly));
  o.frames = new LoggingFrames(std::set<int>{0, 1});
  o.boards = new LoggingBoards(scene.targets(), {});
  // The boards positioner needs a reference before the fit can write parameters. Board 1 stays put
  // and board 2 is the one to be found.
  o.boards->setRefID(1);
  return o;
}

TEST(CameraCalibrationFit, StartValuesOnExactObservationsRecoverTheTruth) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(4);
  const fit_scene::Owners owners = startOwners(scene);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  // Counted while the frames owner holds just frames 0 and 1. The two frames that the start values
  // add bring 2 * 6 = 12 more unknowns.
  const int countedBefore = fit->inputs();
  startLog.clear();
  const Eigen::VectorXd x = fit->getInitialParameters(true, true, true);
  // The sequence matters: the frame and camera estimates are handed the boards positioner, so the
  // boards have to be placed before either of them runs.
  EXPECT_EQ(startLog, (std::vector<std::string>{"frames.preInit", "boards", "frames", "cams"}));
  // Frames 2 and 3 were added: the counts follow the owners.
  EXPECT_EQ(fit->inputs(), countedBefore + 12);
  EXPECT_EQ(x.size(), fit->inputs());

  // The largest error over all four true frames, which includes frames 2 and 3 that the owner did
  // not hold at the start.
  double worst = 0;
  for (const auto& [f, truth] : scene.framePoses)
    worst = std::max(worst, poseDistance(owners.frames->getFramePosition(f), truth));
  const double board = poseDistance(owners.boards->getBoardPosition(2), scene.boardPoses.at(2));
  const double camera = poseDistance(owners.cams->getRelativeCamPosition(1), scene.cameras.at(1).extrinsics);
  std::printf("start values off the truth: frames %.2e, board 2 %.2e, camera 1 %.2e\n", worst, board, camera);
  EXPECT_LT(worst, 1e-4);
  EXPECT_LT(board, 1e-4);
  EXPECT_LT(camera, 1e-4);
}

TEST(CameraCalibrationFit, StartValuesTakeRawOrCorrectedCentresAsEachEstimationSays) {
  // Every observation gets a stored correction c (about 2 px, varying): either the raw centre is
  // the true one (corrected centre off by c) or the corrected centre is (raw centre off by -c).
  // Each estimation is exact on the centres it uses and off on the others: the camera modifier
  // and the frame positioner use corrected centres, the two board positioners raw ones.
  const fit_scene::Scene scene = fit_scene::twoCameraScene(4);
  for (const bool correctedIsTrue : {false, true}) {
    ObservationList list = scene.observations();
    for (size_t k = 0; k < list.size(); ++k) {
      // The two components vary at different rates, so the offset changes direction from one
      // observation to the next. A constant offset could largely be absorbed by a slightly shifted
      // pose and would disturb the estimates less.
      const Tesk_1_1::SVec2d<double> c{2.0 * std::sin(1.7 * double(k)), 2.0 * std::cos(2.3 * double(k))};
      const Tesk_1_1::SVec2d<double> raw = list[k]->RawEllipseCenter();
      // For k = 0 the correction is (0, 2). A true centre (x, y) is then stored as raw (x, y - 2),
      // and adding the correction gives (x, y) again. In the other case raw stays (x, y) and the
      // corrected centre becomes (x, y + 2).
      if (correctedIsTrue) list[k]->RawEllipseCenter({raw.x - c.x, raw.y - c.y});
      list[k]->RawEllipseDistortionCorrection(c);
    }
    const Orvo::ObservationMap map = Orvo::getObservationMap(list);
    // Each estimate below gets the true values of the other owners, so the kind of centre it reads
    // is what decides whether it hits the truth.
    const fit_scene::Owners truth = fit_scene::trueOwners(scene);

    const fit_scene::Owners start = startOwners(scene);
    start.cams->setInitialParameters(map, truth.frames, truth.boards);
    const double camera = poseDistance(start.cams->getRelativeCamPosition(1), scene.cameras.at(1).extrinsics);

    // Holds all four frames from the start because it is called directly here, without a fit
    // around it. Frame 2 stands for the rest in the check.
    Orvo::IndependentFramePositions frames(std::set<int>{0, 1, 2, 3});
    frames.setInitialParameters(map, truth.cams, truth.boards);
    const double frame = poseDistance(frames.getFramePosition(2), scene.framePoses.at(2));

    Orvo::RelativeFixBoardsWithoutOverlapPositioner withoutOverlap(scene.targets(), {});
    withoutOverlap.setInitialParameters(map, truth.cams, truth.frames);
    const double boardWithout = poseDistance(withoutOverlap.getBoardPosition(2), scene.boardPoses.at(2));

    Orvo::RelativFixBoardsWithOverlapPositioner withOverlap(scene.targets(), {});
    withOverlap.setRefID(1);
    withOverlap.setInitialParameters(map, truth.cams, truth.frames);
    const double boardWith = poseDistance(withOverlap.getBoardPosition(2), scene.boardPoses.at(2));

    std::printf("%s centres true: camera %.1e, frame %.1e, board (apart) %.1e, board (together) %.1e\n",
                correctedIsTrue ? "corrected" : "raw", camera, frame, boardWithout, boardWith);
    // Comparing two booleans tests both directions: the estimate must be exact on the centres it
    // uses and also visibly wrong on the others. An estimate that hardly reacted to the correction
    // would fail in one of the two rounds.
    EXPECT_EQ(camera < 1e-4, correctedIsTrue) << camera;
    EXPECT_EQ(frame < 1e-4, correctedIsTrue) << frame;
    EXPECT_EQ(boardWithout < 1e-4, !correctedIsTrue) << boardWithout;
    EXPECT_EQ(boardWith < 1e-4, !correctedIsTrue) << boardWith;
  }
}

TEST(CameraCalibrationFit, StaleCountsAreRefusedBeforeAnythingIsWritten) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(4);
  const fit_scene::Owners owners = startOwners(scene);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  // Has the length for two frames. The start values then add frames 2 and 3, which makes this
  // vector 12 values too short.
  const Eigen::VectorXd old = fit->getCurrentParameters();
  fit->getInitialParameters(true, true, true);
  const Eigen::VectorXd started = fit->getCurrentParameters();
  Eigen::VectorXd fvec;
  // A vector of the length counted before the frames were added.
  EXPECT_EQ(internalErrorOf([&] { (*fit)(old, fvec); }),
            "Parameter vector length differs from the fit's number of unknowns.");
  EXPECT_EQ(fit->getCurrentParameters(), started);
  // The evaluation returns 0 for success. The vector just read from the owners has the new length,
  // so the refusal above did not leave the fit unusable.
  EXPECT_EQ((*fit)(started, fvec), 0);

  // Owners changed after the fit counted: refused even at the fit's own length.
  owners.frames->setFramePositions({{9, Trafo()}});
  const std::vector<double> cams = owners.cams->getParameters();
  Eigen::VectorXd moved = started;
  // Index 0 belongs to the first camera, the first block of the vector. Had the refused call begun
  // to write, the camera parameters compared below would differ by 1.
  moved[0] += 1.0;
  EXPECT_EQ(internalErrorOf([&] { (*fit)(moved, fvec); }),
            "The owners' parameter count changed since the fit was counted; build a new fit.");
  EXPECT_EQ(owners.cams->getParameters(), cams);

  // Before the start values no reference is set and one non-fixed board is counted as the
  // reference; the start values choose the fixed board 1, so board 2's six values come in.
  SmartPtr<Orvo::RelativeFixBoardsWithoutOverlapPositioner> boards(
      new Orvo::RelativeFixBoardsWithoutOverlapPositioner(scene.targets(), {1}));
  SmartPtr<Orvo::IndependentFramePositions> frames(new Orvo::IndependentFramePositions(std::set<int>{0, 1, 2, 3}));
  CameraCalibrationFit moving(owners.cams, frames, boards, scene.observations(), false,
                              CameraCalibrationFit::ProjectionErrors);
  // Board 1 is fixed and board 2 is taken for the reference, so the boards add nothing to this
  // count yet.
  const int before = moving.inputs();
  // Only the board estimate is switched on. It moves the reference to board 1, and the fit has to
  // count its unknowns again afterwards or its vector would be six values short.
  moving.getInitialParameters(false, false, true);
  EXPECT_EQ(boards->getRefID(), 1);
  EXPECT_EQ(moving.inputs(), before + 6);
  EXPECT_EQ(moving.getCurrentParameters().size(), moving.inputs());
}

TEST(CameraCalibrationFit, ABoardsPositionerWithoutReferenceIsRefusedBeforeAnythingIsWritten) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  fit_scene::Owners owners = fit_scene::trueOwners(scene);
  owners.boards = new Orvo::RelativFixBoardsWithOverlapPositioner(scene.targets(), {});  // no reference
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  const std::vector<double> cams = owners.cams->getParameters(), frames = owners.frames->getParameters();
  // The length matches the fit, so the length check passes and the refusal must come from the
  // reference check. The constant 0.5 differs from the owners' true values, so a write would be
  // noticed.
  const Eigen::VectorXd x = Eigen::VectorXd::Constant(fit->inputs(), 0.5);
  Eigen::VectorXd fvec;
  EXPECT_EQ(internalErrorOf([&] { (*fit)(x, fvec); }), "No reference board set");
  SmartPtr<Orvo::CamsModifier> c = owners.cams;
  SmartPtr<Orvo::BoardsPositioner> b = owners.boards;
  // The static path is tested separately because it gets the owners directly and does not pass
  // through the fit's own checks.
  EXPECT_EQ(internalErrorOf([&] { CameraCalibrationFit::fromEigen(x, c, owners.frames, b); }),
            "No reference board set");
  // Cameras and frames precede the boards in the vector. If the reference were checked only when
  // the boards' turn came, both would already be overwritten at that point.
  EXPECT_EQ(owners.cams->getParameters(), cams);
  EXPECT_EQ(owners.frames->getParameters(), frames);
}

TEST(CameraCalibrationFit, MovedFromFitCountsNothing) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  const fit_scene::Owners owners = fit_scene::trueOwners(scene);
  CameraCalibrationFit fit(owners.cams, owners.frames, owners.boards, scene.observations(), false,
                           CameraCalibrationFit::ProjectionErrors);
  const int values = fit.values(), inputs = fit.inputs();
  // All three evaluations use the present state, so writing it to the shared owners leaves them as
  // they were and the residuals can be compared exactly.
  const Eigen::VectorXd x = fit.getCurrentParameters();
  Eigen::VectorXd original, copied, taken;
  fit(x, original);
  CameraCalibrationFit copy(fit);
  EXPECT_EQ(copy.values(), values);
  CameraCalibrationFit moved(std::move(fit));
  EXPECT_EQ(moved.values(), values);
  EXPECT_EQ(moved.inputs(), inputs);
  // The copy and the new owner of the moved state evaluate as the original did.
  copy(x, copied);
  moved(x, taken);
  EXPECT_EQ(copied, original);
  EXPECT_EQ(taken, original);
  EXPECT_EQ(fit.values(), 0);  // NOLINT: the moved-from state is what is tested
  EXPECT_EQ(fit.inputs(), 0);
  EXPECT_TRUE(fit.getObservations().measurements.empty());
}

TEST(CameraCalibrationFit, LayoutNamesTheBlocksEachResidualDependsOn) {
  const fit_scene::Scene scene = fit_scene::twoCameraScene(3);
  fit_scene::Owners owners = fit_scene::trueOwners(scene);
  const SmartPtr<CameraCalibrationFit> fit = fitOf(owners, scene.observations());
  const CameraCalibrationFit::ParameterLayout layout = fit->getParameterLayout();
  EXPECT_EQ(layout.cams.offset, 0);
  // With three frames the cameras take 9 + 15 = 24 values, the frames the 18 from offset 24 and
  // the board the last 6 from offset 42, which makes 48 unknowns.
  EXPECT_EQ(layout.frames.offset, layout.cams.count);
  EXPECT_EQ(layout.boards.offset + layout.boards.count, fit->inputs());
  ASSERT_EQ(layout.cameras.size(), 2u);
  EXPECT_EQ(layout.cameras[1].offset, 9);
  ASSERT_EQ(layout.framePoses.size(), 3u);
  ASSERT_EQ(layout.boardPoses.size(), 1u);
  // Board 1 is the reference and has no block, so the list holds board 2 alone.
  EXPECT_EQ(layout.boardPoses[0].id, 2);
  EXPECT_EQ(layout.boardPoses[0].offset, fit->inputs() - 6);

  const std::vector<CameraCalibrationFit::ResidualBlock> rows = fit->getResidualBlocks();
  int next = 0;
  for (const auto& r : rows) {
    // Each block must start where the one before it ended. Together with the final sum this shows
    // that the blocks cover every row once, without gaps or overlaps.
    EXPECT_EQ(r.offset, next);
    next += r.count;
  }
  EXPECT_EQ(next, fit->values());

  // Moving the first value of a block changes only the rows of the leaves of its camera, frame
  // or board: what a solver relies on to perturb disjoint blocks together.
  const Eigen::VectorXd x = fit->getCurrentParameters();
  Eigen::VectorXd base;
  (*fit)(x, base);
  // `owns` tells whether a residual block belongs to the moved camera, frame or board. Rows that
  // it does not own must stay bitwise equal to `base`; owned rows may change but are not required
  // to.
  const auto check = [&](const Orvo::ParameterBlock& block, auto owns) {
    // Starts from `x` on every call, so one block at a time is moved and effects of earlier calls
    // do not add up.
    Eigen::VectorXd moved = x, f;
    moved[block.offset] += 1e-3;
    (*fit)(moved, f);
    for (const auto& r : rows)
      for (int i = r.offset; i < r.offset + r.count; ++i)
        if (!owns(r)) {
          EXPECT_EQ(f[i], base[i]) << "block " << block.id << " row " << i;
        }
  };
  for (const auto& b : layout.cameras) check(b, [&](const auto& r) { return r.cameraID == b.id; });
  for (const auto& b : layout.framePoses) check(b, [&](const auto& r) { return r.frameID == b.id; });
  for (const auto& b : layout.boardPoses) check(b, [&](const auto& r) { return r.boardID == b.id; });
}

}  // namespace
