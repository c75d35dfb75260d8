// The camera-model invariants for the pinhole model, with a mild and a strong distortion.
#include "CameraModelInvariants.h"

namespace {

using camera_test::Basic;
using Orvo::SingleCameraCalibration;

Basic otherValues(Basic b) {
  // Differs from b in every parameter.
  b.fx += 30;
  b.fy -= 25;
  b.cx += 4;
  b.cy -= 3;
  b.k1 *= 0.5;
  b.k2 *= 0.7;
  b.p1 *= -1;
  b.p2 *= -1;
  b.k3 *= 0.3;
  b.t0 += 0.1;
  b.t1 += 0.2;
  b.t2 -= 0.1;
  b.r0 += 0.01;
  b.r1 -= 0.02;
  b.r2 += 0.03;
  return b;
}

template <Basic (*Values)(), int GridPercent, int RoundTripMicroPx>
struct PinholeConfig {
  static Tesk_1_1::SmartPtr<Orvo::CameraSensor> make(int variant) {
    return Tesk_1_1::SmartPtr<Orvo::CameraSensor>(
        new SingleCameraCalibration(variant == 0 ? Values() : otherValues(Values())));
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
