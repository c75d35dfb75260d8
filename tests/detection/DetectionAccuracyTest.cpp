// Accuracy of the whole detection on rendered boards, against the renderer's ground truth.
// Each figure is printed; the larger sweeps live in bench/bench_detection.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "TeskMirvane/detection/DruAmblerBlobDetector.h"
#include "TeskMirvane/detection/RingCodeDecoder.h"
#include "sim/SyntheticBoard.h"

namespace {

struct Scene {
  double radiusPx, tiltDeg, blur, noise;
  bool coded;
  double rotationDeg = 0.0, rotationStepDeg = 37.0;
  int rows = 5, cols = 6;
  uint64_t seed = 1;
};

mirvane_sim::Rendered renderScene(const Scene& s) {
  const double pitch = 12.0;
  mirvane_sim::Camera camera;
  camera.width = static_cast<int>(s.cols * pitch * s.radiusPx + 24 * s.radiusPx);
  camera.height = static_cast<int>(s.rows * pitch * s.radiusPx + 24 * s.radiusPx);
  camera.cx = camera.width / 2.0 - 0.37;
  camera.cy = camera.height / 2.0 + 0.21;
  camera.k1 = -0.03;
  const auto board = mirvane_sim::gridBoard(s.rows, s.cols, 1.0, pitch, s.coded, 1 + static_cast<int>(s.seed) * 97,
                                            s.rotationDeg, s.rotationStepDeg);
  mirvane_sim::RenderOptions options;
  options.blurSigma = s.blur;
  options.noiseSigma = s.noise;
  options.seed = s.seed;
  return mirvane_sim::render(camera, mirvane_sim::lookAtBoard(camera.fx / s.radiusPx, s.tiltDeg, 25.0, 0.0), board,
                             options);
}

struct Outcome {
  int markers = 0, found = 0, rightCode = 0, wrongCode = 0;
  double sumSq = 0.0, maxError = 0.0;
  double maxAngleErrorDeg = 0.0;
  double rms() const { return found ? std::sqrt(sumSq / found) : 0.0; }
};

Outcome evaluate(const mirvane_sim::Rendered& scene, const std::vector<CircularMarker>& markers) {
  Outcome o;
  for (const auto& t : scene.truth) {
    if (!t.inside) continue;
    ++o.markers;
    const CircularMarker* best = nullptr;
    double bestD = 2.0;
    for (const CircularMarker& m : markers) {
      const double d = cv::norm(cv::Point2d(m.ellipse.center) - t.dotEllipseCentre);
      if (d < bestD) bestD = d, best = &m;
    }
    if (!best) continue;
    ++o.found;
    o.sumSq += bestD * bestD;
    o.maxError = std::max(o.maxError, bestD);
    if (t.id > 0 && best->id == t.id) {
      ++o.rightCode;
      const double da = std::abs(std::remainder(best->codeAngle - t.codeAngle, 2 * M_PI)) * 180.0 / M_PI;
      o.maxAngleErrorDeg = std::max(o.maxAngleErrorDeg, da);
    } else if (best->id >= 1000) {
      ++o.wrongCode;
    }
  }
  // A code read away from every dot is wrong too.
  for (const CircularMarker& m : markers) {
    if (m.id < 1000) continue;
    bool onDot = false;
    for (const auto& t : scene.truth) onDot |= cv::norm(cv::Point2d(m.ellipse.center) - t.dotEllipseCentre) < 2.0;
    if (!onDot) ++o.wrongCode;
  }
  return o;
}

// Settings for ring-coded boards: small tilted dots pass the area test, and a code cell is
// never grouped with its dot.
DruAmblerBlobDetector detector(bool decode, int passes) {
  DruAmblerBlobDetector::Params p;
  p.minArea = 10;
  p.minDistBetweenBlobs = 4.0f;
  p.decodeRingCodes = decode;
  p.numRefinementPasses = passes;
  return DruAmblerBlobDetector(p);
}

Outcome detectCentres(const Scene& s, int passes) {
  const auto scene = renderScene(s);
  std::vector<CircularMarker> markers;
  detector(false, passes).detect(scene.image, markers);
  return evaluate(scene, markers);
}

TEST(DetectionAccuracy, RefinedCentresMatchTheProjectedDotEllipse) {
  struct Case {
    const char* name;
    Scene scene;
    double maxRms, maxError;
  };
  const Case cases[] = {
      {"frontal, no noise", {10, 0, 1.0, 0.0, false}, 0.01, 0.01},
      {"tilt 35, no noise", {10, 35, 1.0, 0.0, false}, 0.01, 0.015},
      {"tilt 35, noise 2", {10, 35, 1.0, 2.0, false}, 0.02, 0.06},
  };
  for (const Case& c : cases) {
    const Outcome o = detectCentres(c.scene, 1);
    std::printf("[accuracy] centres, plain, dot radius 10 px, blur 1, %s: %d/%d found, RMS %.4f px, max %.4f px\n",
                c.name, o.found, o.markers, o.rms(), o.maxError);
    EXPECT_EQ(o.found, o.markers) << c.name;
    EXPECT_LE(o.rms(), c.maxRms) << c.name;
    EXPECT_LE(o.maxError, c.maxError) << c.name;
  }
}

TEST(DetectionAccuracy, CodedCentresAreAsGoodAsPlainDots) {
  // The same board, the same noise, with and without code band and outer ring: the refinement's
  // fit region stays inside the bright ring, so the rings must not move the centres.
  for (double tilt : {35.0, 45.0}) {
    for (int passes : {1, 3}) {
      const Outcome plain = detectCentres({10, tilt, 1.0, 2.0, false}, passes);
      const Outcome coded = detectCentres({10, tilt, 1.0, 2.0, true}, passes);
      std::printf(
          "[accuracy] centres, dot radius 10 px, tilt %.0f, blur 1, noise 2, %d pass(es): coded %d/%d found, "
          "RMS %.4f px, max %.4f px; plain RMS %.4f px, max %.4f px\n",
          tilt, passes, coded.found, coded.markers, coded.rms(), coded.maxError, plain.rms(), plain.maxError);
      EXPECT_EQ(coded.found, coded.markers) << tilt << " " << passes;
      EXPECT_LE(coded.rms(), 0.02) << tilt << " " << passes;
      EXPECT_LE(coded.rms(), 1.1 * plain.rms()) << tilt << " " << passes;
    }
  }
}

// Detects the coded markers of one scene with decoding and prints how many codes came out right.
Outcome readCodes(const Scene& s) {
  const auto scene = renderScene(s);
  std::vector<CircularMarker> found;
  detector(true, 3).detect(scene.image, found);
  const Outcome o = evaluate(scene, found);
  std::printf("[accuracy] codes, radius %.0f px, tilt %.0f, blur %.1f, noise %.0f: %d/%d right, %d wrong\n", s.radiusPx,
              s.tiltDeg, s.blur, s.noise, o.rightCode, o.markers, o.wrongCode);
  return o;
}

TEST(DetectionAccuracy, RingCodesOverEveryInPlaneRotation) {
  // Four conditions; together their markers take every in-plane rotation in 1 degree steps,
  // crossing the wrap of the start cell at 0.
  const Scene scenes[] = {
      {8, 30, 1.0, 2.0, true, 0.0, 4.0, 9, 10, 11},
      {8, 10, 1.0, 2.0, true, 1.0, 4.0, 9, 10, 12},
      {10, 30, 1.0, 2.0, true, 2.0, 4.0, 9, 10, 13},
      {12, 20, 1.0, 2.0, true, 3.0, 4.0, 9, 10, 14},
  };
  int markers = 0, right = 0, wrong = 0;
  for (const Scene& s : scenes) {
    const Outcome o = readCodes(s);
    markers += o.markers;
    right += o.rightCode;
    wrong += o.wrongCode;
  }
  std::printf("[accuracy] codes over 360 rotations: %d markers, %.2f %% right, %d wrong\n", markers,
              100.0 * right / markers, wrong);
  EXPECT_GE(markers, 340);
  EXPECT_GE(right, 0.995 * markers);
  EXPECT_EQ(wrong, 0);
}

TEST(DetectionAccuracy, NoWrongCodeAtTheEdgeOfTheRange) {
  const Scene scenes[] = {
      {6, 60, 1.5, 5.0, true, 0.0, 7.0, 6, 7, 21},
      {4, 20, 2.0, 10.0, true, 0.0, 7.0, 6, 7, 22},
      {6, 70, 3.0, 20.0, true, 0.0, 7.0, 6, 7, 23},
  };
  for (const Scene& s : scenes) {
    const Outcome o = readCodes(s);
    EXPECT_EQ(o.wrongCode, 0);
  }
}

TEST(DetectionAccuracy, FrontalCodeAngle) {
  const auto scene = renderScene({8, 0, 1.0, 2.0, true, 0.0, 11.0, 4, 5, 3});
  // On the dot's true ellipse the start direction is read within 2 degrees.
  const RingCodeDecoder decoder(scene.image, 6.0f, 12, false);
  double maxOnTruth = 0.0;
  for (const auto& t : scene.truth) {
    double angle = 0.0;
    ASSERT_EQ(decoder.getId(t.dotEllipse, nullptr, &angle), t.code);
    maxOnTruth = std::max(maxOnTruth, std::abs(std::remainder(angle - t.codeAngle, 2 * M_PI)) * 180.0 / M_PI);
  }
  // The same through detection, from the refined ellipse.
  std::vector<CircularMarker> found;
  detector(true, 3).detect(scene.image, found);
  const Outcome o = evaluate(scene, found);
  std::printf("[accuracy] frontal code angle: on the true ellipse max %.3f deg; detected %d/%d right, max %.3f deg\n",
              maxOnTruth, o.rightCode, o.markers, o.maxAngleErrorDeg);
  EXPECT_LE(maxOnTruth, 2.0);
  EXPECT_EQ(o.rightCode, o.markers);
  EXPECT_LE(o.maxAngleErrorDeg, 2.0);
}

}  // namespace
