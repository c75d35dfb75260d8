// Rigs whose cameras miss moments: a view of the reference camera or of another camera missing, a
// board the reference camera never sees, a chain of cameras tied only through each other; each fits
// as the whole rig does, within its own standard deviations. A camera or board that no moment ties to the others is
// refused by name.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "host/commands/Calibrate.h"
#include "host/commands/CommandLine.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;
using Tesk_1_1::SmartPtr;

const mirvane_sim::RigScene& scene() {
  static const mirvane_sim::RigScene s = [] {
    mirvane_sim::RigSceneOptions options;
    options.cameras = 3;
    options.frames = 8;
    options.noiseSigma = 0.1;
    options.seed = 11;
    return mirvane_sim::makeRigScene(options);
  }();
  return s;
}

// The input with the observations `drop` picks removed and `change` applied to the others (on
// copies: the records are shared with the scene's input otherwise).
using Pick = std::function<bool(const Orvo::Observation&)>;
CalibrationInput changed(const Pick& drop, const std::function<void(Orvo::Observation&)>& change = {}) {
  CalibrationInput input = rigInput(scene());
  std::vector<SmartPtr<Orvo::Observation>> kept;
  for (const auto& o : input.observations) {
    if (drop(*o)) continue;
    if (change) change(*o);
    kept.push_back(o);
  }
  input.observations = kept;
  return input;
}

Pick view(int camera, int frame) {
  return [=](const Orvo::Observation& o) { return o.CameraID() == camera && o.FrameID() == frame; };
}

TEST(RigMoments, RigsMissingMomentsFitAsTheWholeRig) {
  const CalibrationOutcome whole = calibrate(rigInput(scene()), {});
  ASSERT_TRUE(whole.fit.usable);
  ASSERT_EQ(whole.fit.termination, "CONVERGENCE");
  CalibrationInput givenCameras = changed(view(0, 3));
  givenCameras.cameras = whole.cams->getAllCalibs();  // as --camera files of an earlier fit give them

  struct Case {
    const char* name;
    CalibrationInput input;
    std::vector<int> framesPlaced, boardsPlaced;  // start poses found through other cameras than the reference
  };
  const Case cases[] = {
      {"the reference camera misses frame 3", changed(view(0, 3)), {3}, {}},
      {"camera 1 misses frame 3", changed(view(1, 3)), {}, {}},
      {"the reference camera misses frames 2 and 5",
       changed([](const auto& o) { return o.CameraID() == 0 && (o.FrameID() == 2 || o.FrameID() == 5); }),
       {2, 5},
       {}},
      {"start cameras given, the reference camera misses frame 3", givenCameras, {3}, {}},
      {"the reference camera never sees board 4",
       changed([](const auto& o) { return o.CameraID() == 0 && o.BoardID() == 4; }),
       {},
       {4}},
      // Camera 0 sees frames 0-3, camera 2 frames 4-7, camera 1 all: camera 2 is tied through camera 1.
      {"a chain 0-1-2",
       changed([](const auto& o) {
         return (o.CameraID() == 0 && o.FrameID() >= 4) || (o.CameraID() == 2 && o.FrameID() < 4);
       }),
       {4, 5, 6, 7},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CalibrationOutcome outcome = calibrate(c.input, {});
    ASSERT_TRUE(outcome.fit.usable);
    EXPECT_EQ(outcome.fit.termination, "CONVERGENCE");
    EXPECT_EQ(outcome.placed.frames, c.framesPlaced);
    EXPECT_EQ(outcome.placed.boards, c.boardsPlaced);
    EXPECT_NEAR(outcome.rms / whole.rms, 1.0, 0.1);
    std::vector<int> indexMap;
    for (const auto& [id, camera] : whole.cams->getAllCalibs()) {
      const std::vector<double> expected = camera->getParamsVector(indexMap);
      // Against the fit's own deviations: with views removed a camera's values are known less well.
      const std::vector<double> deviations = cameraDeviations(outcome, id);
      const std::vector<double> estimate = outcome.cams->getCalibration(id)->getParamsVector(indexMap);
      for (size_t k = 0; k < 9; ++k)  // fx, fy, cx, cy, k1, k2, p1, p2, k3
        EXPECT_LE(std::abs(estimate[k] - expected[k]), 3 * deviations[k]) << "camera " << id << " value " << k;
    }
  }
}

TEST(RigMoments, ACameraOrBoardTiedToNothingIsRefused) {
  struct Case {
    const char* name;
    CalibrationInput input;
    const char* message;
  };
  // Frames 0-3 renumbered 100-103 for camera 2 alone: it shares none of them.
  const auto apart = [](Orvo::Observation& o) {
    if (o.CameraID() == 2) o.FrameID(o.FrameID() + 100);
  };
  const Case cases[] = {
      {"camera 2 numbered apart", changed([](const auto& o) { return o.CameraID() == 2 && o.FrameID() >= 4; }, apart),
       "camera 2 shares no moment with camera 0 or the cameras tied to it (1) (4 frames, 0 of them at a moment one "
       "of those has): frames are matched by their \"FrameID\""},
      {"board 4 never seen with board 1",
       changed([](const auto& o) { return o.BoardID() == (o.FrameID() < 4 ? 4 : 1); }),
       "board 4 shares no moment with board 1 (seen in 4 frames, none of them one in which board 1 is seen)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      calibrate(c.input, {});
      ADD_FAILURE() << "fitted";
    } catch (const Refusal& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
