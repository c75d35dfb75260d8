#pragma once
// Invariants every camera model keeps, as one typed suite. A model joins with a configuration
// type C providing:
//   static Tesk_1_1::SmartPtr<Orvo::CameraSensor> make(int variant);  // variants 0 and 1 differ in
//                                                                       // every parameter
//   static std::vector<cv::Point2d> roundTripPixels();   // inside the model's valid image region
//   static constexpr double kRoundTripPx;                // undistort -> project tolerance, pixels
//   static constexpr double kDirectionTolerance;         // project -> undistort, normalised units
//   static constexpr bool kWritesBinary;
//   static std::vector<int> extrinsicIndices(), distortionIndices();
//   static constexpr int kFx, kFy;                       // indices of the focal lengths
// optionally (defaults apply when a configuration does not declare them):
//   static std::vector<int> initialIndexMap();           // map after construction; default 0..n-1
//   static const Tesk_1_1::OrvoClass* binaryClass();     // class the binary record reloads as;
//                                                        // default the model's own
//   static std::vector<double> binaryParams(const std::vector<double>& p);  // the reloaded
//                                                        // parameters; default p itself
//   static const Tesk_1_1::OrvoClass* storedClass();     // class the stored calibration reloads
//                                                        // as; default the model's own
//   static std::vector<int> binaryIndexMap();            // map after reading the binary record;
//                                                        // not checked by default
// and one line (a type list of several configurations goes through a using-alias):
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, CameraModelInvariants, ::testing::Types<C>);

#include <gtest/gtest.h>

#include <numeric>
#include <opencv2/core.hpp>
#include <vector>

#include "CameraTestSupport.h"
#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

template <class C>
class CameraModelInvariants : public ::testing::Test {
 protected:
  static std::vector<double> params(const Orvo::CameraSensor& cam) {
    std::vector<int> map;
    return cam.getParamsVector(map);
  }
  static std::vector<int> indexMap(const Orvo::CameraSensor& cam) {
    std::vector<int> map;
    cam.getParamsVector(map);
    return map;
  }
  static std::vector<int> ownIndices(size_t n) {
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
  }

  // The optional configuration members, or their defaults.
  static std::vector<int> initialMap(size_t n) {
    if constexpr (requires { C::initialIndexMap(); })
      return C::initialIndexMap();
    else
      return ownIndices(n);
  }
  static const Tesk_1_1::OrvoClass* binaryClassOf(const Orvo::CameraSensor& cam) {
    if constexpr (requires { C::binaryClass(); })
      return C::binaryClass();
    else
      return cam.getClassType();
  }
  static std::vector<double> binaryParamsOf(const std::vector<double>& p) {
    if constexpr (requires { C::binaryParams(p); })
      return C::binaryParams(p);
    else
      return p;
  }
  static const Tesk_1_1::OrvoClass* storedClassOf(const Orvo::CameraSensor& cam) {
    if constexpr (requires { C::storedClass(); })
      return C::storedClass();
    else
      return cam.getClassType();
  }
};

TYPED_TEST_SUITE_P(CameraModelInvariants);

// World points -> pixels -> normalised directions equal x/z, y/z of the camera-frame points.
TYPED_TEST_P(CameraModelInvariants, ProjectThenUndistortGivesViewingDirection) {
  const auto cam = TypeParam::make(0);
  const std::vector<cv::Point3d> world = camera_test::pointsInFront(*cam);
  std::vector<cv::Point2d> pixels;
  cam->projectPoints(world, pixels, true, false);
  std::vector<cv::Point2d> normalised;
  cam->undistortPoints(pixels, normalised, world);
  ASSERT_EQ(normalised.size(), world.size());
  for (size_t i = 0; i < world.size(); ++i) {
    const cv::Point3d pc = cam->to(world[i]);
    EXPECT_NEAR(normalised[i].x, pc.x / pc.z, TypeParam::kDirectionTolerance) << i;
    EXPECT_NEAR(normalised[i].y, pc.y / pc.z, TypeParam::kDirectionTolerance) << i;
  }
}

// Pixels -> directions -> pixels over the image.
TYPED_TEST_P(CameraModelInvariants, UndistortThenProjectGivesPixels) {
  const auto cam = TypeParam::make(0);
  const std::vector<cv::Point2d> pixels = TypeParam::roundTripPixels();
  std::vector<cv::Point2d> normalised;
  cam->undistortPoints(pixels, normalised, cv::noArray());
  std::vector<cv::Point3d> rays;
  for (const auto& n : normalised) rays.emplace_back(n.x, n.y, 1.0);
  std::vector<cv::Point2d> back;
  cam->projectPoints(rays, back, false, false);
  EXPECT_LE(camera_test::maxDistance(back, pixels), TypeParam::kRoundTripPx);
}

TYPED_TEST_P(CameraModelInvariants, ParameterVectorRoundTrip) {
  const auto a = TypeParam::make(0);
  const auto b = TypeParam::make(1);
  const std::vector<double> pa = this->params(*a);
  ASSERT_NE(pa, this->params(*b));

  // A vector of the wrong length changes nothing.
  const std::vector<double> before = this->params(*b);
  std::vector<double> shortVector(pa.begin(), pa.end() - 1);
  EXPECT_EQ(b->initFromParamsVector(shortVector), -1);
  EXPECT_EQ(this->params(*b), before);

  ASSERT_EQ(b->initFromParamsVector(pa), 0);
  const std::vector<double> pb = this->params(*b);
  ASSERT_EQ(pb.size(), pa.size());
  for (size_t i = 0; i < pa.size(); ++i) EXPECT_NEAR(pb[i], pa[i], 1e-12 * std::max(1.0, std::abs(pa[i]))) << i;

  const std::vector<cv::Point3d> world = camera_test::pointsInFront(*a);
  std::vector<cv::Point2d> fromA, fromB;
  a->projectPoints(world, fromA, true, false);
  b->projectPoints(world, fromB, true, false);
  EXPECT_LE(camera_test::maxDistance(fromA, fromB), 1e-9);
}

