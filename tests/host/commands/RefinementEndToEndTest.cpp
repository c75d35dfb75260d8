// End to end on rendered images: the mixed-board rig (2 cameras, 6 frames, 2 boards) detected
// with ring decoding, a fit on the coded markers, the refinement (identification by projection,
// refreshed centre corrections) and a second fit, against sim/'s ground truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include "../../calibration/RigOwners.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "host/commands/CalibrateImages.h"
#include "host/optimizer/FitAdapter.h"
#include "host/demo/MixedRigInput.h"
#include "host/commands/ModuleSession.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;
using Orvo::CameraCalibrationFit;
using Tesk_1_1::SmartPtr;
using ObservationList = std::vector<SmartPtr<Orvo::Observation>>;

struct Detected {
  mirvane_sim::MixedRig rig;
  CalibrationInput input;
};

// Rendered and detected once per suite.
const Detected& detectedRig(bool tilted) {
  static std::map<bool, std::unique_ptr<Detected>> made;
  std::unique_ptr<Detected>& d = made[tilted];
  if (!d) {
    attachModule();
    d = std::make_unique<Detected>();
    mirvane_sim::MixedRigOptions options;
    if (tilted) {
      // Boards seen from far to the side: the centre bias is no longer small against the noise.
      options.rows = 4;
      options.cols = 5;
      options.dotRadius = 9;
      options.pitch = 11;
      options.maxYawDeg = 55;
      options.maxPitchDeg = 40;
      options.minDistance = 700;
      options.maxDistance = 900;
      options.render.noiseSigma = 0.5;
      options.seed = 3;
    }
    d->rig = mirvane_sim::makeMixedRig(options);
    d->input = detectedInput(d->rig, boardDetectionParams());
  }
  return *d;
}

// The input with observation records of its own (the refinement changes them in place).
CalibrationInput copyOf(const CalibrationInput& input) {
  CalibrationInput copy = input;
  for (SmartPtr<Orvo::Observation>& o : copy.observations) {
    SmartPtr<Orvo::Observation> own(new Orvo::Observation);
    own->init(0, o.get());
    o = own;
  }
  return copy;
}

CameraCalibrationFit::MarkerIdentificationParams identification(const mirvane_sim::MixedRig& rig, double distance) {
  CameraCalibrationFit::MarkerIdentificationParams p;
  p.maxImageDistance = distance;
  p.minMarkerRadius = 0.5 * rig.boards[0].board.markers[0].dotRadius;
  p.searchRadiusFactor = 2.0;
  p.imageWidth = 1280;
  p.imageHeight = 1024;
  return p;
}

// A second fit from the first one's cameras and boards.
CalibrationOutcome refit(const CalibrationInput& input, const CalibrationOutcome& first) {
  CalibrationInput next = input;
  next.cameras = first.cams->getAllCalibs();
  next.boardStates = first.boards->getAsContainer();
  return calibrate(next, {});
}

double squaredMappingErrors(const mirvane_sim::MixedRig& rig, const CalibrationOutcome& fit) {
  double sum = 0;
  for (const mirvane_sim::RigCamera& c : rig.scene.cameras)
    sum += std::pow(mappingError(c, *fit.cams->getCalibration(c.id)), 2);
  return sum;
}

// A detection at `at` in a view, without ids.
size_t addStray(ObservationList& list, const cv::Point2d& at, int frame, int camera) {
  CircularMarker m;
  m.ellipse = cv::RotatedRect(cv::Point2f(float(at.x), float(at.y)), cv::Size2f(11.f, 10.f), 20.f);
  CameraCalibrationFit::addObservation(list, m, camera, -1, -1, frame);
  return list.size() - 1;
}

