// The camera-model invariants for the depth-dependent family: the depth-dependent model with a
// non-zero depth constant, the look-up-table and experimental models with a depth constant of 0.
// All three store themselves as the depth-dependent model.
#include "CameraModelInvariants.h"
#include "DepthCameraTestSupport.h"
#include "TeskMirvane/camera/CameraSensorExperimental.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"

namespace {

using namespace depth_test;

// Differs from b in every parameter, but a depth constant of 0 stays 0.
DepthBasic otherValues(const DepthBasic& b) {
  std::vector<double> v = vectorOf(b);
  for (double& x : v) x = 0.9 * x + (x == 0.0 ? 0.0 : 0.01);
  DepthBasic other;
  CameraSensorDepthDependent::paramsToBasic(v, other);
  return other;
}

// The reference depth is 1, where the rays (x, y, 1) of the round trip lie.
template <class Model, int DepthConstantMilli, int RoundTripMicroPx>
struct DepthConfig {
  static DepthBasic values() {
    return depthValues(camera_test::mildDistortion(), {0.25, 3.0, 5.0, 1.0, DepthConstantMilli * 1e-3});
  }
  // The pose is set last, as a matrix: a stored calibration keeps R and recomputes the rotation
  // vector from it, which reproduces the vector exactly only when the vector came from R too.
  static Tesk_1_1::SmartPtr<Orvo::CameraSensor> make(int variant) {
    Tesk_1_1::SmartPtr<Model> cam = makeModel<Model>(variant == 0 ? values() : otherValues(values()));
    cv::Mat R, t;
    cam->getExtrinsicParameters(R, t);
    cam->setExtrinsicParameters(R, t);
    return cam;
  }
  static std::vector<cv::Point2d> roundTripPixels() { return camera_test::imageGrid(1.0); }
  static constexpr double kRoundTripPx = RoundTripMicroPx * 1e-6;
  static constexpr double kDirectionTolerance = 1e-6;
  static constexpr bool kWritesBinary = true;
  static std::vector<int> extrinsicIndices() { return {9, 10, 11, 12, 13, 14}; }
  static std::vector<int> distortionIndices() { return {4, 5, 6, 7, 8, 15, 16, 17, 18, 19}; }
  static constexpr int kFx = 0;
  static constexpr int kFy = 1;
  static std::vector<int> initialIndexMap() { return constructedIndexMap(); }
  static const Tesk_1_1::OrvoClass* storedClass() { return CameraSensorDepthDependent::Class(); }
  static const Tesk_1_1::OrvoClass* binaryClass() { return CameraSensorDepthDependent::Class(); }
  static std::vector<int> binaryIndexMap() { return allFree(); }
};

// The table's bilinear interpolation limits the look-up-table model's round trip.
using DepthDependentModel = DepthConfig<CameraSensorDepthDependent, 350, 100>;
using LookUpTableModel = DepthConfig<Orvo::CameraSensorLUT, 0, 1000>;
using ExperimentalModel = DepthConfig<Orvo::CameraSensorExperimental, 0, 100>;

using DepthModels = ::testing::Types<DepthDependentModel, LookUpTableModel, ExperimentalModel>;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(DepthFamily, CameraModelInvariants, DepthModels);
