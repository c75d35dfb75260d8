// One camera and one board: our fit against cv::calibrateCamera on the same observations and
// start intrinsics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>

#include "host/commands/Calibrate.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;

// Both solvers get the same image points and the same starting values, so their optima can be
// compared directly without reference to the scene's true camera.
TEST(SingleCameraFit, AgreesWithOpenCVsCalibrateCamera) {
  const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(mirvane_sim::singleCameraOptions(10, 0.1));
  const CalibrationInput input = rigInput(scene);
  const CalibrationOutcome ours = calibrate(input, {});
  ASSERT_TRUE(ours.fit.usable) << ours.fit.message;

  // The same observations (the stored single-precision centres) and start intrinsics.
  const mirvane_sim::CameraViews views = mirvane_sim::cameraViews(scene, 0, scene.boards[0].id);
  std::vector<int> indexMap;
  const std::vector<double> start = input.cameras.begin()->second->getParamsVector(indexMap);
  // The parameter vector runs fx, fy, cx, cy and then five distortion values, so start[1] belongs
  // at K(1,1) and start[2] at K(0,2).
  cv::Mat K = (cv::Mat_<double>(3, 3) << start[0], 0, start[2], 0, start[1], start[3], 0, 0, 1);
  cv::Mat D = cv::Mat::zeros(5, 1, CV_64F);
  std::vector<cv::Mat> rvecs, tvecs;
  // The flag makes OpenCV start from K instead of its own guess. An epsilon of 0 keeps a small
  // step from ending its iterations early, so the tight limits below compare optima and not
  // stopping points.
  const double cvRms = cv::calibrateCamera(views.objectPoints, views.imagePoints, scene.cameras[0].imageSize, K, D,
                                           rvecs, tvecs, cv::CALIB_USE_INTRINSIC_GUESS,
                                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 0));

  const std::vector<double> estimate = ours.cams->getCalibration(0)->getParamsVector(indexMap);
  const double reference[] = {K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2)};
  double worstRelative = 0, worstDistortion = 0;
  for (int i = 0; i < 4; ++i) worstRelative = std::max(worstRelative, std::abs(estimate[i] / reference[i] - 1));
  // Distortion is compared absolutely because a coefficient may lie near zero, where a ratio like
  // the one above would blow up.
  for (int i = 0; i < 5; ++i) worstDistortion = std::max(worstDistortion, std::abs(estimate[4 + i] - D.at<double>(i)));
  EXPECT_LT(worstRelative, 1e-6);
  EXPECT_LT(worstDistortion, 1e-6);
  EXPECT_NEAR(ours.rms, cvRms, 1e-6 * cvRms);
  std::printf(
      "one camera vs cv::calibrateCamera: intrinsics %.2e relative, distortion %.2e absolute, RMS %.6f vs %.6f "
      "px\n",
      worstRelative, worstDistortion, ours.rms, cvRms);
}

}  // namespace
