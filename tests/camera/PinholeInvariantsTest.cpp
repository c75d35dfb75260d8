// The camera-model invariants for the pinhole model, with a mild and a strong distortion.
#include "CameraModelInvariants.h"

namespace {

using camera_test::Basic;
using Orvo::SingleCameraCalibration;

template <Basic (*Values)(), int GridPercent, int RoundTripMicroPx>
struct PinholeConfig {
  static Tesk_1_1::SmartPtr<Orvo::CameraSensor> make(int variant) {
    return Tesk_1_1::SmartPtr<Orvo::CameraSensor>(
        new SingleCameraCalibration(variant == 0 ? Values() : camera_test::differentValues(Values())));
  }
  static std::vector<cv::Point2d> roundTripPixels() { return camera_test::imageGrid(GridPercent / 100.0); }
  static constexpr double kRoundTripPx = RoundTripMicroPx * 1e-6;
  static constexpr double kDirectionTolerance = 1e-6;
  static constexpr bool kWritesBinary = true;
  static std::vector<int> extrinsicIndices() { return {9, 10, 11, 12, 13, 14}; }
  static std::vector<int> distortionIndices() { return {4, 5, 6, 7, 8}; }
  static constexpr int kFx = 0;
  static constexpr int kFy = 1;
};

// Undistortion is OpenCV's fixed five iterations: over the whole image for the mild table, over
// the central half for the strong one (towards its corners the residual grows to 0.65 px; see
// the pinhole tests).
using MildPinhole = PinholeConfig<camera_test::mildDistortion, 100, 100>;
using StrongPinhole = PinholeConfig<camera_test::strongDistortion, 50, 200>;

using PinholeModels = ::testing::Types<MildPinhole, StrongPinhole>;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Pinhole, CameraModelInvariants, PinholeModels);
