// The rendered mixed-board rig: ground truth in the rig's terms, images that show it.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "sim/MixedRig.h"

namespace {

using namespace mirvane_sim;

TEST(MixedRig, TruthAgreesWithTheRigsObservationsAndTheImages) {
  MixedRigOptions options;
  options.frames = 2;
  const MixedRig rig = makeMixedRig(options);
  ASSERT_EQ(rig.views.size(), 4u);
  ASSERT_EQ(rig.boards.size(), 2u);
  // Disjoint codes, so the two boards' coded ids differ; plain ids from 10001 on each.
  std::map<int, int> boardOfCoded;
  for (const MixedBoard& b : rig.boards)
    for (int id : b.file.ids)
      if (id < 10001) {
        EXPECT_TRUE(boardOfCoded.emplace(id, b.id).second) << id;
      }

  std::map<std::tuple<int, int, int, int>, cv::Point2d> exact;
  for (const RigObservation& o : rig.scene.observations)
    exact[{o.frameId, o.cameraId, o.boardId, o.markerId}] = o.exact;
  int inside = 0, coded = 0;
  for (const MixedMarkerTruth& t : rig.truth) {
    if (!t.inside) continue;
    ++inside;
    coded += t.coded;
    const auto it = exact.find({t.frameId, t.cameraId, t.boardId, t.markerId});
    ASSERT_NE(it, exact.end()) << t.markerId;
    // The renderer's circle centre is the rig's projection of the marker.
    EXPECT_LT(cv::norm(t.centre - it->second), 1e-6) << t.markerId;
    // The bias is small but not zero.
    EXPECT_LT(cv::norm(t.centre - t.dotEllipseCentre), 0.5);
    // The dot is dark in its view.
    const MixedView& view = rig.views[size_t(2 * t.frameId + t.cameraId)];
    ASSERT_EQ(view.cameraId, t.cameraId);
    EXPECT_LT(view.image.at<uchar>(cv::Point(cvRound(t.dotEllipseCentre.x), cvRound(t.dotEllipseCentre.y))), 110);
  }
  EXPECT_GT(inside, 150);
  EXPECT_GT(coded, inside / 5);
}

}  // namespace
