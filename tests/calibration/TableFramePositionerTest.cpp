// The table-driven frame positioners: their model and values, the linear table's start values
// (line through the rig positions, sign of the table values) and what they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "CalibrationTestSupport.h"
#include "FitScene.h"
#include "RigOwners.h"
#include "TeskBase/DebugOutput.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/LinearTableFramePositions.h"
#include "TeskMirvane/calibration/TurnTableFramePositions.h"
#include "sim/TableRig.h"

namespace {

using calibration_test::internalErrorOf;
using calibration_test::maxAbsDiff;
using calibration_test::outOfRangeOf;
using fit_scene::pose;
using fit_scene::poseDistance;
using Orvo::LinearTableFramePositions;
using Orvo::Trafo;
using Orvo::TurnTableFramePositions;
using Tesk_1_1::SmartPtr;

const std::map<int, double> kFourFrames{{0, 0.0}, {1, 10.0}, {2, 20.0}, {3, 30.0}};

cv::Vec3d zAxisOf(const Trafo& t) {
  const cv::Matx33d r = t.getMat4().rotation();
  return {r(0, 2), r(1, 2), r(2, 2)};
}

double angleBetween(const cv::Vec3d& a, const cv::Vec3d& b) {
  return std::acos(std::clamp(a.dot(b) / (cv::norm(a) * cv::norm(b)), -1.0, 1.0));
}

TEST(TableFramePositioners, FiveAxisValuesAndThreePerFrame) {
  LinearTableFramePositions linear(kFourFrames);
  TurnTableFramePositions turn(kFourFrames);
  for (Orvo::TableFramePositioner* p :
       {static_cast<Orvo::TableFramePositioner*>(&linear), static_cast<Orvo::TableFramePositioner*>(&turn)}) {
    EXPECT_EQ(p->getNumParameters(), 17);
    EXPECT_EQ(p->getValuesPerFrame(), 3);
    // Identity table pose and frames: every value 0.
    EXPECT_EQ(p->getParameters(), std::vector<double>(17, 0.0));
    const std::vector<Orvo::ParameterBlock> blocks = p->getParameterBlocks();
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0], (Orvo::ParameterBlock{-1, 0, 5}));
    EXPECT_EQ(blocks[3], (Orvo::ParameterBlock{2, 11, 3}));

    std::vector<double> sixteen(16, 0.1);
    EXPECT_EQ(internalErrorOf([&] { p->takeFromParameters(sixteen); }), "Not enough parameters.");
    EXPECT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(p->getParameters(), std::vector<double>(17, 0.0));

    // a = b = 0, origin 0, r = 0: the identity table; frame 1 (d = 10) stands at (0, 0, 10).
    std::vector<double> zeros(19, 0.0);
    zeros[17] = 7;
    p->takeFromParameters(zeros);
    EXPECT_EQ(zeros, (std::vector<double>{7, 0}));
    EXPECT_LT(maxAbsDiff(p->getTablePose().getMat4().matrix, cv::Matx44d::eye()), 1e-15);
    EXPECT_LT(poseDistance(p->getFramePosition(1), pose(0, 0, 0, 0, 0, -10)), 1e-15);
  }
}

