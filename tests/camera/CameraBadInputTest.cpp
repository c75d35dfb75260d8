// Bad input to the camera models: each case changes one argument of a good call and expects one
// clear error (OpenCV's assertion error with the condition and the qualified function name).
#include <gtest/gtest.h>

#include <functional>

#include "CameraTestSupport.h"
#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace {

using namespace camera_test;
using Tesk_1_1::SmartPtr;

struct Case {
  const char* name;
  std::function<void()> call;
  const char* function;   // qualified name recorded in the error
  const char* condition;  // part of the failed condition
};

void expectAssertion(const Case& c) {
  try {
    c.call();
    ADD_FAILURE() << c.name << ": no error";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert) << c.name;
    EXPECT_EQ(e.func, c.function) << c.name;
    EXPECT_NE(e.err.find(c.condition), std::string::npos) << c.name << ": " << e.err;
  }
}

TEST(CameraBadInput, ShapeChecksRaiseOpenCVsAssertion) {
  const SingleCameraCalibration cam(mildDistortion());
  const std::vector<cv::Point3d> world = pointsInFront(cam, 4);
  const std::vector<cv::Point2d> pixels = imageGrid(0.5, 2);
  const cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F), tvec = cv::Mat::zeros(3, 1, CV_64F);

  SingleCameraCalibration badR(mildDistortion());
  badR.setExtrinsicParameters(cv::Mat::eye(2, 2, CV_64F), tvec);
  SingleCameraCalibration badT(mildDistortion());
  badT.setExtrinsicParameters(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(4, 1, CV_64F));
  cv::Mat K, D;
  cam.getBestFitCVModel(K, D);
  const SingleCameraCalibration fourCoefficients(K, D.rowRange(0, 4), cv::noArray(), cv::noArray());

  const Case cases[] = {
      {"integer point output",
       [&] {
         std::vector<cv::Point2i> out;
         cam.projectPoints(world, out, true, false);
       },
       "Orvo::SingleCameraCalibration::projectPoints", "depth == CV_32F"},
      {"8-bit matrix output",
       [&] {
         cv::Mat out(4, 1, CV_8UC2);
         cam.projectPoints(world, out, true, false);
       },
       "Orvo::SingleCameraCalibration::projectPoints", "depth == CV_32F"},
      {"integer ray output",
       [&] {
         std::vector<cv::Point3i> rays;
         cam.rayReconstruction(pixels, rays, true);
       },
       "Orvo::SingleCameraCalibration::rayReconstruction", "depth == CV_32F"},
      {"integer ray output, base form",
       [&] {
         std::vector<cv::Point3i> rays;
         cam.Orvo::CameraSensor::rayReconstruction(pixels, rays, true, cv::noArray());
       },
       "Orvo::CameraSensor::rayReconstruction", "depth == CV_32F"},
      {"2x2 rotation", [&] { Orvo::transformPoints(cv::Mat::eye(2, 2, CV_64F), tvec, world); }, "Orvo::transformPoints",
       "rotation"},
      {"four-value translation", [&] { Orvo::transformPoints(rvec, cv::Mat::zeros(4, 1, CV_64F), world); },
       "Orvo::transformPoints", "isThreeValues(translation)"},
      {"2x2 extrinsic rotation", [&] { badR.to(cv::Point3d(1, 2, 3)); }, "Orvo::CameraSensor::rotationMatrix",
       "R_.rows == 3"},
      {"2x2 extrinsic rotation in the parameter vector", [&] { badR.getBasicRepresentation(); },
       "Orvo::SingleCameraCalibration::getBasicRepresentation", "R_.rows == 3"},
      {"four-value extrinsic translation", [&] { badT.to(cv::Point3d(1, 2, 3)); },
       "Orvo::CameraSensor::translationVector", "isThreeValues(t_)"},
      {"four distortion coefficients in the parameter vector",
       [&] {
         std::vector<int> map;
         fourCoefficients.getParamsVector(map);
       },
       "Orvo::SingleCameraCalibration::getBasicRepresentation", "D_.total() == 5"},
      {"four distortion coefficients in the camera parameters",
       [&] {
         Tesk_1_1::Mat4d<double> m;
         std::vector<double> d;
         fourCoefficients.getSFMCameraParams(m, d);
       },
       "Orvo::SingleCameraCalibration::getSFMCameraParams", "D_.total() == 5"},
      {"no other camera",
       [&] {
         std::vector<Tesk_1_1::Vec3d<double>> pts;
         cam.stereoIntersect(SmartPtr<const SingleCameraCalibration>(), {}, {}, pts, nullptr);
       },
       "Orvo::SingleCameraCalibration::stereoIntersect", "other.get() != nullptr"},
  };
  for (const Case& c : cases) expectAssertion(c);
}

TEST(CameraBadInput, FailedWritersLeaveTheOutputAlone) {
  cv::Mat K, D;
  SingleCameraCalibration(mildDistortion()).getBestFitCVModel(K, D);
  const SingleCameraCalibration fourCoefficients(K, D.rowRange(0, 4), cv::noArray(), cv::noArray());
  std::vector<char> bytes{'k'};
  EXPECT_THROW(fourCoefficients.toBinary(bytes), cv::Exception);
  EXPECT_EQ(bytes, std::vector<char>{'k'});

  // Image points that the undistortion refuses: the intersections keep what they held.
  const std::vector<cv::Point2i> integerPixels{{600, 500}, {700, 400}};
  for (bool base : {false, true}) {
    std::vector<cv::Point3f> hits{{1, 2, 3}};
    const SingleCameraCalibration cam(mildDistortion());
    if (base)
      EXPECT_THROW(cam.Orvo::CameraSensor::getPlaneIntersetionPts(integerPixels, {0, 0, 2}, {0, 0, 1}, hits),
                   cv::Exception);
    else
      EXPECT_THROW(cam.getPlaneIntersetionPts(integerPixels, {0, 0, 2}, {0, 0, 1}, hits), cv::Exception);
    EXPECT_EQ(hits, (std::vector<cv::Point3f>{{1, 2, 3}})) << base;
  }
}

TEST(CameraBadInput, BlankModelAndMissingSources) {
  // A blank model has no camera matrix: OpenCV's own error passes through, and the output keeps
  // what it held.
  const SingleCameraCalibration blank;
  std::vector<cv::Point2d> out{{1, 2}};
  EXPECT_THROW(blank.projectPoints(std::vector<cv::Point3d>{{0, 0, 1}, {1, 1, 2}}, out, false, false), cv::Exception);
  EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
  EXPECT_THROW(blank.undistortPoints(std::vector<cv::Point2d>{{600, 500}, {10, 20}}, out, cv::noArray()),
               cv::Exception);
  EXPECT_EQ(out, (std::vector<cv::Point2d>{{1, 2}}));
  EXPECT_THROW(SingleCameraCalibration(SmartPtr<const Orvo::SingleCalibrationContainer>()),
               Orvo::InternalErrorException);
  EXPECT_THROW(SingleCameraCalibration(SmartPtr<const SingleCameraCalibration>()), Orvo::InternalErrorException);
}

}  // namespace