TEST(RefinementEndToEnd, EveryPlainDotGetsItsIdAndTheSecondFitIsNoWorse) {
  const Detected& d = detectedRig(false);
  CalibrationInput input = copyOf(d.input);
  const IdentificationCount detected = countIdentification(d.rig, input.observations);
  ASSERT_GT(detected.plainDetected, 250);
  EXPECT_EQ(detected.plainUnidentified, detected.plainDetected);

  // Strays: three far from every marker, three 0.6 px beside a plain dot.
  std::vector<size_t> far, near;
  int k = 0;
  for (const mirvane_sim::MixedMarkerTruth& t : d.rig.truth) {
    if (t.coded || !t.inside || t.frameId != 2 * (k % 3)) continue;
    far.push_back(addStray(input.observations, t.centre + cv::Point2d(25, 25), t.frameId, t.cameraId));
    near.push_back(addStray(input.observations, t.centre + cv::Point2d(0.36, -0.48), t.frameId, t.cameraId));
    if (++k == 3) break;
  }
  ASSERT_EQ(near.size(), 3u);

  const CalibrationOutcome first = calibrate(input, {});
  ASSERT_TRUE(first.fit.usable);
  const int identified = CameraCalibrationFit::identifyUncodedMarker(input.observations, first.cams, first.frames,
                                                                     first.boards, identification(d.rig, 1.0));
  // The strays are counted on their own.
  ObservationList real(input.observations.begin(), input.observations.begin() + std::ptrdiff_t(far.front()));
  const IdentificationCount after = countIdentification(d.rig, real);
  for (const size_t i : far) EXPECT_LT(input.observations[i]->BoardID(), 0) << "far stray " << i;
  // The near strays are taken for their dots; their corrected centres then lie too far from the
  // projections.
  int nearIdentified = 0;
  for (const size_t i : near) nearIdentified += input.observations[i]->BoardID() >= 0;
  CameraCalibrationFit::updateEllipseCorrections(input.observations, first.cams, first.frames, first.boards, 0.3);
  int deactivated = 0;
  for (const auto& o : input.observations) deactivated += o->Deactivated();
  for (const size_t i : near)
    EXPECT_TRUE(input.observations[i]->BoardID() < 0 || input.observations[i]->Deactivated()) << "near stray " << i;

  const CalibrationOutcome second = refit(input, first);
  ASSERT_TRUE(second.fit.usable);
  const double before = squaredMappingErrors(d.rig, first), now = squaredMappingErrors(d.rig, second);
  std::printf(
      "plain dots detected %d, identified right %d (wrong %d), %d identified in all; strays: %zu far stay "
      "unidentified, %d of %zu near identified, %d observations deactivated; RMS %.4f px over %d observations -> "
      "%.4f px over %d; intrinsics' mapping error %.3f px -> %.3f px (root sum of squares over the cameras)\n",
      after.plainDetected, after.plainRight, after.wrong, identified, far.size(), nearIdentified, near.size(),
      deactivated, first.rms, first.usedObservations, second.rms, second.usedObservations, std::sqrt(before),
      std::sqrt(now));
  EXPECT_EQ(after.plainRight, detected.plainDetected);
  EXPECT_EQ(after.wrong, 0);
  EXPECT_EQ(deactivated, nearIdentified);
  EXPECT_LE(second.rms, 1.05 * first.rms);
  EXPECT_LE(now, before);
  // And within the second fit's deviations of the truth.
  for (const mirvane_sim::RigCamera& c : d.rig.scene.cameras) {
    std::vector<int> indexMap;
    const std::vector<double> estimate = second.cams->getCalibration(c.id)->getParamsVector(indexMap);
    const std::vector<double> truth = truePinholeParameters(c), sd = cameraDeviations(second, c.id);
    for (int i = 0; i < 9; ++i) EXPECT_LT(std::abs(estimate[i] - truth[i]), 4 * sd[i]) << "camera " << c.id << " " << i;
  }
}