TEST(TableFramePositioners, ValuesRoundTripThroughTheModel) {
  // Axis (0.2, -0.1, 1), origin (1, 2, -30), a different rotation per frame.
  const std::vector<double> values{0.2,  -0.1, 1.0, 2.0, -30.0, 0.1,  0.0, 0.0, 0.0,
                                   -0.2, 0.05, 0.3, 0.3, -0.1,  -0.4, 0.0, 0.25};
  LinearTableFramePositions table(kFourFrames);
  std::vector<double> in = values;
  table.takeFromParameters(in);
  const std::vector<double> out = table.getParameters();
  ASSERT_EQ(out.size(), values.size());
  for (size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(out[k], values[k], 1e-13) << k;

  // The rig stands on the axis at its table value: centre = origin + d·u.
  const cv::Vec3d u = cv::normalize(cv::Vec3d(0.2, -0.1, 1.0));
  for (const auto& [id, d] : kFourFrames) {
    const cv::Vec3d centre = table.getFramePosition(id).getInverse().getMat4().translation();
    EXPECT_LT(cv::norm(centre - (cv::Vec3d(1, 2, -30) + d * u)), 1e-12) << id;
  }
  EXPECT_LT(cv::norm(zAxisOf(table.getTablePose()) - u), 1e-15);

  // A frame pose set by hand is replaced by the model's on the next transfer.
  table.replacePose(2, pose(0.5, 0.5, 0.5, 9, 9, 9));
  std::vector<double> again = table.getParameters();
  const Trafo tablePose = table.getTablePose();
  table.takeFromParameters(again);
  EXPECT_LT(maxAbsDiff(table.getTablePose().getMat4().matrix, tablePose.getMat4().matrix), 1e-14);
  const cv::Vec3d centre2 = table.getFramePosition(2).getInverse().getMat4().translation();
  EXPECT_LT(cv::norm(centre2 - (cv::Vec3d(1, 2, -30) + 20.0 * u)), 1e-12);

  // duplicate: same class, same values, the model's poses.
  const SmartPtr<Orvo::CamSystemPositioner> copy = table.duplicate();
  EXPECT_EQ(copy->getClassType(), LinearTableFramePositions::Class());
  const std::vector<double> copied = copy->getParameters(), own = table.getParameters();
  for (size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(copied[k], own[k], 1e-13) << k;
  EXPECT_LT(poseDistance(copy->getFramePosition(3), table.getFramePosition(3)), 1e-13);
  TurnTableFramePositions turn(kFourFrames);
  in = values;
  turn.takeFromParameters(in);
  EXPECT_EQ(turn.duplicate()->getClassType(), TurnTableFramePositions::Class());
}

// A frame held without table value: only a derived class can make one.
struct TableWithStrayFrame : LinearTableFramePositions {
  using LinearTableFramePositions::LinearTableFramePositions;
  void addFrame(int id) { frames_[id] = Trafo(); }
};

TEST(TableFramePositioners, AFrameWithoutTableValueChangesNothing) {
  TableWithStrayFrame table(kFourFrames);
  std::vector<double> first(17, 0.05);
  table.takeFromParameters(first);
  table.addFrame(9);
  const std::vector<double> before = table.getParameters();
  const Trafo tableBefore = table.getTablePose();
  const Trafo frame0 = table.getFramePosition(0);
  std::vector<double> params(20, 0.2);
  EXPECT_EQ(outOfRangeOf([&] { table.takeFromParameters(params); }), "invalid map<K, T> key");
  EXPECT_EQ(params.size(), 20u);
  EXPECT_EQ(table.getTablePose().getMat4().matrix, tableBefore.getMat4().matrix);
  EXPECT_EQ(table.getFramePosition(0).getMat4().matrix, frame0.getMat4().matrix);
  EXPECT_EQ(table.getParameters(), before);
}

// One camera (identity extrinsics) sees board 1 from centres on the z axis of the board.
struct LineCase {
  fit_scene::Scene scene;
  SmartPtr<Orvo::RelativFixBoardsWithOverlapPositioner> boards;
  SmartPtr<Orvo::RelativeFixCams> cams;

  // Camera centres (0, 0, z) for the given z, looking at the board.
  explicit LineCase(const std::vector<cv::Vec3d>& centres) {
    scene.cameras[0] = fit_scene::camera(800, 790, 320, 240, Trafo());
    scene.boards[1] = fit_scene::gridMarkers(5, 4, 0.05);
    scene.boardPoses[1] = Trafo();
    for (size_t f = 0; f < centres.size(); ++f) {
      // In front of the board (z < 0) the camera looks along +z; behind it along -z.
      const cv::Vec3d c = centres[f];
      const cv::Vec3d r = c[2] < 0 ? cv::Vec3d(0, 0, 0) : cv::Vec3d(CV_PI, 0, 0);
      cv::Matx33d R;
      cv::Rodrigues(r, R);
      const cv::Vec3d t = -(R * c);
      scene.framePoses[int(f)] = pose(r[0], r[1], r[2], t[0], t[1], t[2]);
    }
    boards = new Orvo::RelativFixBoardsWithOverlapPositioner(scene.targets(), {});
    boards->setBoardPosition(1, Trafo());
    boards->setRefID(1);
    cams = new Orvo::RelativeFixCams({{0, fit_scene::model(scene.cameras[0])}}, 0);
  }
  Orvo::ObservationMap observations() const { return Orvo::getObservationMap(scene.observations()); }
};

std::vector<cv::Vec3d> onZ(std::initializer_list<double> zs) {
  std::vector<cv::Vec3d> c;
  for (double z : zs) c.emplace_back(0.0, 0.0, z);
  return c;
}

TEST(LinearTableFramePositions, StartValuesFollowTheTravelWhicheverWayTheValuesRun) {
  // Table values 1, 2, 3 in every case. The values are negated only when they grow while the
  // rig moves against u = (0, 0, 1).
  const struct {
    const char* what;
    std::vector<cv::Vec3d> centres;
    double sign;     // of the table values after the estimation
    double originZ;  // of the table origin
  } cases[] = {
      {"behind the board, moving away", onZ({1, 2, 3}), 1.0, 0.0},
      {"in front, moving away", onZ({-1, -2, -3}), -1.0, 0.0},
      {"in front, moving towards the board", onZ({-3, -2, -1}), 1.0, -4.0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LineCase c(k.centres);
    LinearTableFramePositions table({{0, 1.0}, {1, 2.0}, {2, 3.0}});
    std::vector<std::wstring> trace;
    const Tesk_1_1::DebugSink previous = Tesk_1_1::setDebugSink([&](const std::wstring& l) { trace.push_back(l); });
    table.setInitialParameters(c.observations(), c.cams, c.boards);
    Tesk_1_1::setDebugSink(previous);
    const std::map<int, double> values = table.getTableValues();
    EXPECT_EQ(values, (std::map<int, double>{{0, k.sign}, {1, 2 * k.sign}, {2, 3 * k.sign}}));
    // Image centres are stored in single precision: the poses hold to about 1e-5.
    EXPECT_LT(cv::norm(table.getTablePose().getMat4().rotation() - cv::Matx33d::eye(), cv::NORM_INF), 1e-4);
    EXPECT_LT(cv::norm(table.getTablePose().getMat4().translation() - cv::Vec3d(0, 0, k.originZ)), 1e-4);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].substr(0, 18), L" lintable: origin ");
    // The frames hold the measured poses until the next transfer.
    for (const auto& [f, truth] : c.scene.framePoses) EXPECT_LT(poseDistance(table.getFramePosition(f), truth), 1e-4);
    // The model reproduces them.
    std::vector<double> params = table.getParameters();
    table.takeFromParameters(params);
    for (const auto& [f, truth] : c.scene.framePoses) EXPECT_LT(poseDistance(table.getFramePosition(f), truth), 1e-4);
    // A second estimation changes nothing (the frames go back to the measured poses).
    const Trafo tablePose = table.getTablePose();
    table.setInitialParameters(c.observations(), c.cams, c.boards);
    EXPECT_EQ(table.getTableValues(), values);
    EXPECT_EQ(table.getTablePose().getMat4().matrix, tablePose.getMat4().matrix);
  }
}

TEST(LinearTableFramePositions, EstimationsThatCannotCompleteChangeNothing) {
  const std::vector<double> kept{0.1, 0.05, 1, 2, 3, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09};
  const struct {
    const char* what;
    std::vector<cv::Vec3d> centres;
    std::map<int, double> values;
    const char* error;  // nullptr: nothing happens, no error
    bool outOfRange;
  } cases[] = {
      // Frame 2 is measured but has no table value; the values would be negated.
      {"measured frame without table value", onZ({-1, -2, -3}), {{0, 1.0}, {1, 2.0}, {5, 3.0}}, nullptr, true},
      {"travel parallel to the board",
       {{0, 0, -1}, {0.5, 0, -1}, {1, 0, -1}},
       {{0, 1.0}, {1, 2.0}, {2, 3.0}},
       "The table axis lies in the board plane.",
       false},
      {"a single frame", onZ({-1}), {{0, 1.0}}, "Too few frames to fit the table axis.", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LineCase c(k.centres);
    LinearTableFramePositions table(k.values);
    std::vector<double> start(kept.begin(), kept.begin() + table.getNumParameters());
    table.takeFromParameters(start);
    const std::vector<double> before = table.getParameters();
    if (k.outOfRange)
      EXPECT_EQ(outOfRangeOf([&] { table.setInitialParameters(c.observations(), c.cams, c.boards); }),
                "invalid map<K, T> key");
    else
      EXPECT_EQ(internalErrorOf([&] { table.setInitialParameters(c.observations(), c.cams, c.boards); }), k.error);
    EXPECT_EQ(table.getTableValues(), k.values);
    EXPECT_EQ(table.getParameters(), before);
  }
}

TEST(LinearTableFramePositions, AFrameWithoutMeasuredPoseStopsTheEstimation) {
  LineCase c(onZ({-1, -2, -3, -4, -5}));
  c.scene.visible[3][0][1] = {1001, 1002, 1003};  // too few markers to pose frame 3
  LinearTableFramePositions table({{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}, {4, 5.0}});
  table.setInitialParameters(c.observations(), c.cams, c.boards);
  EXPECT_EQ(table.getParameters(), std::vector<double>(20, 0.0));
  EXPECT_EQ(table.getTableValues().at(4), 5.0);

  TurnTableFramePositions turn({{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}, {4, 5.0}});
  std::vector<double> values(20, 0.03);
  turn.takeFromParameters(values);
  const std::vector<double> before = turn.getParameters();
  turn.setInitialParameters(LineCase(onZ({-1, -2, -3, -4, -5})).observations(), c.cams, c.boards);
  EXPECT_EQ(turn.getParameters(), before);
}

TEST(LinearTableFramePositions, StartValuesAreTheRigsWhenTheReferenceCameraIsOffset) {
  // The reference camera sits 60 mm beside the rig's origin, turned by a few degrees: the start
  // values describe the rig (E_ref⁻¹ · P_f), not the camera.
  mirvane_sim::TableRigOptions options;
  options.cameras = 2;
  options.boards = 2;
  options.referenceCameraFromRig = mirvane_sim::RigPose::fromRotationVector({0.03, -0.06, 0.02}, {-60, 15, 10});
  const mirvane_sim::TableRig rig = mirvane_sim::makeTableRig(options);
  const mirvane_sim::TableAxis truth = rig.axis.withPositiveZ();

  SmartPtr<Orvo::RelativeFixCams> cams(new Orvo::RelativeFixCams(rig_owners::camerasOf(rig.scene), 0));
  const auto boards = rig_owners::boardsOf(rig.scene);
  LinearTableFramePositions table(rig.axis.values);
  table.setInitialParameters(Orvo::getObservationMap(rig_owners::observationsOf(rig.scene.observations)), cams, boards);
  EXPECT_EQ(table.getTableValues(), truth.values);  // the rig moves away from the boards: negated

  const double directionError = angleBetween(zAxisOf(table.getTablePose()), truth.direction);
  const double originError = cv::norm(table.getTablePose().getMat4().translation() - truth.origin);
  const std::vector<double> values = table.getParameters();
  double rotationError = 0;
  for (const auto& [f, r] : truth.rotations) {
    const size_t at = 5 + 3 * size_t(f);
    rotationError = std::max(rotationError, cv::norm(cv::Vec3d(values[at], values[at + 1], values[at + 2]) - r));
  }
  std::printf("noise-free start values: direction %.2e rad, origin %.2e mm, rotations %.2e rad off\n", directionError,
              originError, rotationError);
  EXPECT_LT(directionError, 1e-5);
  EXPECT_LT(originError, 1e-3);
  EXPECT_LT(rotationError, 1e-5);
}

}  // namespace
