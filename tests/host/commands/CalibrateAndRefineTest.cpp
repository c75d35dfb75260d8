// The refinement between two fits as the calibrate command runs it, on exact projections of a
// sim/ rig: observations whose ids were taken away get them back, detections of views the fit
// does not hold are left alone.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "host/commands/CalibrateImages.h"
#include "host/commands/ModuleSession.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;
using Tesk_1_1::SmartPtr;

TEST(CalibrateAndRefine, DetectionsOfViewsTheFitDoesNotHoldAreLeftAlone) {
  attachModule();
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 4;
  options.boards = 1;
  CalibrationInput input = rigInput(mirvane_sim::makeRigScene(options));

  // Five detections of frame 1, camera 0 without ids; their true ids kept aside.
  std::vector<std::pair<SmartPtr<Orvo::Observation>, int>> stripped;
  for (const SmartPtr<Orvo::Observation>& o : input.observations) {
    if (o->FrameID() != 1 || o->CameraID() != 0 || stripped.size() == 5) continue;
    stripped.emplace_back(o, o->MarkerID());
    o->BoardID(-1);
    o->MarkerID(-1);
  }
  ASSERT_EQ(stripped.size(), 5u);
  // Detections without ids in a frame and of a camera that no fitted observation has.
  std::vector<SmartPtr<Orvo::Observation>> strays;
  for (const auto& [frame, camera] : {std::pair{99, 0}, std::pair{1, 7}}) {
    SmartPtr<Orvo::Observation> stray(new Orvo::Observation);
    stray->init(0, input.observations.front().get());
    stray->FrameID(frame);
    stray->CameraID(camera);
    stray->BoardID(-1);
    stray->MarkerID(-1);
    input.observations.push_back(stray);
    strays.push_back(stray);
  }

  RefinementSettings settings;
  settings.limit = 1.0;
  const RefinedCalibration r = calibrateAndRefine(input, settings, {});
  ASSERT_TRUE(r.refined && r.second.fit.usable);
  EXPECT_EQ(r.identified, 5);
  EXPECT_EQ(r.deactivated, 0);
  EXPECT_EQ(r.second.usedObservations, r.first.usedObservations + 5);
  for (const auto& [o, marker] : stripped) {
    EXPECT_EQ(o->BoardID(), 1);
    EXPECT_EQ(o->MarkerID(), marker);
  }
  for (const SmartPtr<Orvo::Observation>& o : strays) {
    EXPECT_EQ(o->BoardID(), -1);
    EXPECT_EQ(o->MarkerID(), -1);
    EXPECT_FALSE(o->Deactivated());
  }
}

}  // namespace