// Stored as a calibration, written as JSON text and read back through the factory: the same
// class and exactly the same parameters.
TYPED_TEST_P(CameraModelInvariants, ContainerRoundTripIsExact) {
  const auto cam = TypeParam::make(0);
  cam->setChannelID(7);
  const Tesk_1_1::SmartPtr<Orvo::SingleCalibrationContainer> stored = cam->getContainer();
  ASSERT_TRUE(stored);
  const std::string text = Orvo::toJsonText(*stored);
  const auto reread = Tesk_1_1::dynamic_pointer_cast<Orvo::SingleCalibrationContainer>(Orvo::fromJsonText(text));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->isEqualTo(*stored));

  for (const auto& c : {stored, reread}) {
    const auto back = Orvo::CameraSensor::createFromContainer(c);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getClassType(), this->storedClassOf(*cam));
    EXPECT_EQ(this->params(*back), this->params(*cam));
    EXPECT_EQ(back->getChannelID(), -1);
    EXPECT_EQ(this->indexMap(*back), this->initialMap(this->params(*cam).size()));
  }
}

// Binary record round trip; every shortened record reads as nothing and leaves the iterator.
TYPED_TEST_P(CameraModelInvariants, BinaryRoundTripIsExact) {
  if (!TypeParam::kWritesBinary) GTEST_SKIP() << "model writes no binary record";
  const auto cam = TypeParam::make(0);
  std::vector<char> bytes;
  cam->toBinary(bytes);
  auto it = std::vector<char>::const_iterator(bytes.begin());
  const auto back = Orvo::CameraSensor::createFromBinary(it, bytes.cend());
  ASSERT_TRUE(back);
  EXPECT_TRUE(it == bytes.cend());
  EXPECT_EQ(back->getClassType(), this->binaryClassOf(*cam));
  EXPECT_EQ(this->params(*back), this->binaryParamsOf(this->params(*cam)));
  if constexpr (requires { TypeParam::binaryIndexMap(); }) {
    EXPECT_EQ(this->indexMap(*back), TypeParam::binaryIndexMap());
  }

  for (size_t len = 10; len < bytes.size(); ++len) {
    const std::vector<char> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    auto cutIt = cut.cbegin();
    EXPECT_FALSE(Orvo::CameraSensor::createFromBinary(cutIt, cut.cend())) << len;
    EXPECT_TRUE(cutIt == cut.cbegin()) << len;
  }
}

TYPED_TEST_P(CameraModelInvariants, FixingAndFreeing) {
  const auto cam = TypeParam::make(0);
  const size_t n = this->params(*cam).size();
  const std::vector<int> initial = this->initialMap(n);
  ASSERT_EQ(this->indexMap(*cam), initial);

  auto expectMap = [&](const std::vector<int>& base, const std::vector<int>& fixed, const char* what) {
    std::vector<int> expected = base;
    for (int i : fixed) expected[i] = -1;
    EXPECT_EQ(this->indexMap(*cam), expected) << what;
  };
  cam->fixExtrinsicParameters(true);
  expectMap(initial, TypeParam::extrinsicIndices(), "extrinsics fixed");
  cam->fixExtrinsicParameters(false);
  expectMap(initial, {}, "extrinsics freed");
  cam->fixDistortion(true);
  expectMap(initial, TypeParam::distortionIndices(), "distortion fixed");
  cam->fixDistortion(false);
  // Freeing the distortion frees every one of its entries, also those fixed at first.
  std::vector<int> freed = initial;
  for (int i : TypeParam::distortionIndices()) freed[i] = i;
  expectMap(freed, {}, "distortion freed");

  cam->fixSameFocalLength(true);
  std::vector<int> coupled = freed;
  coupled[TypeParam::kFy] = TypeParam::kFx;
  EXPECT_EQ(this->indexMap(*cam), coupled);
  cam->fixSameFocalLength(false);
  std::vector<int> released = freed;
  released[TypeParam::kFy] = TypeParam::kFy;
  expectMap(released, {}, "fy released");
  cam->fixFocalLength(true);
  expectMap(released, {TypeParam::kFx, TypeParam::kFy}, "focal lengths fixed");

  // The generic index-map operations, and a duplicate keeping the map.
  cam->setFixedAllParams();
  cam->setFreeParameter(TypeParam::kFx);
  cam->setFreeParameter(static_cast<int>(n));
  cam->setFixedParameter(-1);
  std::vector<int> expected(n, -1);
  expected[TypeParam::kFx] = TypeParam::kFx;
  EXPECT_EQ(this->indexMap(*cam), expected);
  EXPECT_EQ(this->indexMap(*cam->duplicate()), expected);
}

REGISTER_TYPED_TEST_SUITE_P(CameraModelInvariants, ProjectThenUndistortGivesViewingDirection,
                            UndistortThenProjectGivesPixels, ParameterVectorRoundTrip, ContainerRoundTripIsExact,
                            BinaryRoundTripIsExact, FixingAndFreeing);
