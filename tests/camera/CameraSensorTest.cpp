// The abstract camera's own behaviour: extrinsics, conversions, copies, fixing, single points.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include "CameraTestSupport.h"
#include "RecordingCamera.h"
#include "TeskBase/ClassRegistry.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/CameraSensorExperimental.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"

namespace {

using camera_test::RecordingCamera;

// Exercises the behaviour that camera classes inherit from their abstract base, through a
// recording camera whose projection is a plain f * x / z. The tests set the pose R, t in several
// shapes and read it back as matrices, as point conversions between world and camera, and as a 4x4
// transform. They also pin down which state copies share, how the index map treats bad indices,
// and what the single-point calls pass on to the model. A last test checks the registry records of
// the listed camera classes and their bases.
const cv::Vec3d kRvec(0.3, -0.2, 0.25);
const cv::Vec3d kT(0.5, -1.5, 4.0);

cv::Mat rotationOf(const cv::Vec3d& r) {
  cv::Mat R;
  cv::Rodrigues(r, R);
  return R;
}

double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(CameraSensor, DefaultsAndChannel) {
  RecordingCamera cam;
  cv::Mat R, t;
  cam.getExtrinsicParameters(R, t);
  EXPECT_EQ(maxAbsDiff(R, cv::Mat::eye(3, 3, CV_64F)), 0.0);
  // A new camera holds its translation as a 1x3 row, unlike the 3x1 column that is read back after
  // an empty one is set.
  EXPECT_EQ(t.rows, 1);
  EXPECT_EQ(t.cols, 3);
  EXPECT_EQ(t.type(), CV_64F);
  EXPECT_EQ(cv::countNonZero(t), 0);
  EXPECT_EQ(cam.getChannelID(), -1);
  EXPECT_TRUE(cam.storedParams().empty());
  EXPECT_TRUE(cam.map().empty());
  EXPECT_FALSE(cam.handlesDepthValues());
  cv::Mat K, D;
  EXPECT_FALSE(cam.getBestFitCVModel(K, D));
  cam.setChannelID(12);
  EXPECT_EQ(cam.getChannelID(), 12);
  EXPECT_TRUE(cam.getClassType()->isDerivedFrom(Tesk_1_1::BaseNode::Class()));
  EXPECT_EQ(Orvo::CameraSensor::Class()->create(), nullptr);
}

TEST(CameraSensor, SetExtrinsicsAcceptsRotationVectorsOfEitherShapeAndMatrices) {
  const cv::Mat expected = rotationOf(kRvec);
  const cv::Mat column = cv::Mat(kRvec).clone();
  const cv::Mat row = column.t();
  for (const cv::Mat& r : {column, row, expected}) {
    RecordingCamera cam;
    cam.setExtrinsicParameters(r, cv::Mat(kT).t());
    EXPECT_EQ(cam.updateCalls, 1);
    cv::Mat R, t;
    cam.getExtrinsicParameters(R, t);
    EXPECT_LE(maxAbsDiff(R, expected), 1e-15);
    EXPECT_EQ(t.rows, 1) << "t keeps its shape";
  }
  // An empty rotation reads back as the identity, an empty translation as a zero column.
  RecordingCamera cam;
  cam.setExtrinsicParameters(cv::Mat(), cv::Mat());
  cv::Mat R, t;
  cam.getExtrinsicParameters(R, t);
  EXPECT_EQ(maxAbsDiff(R, cv::Mat::eye(3, 3, CV_64F)), 0.0);
  EXPECT_EQ(t.rows, 3);
  EXPECT_EQ(cv::countNonZero(t), 0);
  // With both empty, world and camera frames coincide, so the point comes back unchanged rather
  // than failing on missing data.
  EXPECT_EQ(cam.to(cv::Point3d(1, 2, 3)), cv::Point3d(1, 2, 3));
}

TEST(CameraSensor, ConversionsMatchClosedFormAndInvertEachOther) {
  RecordingCamera cam(rotationOf(kRvec), cv::Mat(kT));
  const cv::Matx33d R(rotationOf(kRvec));
  const cv::Point3d p(0.7, -2.1, 9.3);
  // World to camera rotates first and translates after; from has to subtract kT before it turns
  // back.
  const cv::Vec3d expected = R * cv::Vec3d(p) + kT;
  const cv::Point3d q = cam.to(p);
  EXPECT_LE(cv::norm(cv::Vec3d(q) - expected), 1e-14);
  EXPECT_LE(cv::norm(cam.from(q) - p), 1e-14);
  EXPECT_LE(cv::norm(cam.rotateFrom(cam.rotateTo(p)) - p), 1e-14);
  EXPECT_LE(cv::norm(cv::Vec3d(cam.rotateTo(p)) - R * cv::Vec3d(p)), 1e-14);

  const cv::Point3f pf(p);
  // A float near 9.3 has steps of about 1e-6, so the round trip gets 1e-5 instead of the 1e-14
  // used for double.
  EXPECT_LE(cv::norm(cam.from(cam.to(pf)) - pf), 1e-5);
  EXPECT_LE(cv::norm(cam.rotateFrom(cam.rotateTo(pf)) - pf), 1e-5);

  const Eigen::Vector3d pe(p.x, p.y, p.z);
  EXPECT_LE((cam.to(pe) - Eigen::Vector3d(q.x, q.y, q.z)).norm(), 1e-14);
  EXPECT_LE((cam.from(cam.to(pe)) - pe).norm(), 1e-14);
  // Feeds the result of the OpenCV overload into the Eigen one, so the two must use the same
  // rotation, not just invert themselves.
  EXPECT_LE((cam.rotateFrom(Eigen::Vector3d(cam.rotateTo(p).x, cam.rotateTo(p).y, cam.rotateTo(p).z)) - pe).norm(),
            1e-14);
  const Eigen::Vector3f pef = pe.cast<float>();
  EXPECT_LE((cam.from(cam.to(pef)) - pef).norm(), 1e-5f);
  EXPECT_LE(
      (cam.rotateFrom(pef) - Eigen::Vector3f(cam.rotateFrom(pf).x, cam.rotateFrom(pf).y, cam.rotateFrom(pf).z)).norm(),
      1e-6f);

  // Random coefficients lie in [-1, 1] and M is in general no rotation, so the round trip has to
  // hold for arbitrary 3x3 matrices.
  const Eigen::Matrix3d M = Eigen::Matrix3d::Random();
  EXPECT_LE((cam.from(cam.to(M)) - M).norm(), 1e-14);
  const Eigen::Matrix3f Mf = M.cast<float>();
  EXPECT_LE((cam.from(cam.to(Mf)) - Mf).norm(), 1e-5f);
}

TEST(CameraSensor, TrafoLayoutAndRoundTripForRowAndColumnTranslation) {
  const cv::Mat R = rotationOf(kRvec);
  for (const cv::Mat& t : {cv::Mat(cv::Mat(kT).t()), cv::Mat(kT).clone()}) {
    RecordingCamera cam(R, t);
    const Tesk_1_1::Mat4d<double> m = cam.getTrafo();
    // m.m is column-major: R(0, 1) is at index 4 and R(2, 0) at index 2, the translation at 12 to
    // 14 and the bottom row 0, 0, 0, 1 at 3, 7, 11 and 15.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(m.m[4 * c + r], R.at<double>(r, c));
    EXPECT_EQ(m.m[12], kT[0]);
    EXPECT_EQ(m.m[13], kT[1]);
    EXPECT_EQ(m.m[14], kT[2]);
    EXPECT_EQ(m.m[3], 0.0);
    EXPECT_EQ(m.m[7], 0.0);
    EXPECT_EQ(m.m[11], 0.0);
    EXPECT_EQ(m.m[15], 1.0);
    cam.fromTrafo(m);
    EXPECT_EQ(maxAbsDiff(cam.rotation(), R), 0.0);
    // fromTrafo fills the translation in its existing shape, so a row stays a row and a column a
    // column.
    EXPECT_EQ(cam.translation().size(), t.size());
    EXPECT_EQ(maxAbsDiff(cam.translation(), t), 0.0);
  }
}

// A stored calibration may leave R and t empty; fromTrafo gives them storage first.
TEST(CameraSensor, FromTrafoAllocatesEmptyExtrinsics) {
  RecordingCamera source(rotationOf(kRvec), cv::Mat(kT));
  RecordingCamera cam;
  cam.setExtrinsicParameters(cv::Mat(), cv::Mat());
  cam.fromTrafo(source.getTrafo());
  EXPECT_EQ(cam.getTrafo(), source.getTrafo());
}

TEST(CameraSensor, CopiesShareExtrinsicsAndDuplicatesDoNot) {
  RecordingCamera source(rotationOf(kRvec), cv::Mat(kT));
  const Tesk_1_1::Mat4d<double> original = source.getTrafo();
  // Both vectors negated give a pose that differs from the original, so a write through a shared
  // buffer is visible.
  const Tesk_1_1::Mat4d<double> other = RecordingCamera(rotationOf(-kRvec), cv::Mat(-kT)).getTrafo();

  const auto independent = source.duplicate();
  RecordingCamera shared(source);
  EXPECT_EQ(shared.getChannelID(), source.getChannelID());
  shared.fromTrafo(other);
  EXPECT_EQ(source.getTrafo(), other) << "a copy shares R's and t's buffers";
  EXPECT_EQ(independent->getTrafo(), original);

  RecordingCamera assigned;
  assigned = source;
  // Source holds the other pose by now; writing through the assigned camera puts the original
  // back, which shows that assignment shares the buffers too.
  assigned.fromTrafo(original);
  EXPECT_EQ(source.getTrafo(), original);
}

TEST(CameraSensor, IndexMapOperationsIgnoreIndicesOutsideTheMap) {
  RecordingCamera cam;
  cam.map() = {0, 1, 2};
  // 3 is one past the end and -1 one before the start; neither may change or extend the map.
  cam.setFixedParameter(3);
  cam.setFixedParameter(-1);
  cam.setFreeParameter(-1);
  cam.setFreeParameter(3);
  EXPECT_EQ(cam.map(), (std::vector<int>{0, 1, 2}));
  cam.setFixedAllParams();
  EXPECT_EQ(cam.map(), (std::vector<int>{-1, -1, -1}));
  // A free entry holds its own index and a fixed one -1, so freeing entry 2 writes 2 back.
  cam.setFreeParameter(2);
  EXPECT_EQ(cam.map(), (std::vector<int>{-1, -1, 2}));
}

TEST(CameraSensor, SinglePointsGoThroughTheModel) {
  RecordingCamera cam(rotationOf(kRvec), cv::Mat(kT));
  const Tesk_1_1::Vec3d<double> world(0.3, 0.2, 5.0);
  const Tesk_1_1::SVec2d<double> px = cam.projectPoint(world, true);
  const cv::Point3d pc = cam.to(cv::Point3d(world.x, world.y, world.z));
  EXPECT_NEAR(px.x, cam.f * pc.x / pc.z, 1e-12);
  EXPECT_NEAR(px.y, cam.f * pc.y / pc.z, 1e-12);
  // With false the extrinsics are left out: 0.3 / 5 = 0.06 times f, straight from the world
  // coordinates.
  const Tesk_1_1::SVec2d<double> raw = cam.projectPoint(world, false);
  EXPECT_NEAR(raw.x, cam.f * world.x / world.z, 1e-12);

  // A zero world point passes no third array, any other one passes it.
  const Tesk_1_1::SVec2d<double> n = cam.undistortPoint(px, Tesk_1_1::Vec3d<double>(0, 0, 0));
  EXPECT_NEAR(n.x, pc.x / pc.z, 1e-12);
  EXPECT_NEAR(n.y, pc.y / pc.z, 1e-12);
  ASSERT_EQ(cam.undistortWorldPoints.size(), 1u);
  EXPECT_TRUE(cam.undistortWorldPoints[0].empty());
  // Zero is tested exactly, without a tolerance: a z of 1e-9 already counts as a given point.
  cam.undistortPoint(px, Tesk_1_1::Vec3d<double>(0, 0, 1e-9));
  ASSERT_EQ(cam.undistortWorldPoints.size(), 2u);
  ASSERT_EQ(cam.undistortWorldPoints[1].size(), 1u);
  EXPECT_EQ(cam.undistortWorldPoints[1][0], cv::Point3d(0, 0, 1e-9));
}

TEST(CameraSensor, RegisteredCameraClassesAndTheirBases) {
  struct Case {
    const Tesk_1_1::OrvoClass* record;
    const wchar_t* name;
    const Tesk_1_1::OrvoClass* base;
  };
  using namespace Orvo;
  const Case cases[] = {
      {CameraSensor::Class(), L"CameraSensor", Tesk_1_1::BaseNode::Class()},
      {SingleCameraCalibration::Class(), L"SingleCameraCalibration", CameraSensor::Class()},
      {SingleCameraCalibration_01::Class(), L"SingleCameraCalibration_01", SingleCameraCalibration::Class()},
      {CameraSensorDepthDependent::Class(), L"CameraSensorDepthDependent", CameraSensor::Class()},
      {CameraSensorExperimental::Class(), L"CameraSensorExperimental", CameraSensorDepthDependent::Class()},
      {CameraSensorLUT::Class(), L"CameraSensorLUT", CameraSensorDepthDependent::Class()},
      {CameraSensorFisheyeCV::Class(), L"CameraSensorFisheyeCV", CameraSensor::Class()},
      {CameraSensorSimpleCV::Class(), L"CameraSensorSimpleCV", CameraSensor::Class()},
      {ProjectorQuasiCamera::Class(), L"ProjectorQuasiCamera", CameraSensor::Class()},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.record, nullptr);
    EXPECT_EQ(c.record->name(), Tesk_1_1::String(c.name));
    EXPECT_EQ(c.record->base(), c.base) << Tesk_1_1::String(c.name);
    // Pointers are compared, so a class must have a single record, shared by Class(), base() and
    // the registry lookup.
    EXPECT_EQ(Tesk_1_1::ClassRegistry::instance().find(Tesk_1_1::String(c.name)), c.record);
    // Concrete classes give null here as well: their records name and link a class but make no
    // camera.
    EXPECT_EQ(c.record->create(), nullptr);
  }
  // Holds over two steps, through the depth-dependent class.
  EXPECT_TRUE(CameraSensorLUT::Class()->isDerivedFrom(CameraSensor::Class()));
  EXPECT_EQ(SingleCameraCalibration(camera_test::mildDistortion()).getClassType(), SingleCameraCalibration::Class());
}

}  // namespace