// Share of the used observations whose refreshed correction, under the true model, lies within
// 10 % of sim/'s bias (projected circle centre minus dot ellipse centre) or 0.002 px of it.
double shareMatchingTheBias(const Detected& d, const char* what) {
  CalibrationInput input = copyOf(d.input);
  // The true model in the owners.
  const mirvane_sim::RigScene& scene = d.rig.scene;
  SmartPtr<Orvo::RelativeFixCams> cams(new Orvo::RelativeFixCams(rig_owners::camerasOf(scene), 0));
  std::set<int> frameIds;
  std::map<int, Orvo::Trafo> poses;
  for (const mirvane_sim::RigFrame& f : scene.frames)
    frameIds.insert(f.id), poses[f.id] = rig_owners::trafoOf(f.rigFromReference);
  SmartPtr<Orvo::IndependentFramePositions> frames(new Orvo::IndependentFramePositions(frameIds));
  frames->setFramePositions(poses);
  const auto boards = rig_owners::boardsOf(scene);
  CameraCalibrationFit::identifyUncodedMarker(input.observations, cams, frames, boards, identification(d.rig, 1.0));
  CameraCalibrationFit::updateEllipseCorrections(input.observations, cams, frames, boards, 0.0);

  std::map<std::tuple<int, int, int, int>, const mirvane_sim::MixedMarkerTruth*> truth;
  for (const mirvane_sim::MixedMarkerTruth& t : d.rig.truth) truth[{t.frameId, t.cameraId, t.boardId, t.markerId}] = &t;
  int compared = 0, within = 0;
  double worst = 0, largestBias = 0, sumError = 0, sumBias = 0;
  for (const SmartPtr<Orvo::Observation>& o : input.observations) {
    if (!Orvo::isUsedObservation(o)) continue;
    const auto t = truth.find({o->FrameID(), o->CameraID(), o->BoardID(), o->MarkerID()});
    if (t == truth.end()) ADD_FAILURE() << "no truth for marker " << o->MarkerID();
    if (t == truth.end()) continue;
    const cv::Point2d bias = t->second->centre - t->second->dotEllipseCentre;
    const Tesk_1_1::SVec2d<double> c = o->RawEllipseDistortionCorrection();
    const double error = std::hypot(c.x - bias.x, c.y - bias.y), size = std::hypot(bias.x, bias.y);
    const double tolerance = std::max(0.1 * size, 0.002);
    ++compared;
    within += error <= tolerance;
    worst = std::max(worst, error / tolerance);
    largestBias = std::max(largestBias, size);
    sumError += error * error;
    sumBias += size * size;
  }
  std::printf(
      "%s: refreshed corrections against sim/'s bias over %d observations: %d within 10 %% or 0.002 px, worst at %.2f "
      "of its tolerance; bias RMS %.4f px (largest %.4f), correction error RMS %.4f px\n",
      what, compared, within, worst, std::sqrt(sumBias / compared), largestBias, std::sqrt(sumError / compared));
  EXPECT_GT(compared, 300);
  return compared > 0 ? double(within) / compared : 0.0;
}

TEST(RefinementEndToEnd, RefreshedCorrectionsMatchTheBiasUnderTheTrueModel) {
  EXPECT_EQ(shareMatchingTheBias(detectedRig(false), "default scene"), 1.0);
}

TEST(RefinementEndToEnd, RefreshedCorrectionsMatchTheBiasInATiltedScene) {
  // Large markers seen from far to the side near the image border: the radius that the normed
  // diameter and the depth give comes out a few per cent short there, and the correction with it.
  EXPECT_GE(shareMatchingTheBias(detectedRig(true), "tilted scene"), 0.99);
}

TEST(RefinementEndToEnd, InATiltedSceneTheCorrectionsBringTheFitNearer) {
  const Detected& d = detectedRig(true);
  CalibrationInput input = copyOf(d.input);
  const CalibrationOutcome first = calibrate(input, {});
  ASSERT_TRUE(first.fit.usable);
  CameraCalibrationFit::identifyUncodedMarker(input.observations, first.cams, first.frames, first.boards,
                                              identification(d.rig, 1.0));
  CameraCalibrationFit::updateEllipseCorrections(input.observations, first.cams, first.frames, first.boards, 1.0);
  const CalibrationOutcome corrected = refit(input, first);

  // The same observations against their raw centres.
  CalibrationInput next = input;
  next.cameras = first.cams->getAllCalibs();
  next.boardStates = first.boards->getAsContainer();
  CalibrationProblem raw = prepareCalibration(next);
  raw.problem->setUseRawEllipseCenter(true);
  const FitSummary rawFit = fitCalibration(*raw.problem, raw.start, {});
  ASSERT_TRUE(corrected.fit.usable && rawFit.usable);
  CalibrationOutcome rawOutcome;
  static_cast<CalibrationProblem&>(rawOutcome) = raw;
  const double withCorrections = squaredMappingErrors(d.rig, corrected),
               withRaw = squaredMappingErrors(d.rig, rawOutcome);
  std::printf(
      "tilted scene: RMS with refreshed corrections %.4f px, with raw centres %.4f px; intrinsics' mapping error "
      "%.3f px against %.3f px\n",
      corrected.fit.finalRms, rawFit.finalRms, std::sqrt(withCorrections), std::sqrt(withRaw));
  EXPECT_LT(corrected.fit.finalRms, rawFit.finalRms);
  EXPECT_LT(withCorrections, withRaw);
}

}  // namespace
