// The rig conventions as the calibration files state them, checked on a fit of exact sim data: a
// camera's stored r, t map the reference camera's frame into its own (x_cam = R x_ref + t), the
// reference camera sits at the identity, and a stored frame pose (4 x 4, column by column) maps
// the reference board into the rig.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <tuple>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/persistence/OptimizationResult.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"
#include "ToolTestSupport.h"
#include "host/commands/Calibrate.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;

struct StoredExtrinsics {
  cv::Matx33d R;
  cv::Vec3d t;
};

StoredExtrinsics extrinsicsIn(const std::filesystem::path& file, int cameraId) {
  const auto root = Orvo::loadJsonFile(file);
  const auto* stored = Orvo::containerCast<Orvo::SingleCalibrationContainer>(root.get());
  EXPECT_TRUE(stored && stored->channel() == cameraId && stored->majorVersion() == 0) << file;
  const auto* calib =
      stored ? Orvo::containerCast<Orvo::SingleCalibrationContainer_00>(stored->getField(Tesk_1_1::String(L"calib_00")))
             : nullptr;
  StoredExtrinsics e{cv::Matx33d::zeros(), cv::Vec3d(1e9, 1e9, 1e9)};
  if (!calib) {
    ADD_FAILURE() << file << ": no calib_00";
    return e;
  }
  const cv::Mat r = calib->r()->toCVMat(), t = calib->t()->toCVMat();
  EXPECT_TRUE(r.rows == 3 && r.cols == 3 && t.total() == 3) << file;
  if (r.rows == 3 && r.cols == 3) e.R = cv::Matx33d(r);
  if (t.total() == 3) e.t = cv::Vec3d(t.at<double>(0), t.at<double>(1), t.at<double>(2));
  return e;
}

TEST(RigConvention, StoredExtrinsicsAndFramePosesMapAsDocumented) {
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 4;
  options.boards = 1;
  const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(options);
  const CalibrationInput input = rigInput(scene);
  const CalibrationOutcome outcome = calibrate(input, {});
  ASSERT_TRUE(outcome.fit.usable) << outcome.fit.message;
  const std::filesystem::path dir = tool_test::scratch("rig-convention");
  writeCalibrationResults(outcome, input, dir);

  const StoredExtrinsics reference = extrinsicsIn(dir / "camera_0.json", 0);
  EXPECT_EQ(reference.R, cv::Matx33d::eye());
  EXPECT_EQ(reference.t, cv::Vec3d(0, 0, 0));
  const StoredExtrinsics other = extrinsicsIn(dir / "camera_1.json", 1);

  const auto stored = Orvo::loadJsonFile(dir / "result.json");
  const auto* result = Orvo::containerCast<Orvo::OptimizationResult>(stored.get());
  ASSERT_TRUE(result);
  const std::vector<int> frameIds = result->CamSystemPositions()->FrameIds();
  const std::vector<Tesk_1_1::Mat4d<double>> framePoses = result->CamSystemPositions()->FramePositions();
  ASSERT_EQ(frameIds.size(), framePoses.size());
  std::map<int, Tesk_1_1::Mat4d<double>> poseOfFrame;
  for (size_t i = 0; i < frameIds.size(); ++i) poseOfFrame[frameIds[i]] = framePoses[i];

  // The true marker positions: on the board, and in each camera's frame per frame.
  const mirvane_sim::RigBoard& board = scene.boards.at(0);
  std::map<int, cv::Vec3d> onBoard;
  for (size_t k = 0; k < board.markerIds.size(); ++k)
    onBoard[board.markerIds[k]] = cv::Vec3d(board.markerCoordinates[k]);
  std::map<std::tuple<int, int, int>, cv::Vec3d> inCamera;  // (camera, frame, marker)
  for (const auto& o : scene.observations) inCamera[{o.cameraId, o.frameId, o.markerId}] = cv::Vec3d(o.inCamera);

  double worstExtrinsics = 0, worstFrame = 0;
  int pairs = 0;
  for (const auto& [key, xReference] : inCamera) {
    const auto [cameraId, frameId, markerId] = key;
    if (cameraId != 0) continue;
    // x_ref = F · m, F's element (row, col) stored at 4 col + row.
    const Tesk_1_1::Mat4d<double>& F = poseOfFrame.at(frameId);
    const cv::Vec3d m = onBoard.at(markerId);
    cv::Vec3d fromFrame;
    for (int r = 0; r < 3; ++r) fromFrame[r] = F.m[r] * m[0] + F.m[4 + r] * m[1] + F.m[8 + r] * m[2] + F.m[12 + r];
    worstFrame = std::max(worstFrame, cv::norm(fromFrame - xReference));
    const auto seen = inCamera.find({1, frameId, markerId});
    if (seen == inCamera.end()) continue;
    ++pairs;
    worstExtrinsics = std::max(worstExtrinsics, cv::norm(other.R * xReference + other.t - seen->second));
  }
  EXPECT_GT(pairs, 100);
  // Exact data: only the single-precision centres limit the fit (about 1e-3 mm at 1 m); a wrong
  // direction or order of a transform is off by tens of millimetres.
  EXPECT_LT(worstExtrinsics, 0.01);
  EXPECT_LT(worstFrame, 0.01);
  std::printf("worst: extrinsics %.3g mm, frame poses %.3g mm over %d pairs\n", worstExtrinsics, worstFrame, pairs);
}

}  // namespace
