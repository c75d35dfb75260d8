// Several boards in one image: one joint marker detection, then per board its pose and its
// uncoded markers; construction from board files and from detectors.
#include <gtest/gtest.h>

#include "BoardTestSupport.h"
#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"
#include "sim/BoardScene.h"

namespace Orvo {

class MultiBoardDetectionTestAccess {
 public:
  static const BoardDetector& joint(const MultiBoardDetection& m) { return m.jointDetector; }
};

}  // namespace Orvo

namespace {

using namespace board_test;
using Orvo::MultiBoardDetection;

// Two mixed boards side by side (dot radius 10 px, tilted 25 and 35 degrees), their files
// written by sim/.
struct TwoBoards : FileScene {
  explicit TwoBoards(const std::string& name) : FileScene(name) {
    camera.width = 1700;
    camera.height = 960;
    camera.cx = 849.6;
    camera.cy = 479.7;
    boards = {{mirvane_sim::mixedBoard(5, 5, 1.0, 12.0, 1), mirvane_sim::boardAtPixel(camera, {450, 480}, 100, 25, 10)},
              {mirvane_sim::mixedBoard(5, 5, 1.0, 12.0, 100),
               mirvane_sim::boardAtPixel(camera, {1230, 480}, 110, 35, 100, 20)}};
    render();
  }
  // The true image centre of marker id on board b (0-based).
  cv::Point2d truthOf(size_t b, int id) const {
    const auto& t = scene.boards[b];
    for (size_t i = 0; i < t.ids.size(); ++i)
      if (t.ids[i] == id) return t.markers[i].centre;
    return {-1e9, -1e9};
  }
};

TEST(MultiBoardDetection, FindsEachBoardWithItsOwnMarkers) {
  const TwoBoards s("two");
  MultiBoardDetection multi(moduleCamera(s.camera), s.files());
  const auto result = multi.detect(s.scene.image, false, false, false);
  ASSERT_EQ(result.size(), 2u);
  for (size_t b = 0; b < 2; ++b) {
    const auto& markers = result.at(static_cast<int>(b) + 1);
    size_t inside = 0;
    for (const auto& t : s.scene.boards[b].markers) inside += t.inside;
    EXPECT_EQ(inside, s.boards[b].board.markers.size()) << b;
    EXPECT_EQ(markers.size(), inside) << b;
    for (const auto& [id, m] : markers) {
      // Each blob lands on its own board's id: the other board's homography never claims it.
      EXPECT_LT(cv::norm(cv::Point2d(m.ellipse.center) - s.truthOf(b, id)), 0.5) << b << " " << id;
      // Raw ellipses, no centre-bias correction on this road; plain records keep the blob id.
      EXPECT_EQ(m.correction, cv::Vec2f(0, 0));
      if (id > 10000) {
        EXPECT_LT(m.id, 1000);
      }
    }
    cv::Mat rvec, tvec;
    ASSERT_TRUE(multi.getBoardDetectors().at(static_cast<int>(b) + 1)->getOrientation(rvec, tvec));
    EXPECT_LT(rotationErrorDeg(rvec, s.posesInFrame[b].rotation), 0.2) << b;
  }
  // The geometry of every board, coded and uncoded, as the files define it.
  const auto boards = multi.getBoards();
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards.at(2).size(), s.written[1].coordinates.size());
  for (const auto& [id, p] : s.written[1].coordinates) EXPECT_LT(cv::norm(boards.at(2).at(id) - p), 1e-4) << id;
}

TEST(MultiBoardDetection, JointDetectorNumbersEveryBoardsUncodedMarkers) {
  const CameraPtr camera = moduleCamera(mirvane_sim::Camera());
  auto board = [&](int firstId, int uncoded) {
    std::map<int, cv::Point3f> c{{firstId, {0, 0, 0}}, {firstId + 1, {1, 0, 0}}}, u;
    for (int i = 0; i < uncoded; ++i) u[10001 + i] = cv::Point3f(static_cast<float>(i), 1, 0);
    return std::make_shared<Orvo::BoardDetector>(camera, false, -1, -1, -1, -1, c, u);
  };
  const MultiBoardDetection multi(camera, {{1, board(1001, 3)}, {2, board(1011, 2)}});
  const auto& joint = Orvo::MultiBoardDetectionTestAccess::joint(multi);
  const auto uncoded = joint.getUncodedMarkerCoordinates();
  ASSERT_EQ(uncoded.size(), 5u);
  int expected = 10001;
  for (const auto& [id, p] : uncoded) EXPECT_EQ(id, expected++);
  EXPECT_EQ(uncoded.at(10004).x, 0.f);  // the second board's first
  EXPECT_EQ(joint.getCodedMarkerCoordinates().size(), 4u);
  // Each board keeps its own numbering from 10001.
  EXPECT_EQ(multi.getBoardDetectors().at(2)->getUncodedMarkerCoordinates().begin()->first, 10001);

  // A coded id on two boards is refused.
  try {
    const MultiBoardDetection clash(camera, {{1, board(1005, 0)}, {2, board(1004, 0)}});
    ADD_FAILURE() << "no exception";
  } catch (const Orvo::InternalErrorException& e) {
    EXPECT_STREQ(e.what(), "Marker already present from another board.");
  }
}

TEST(MultiBoardDetection, DeactivatedBoardsCopiesAndUnreadableFiles) {
  const TwoBoards s("deactivate");
  std::map<int, FilePtr> files = s.files();
  files[3] = localFile(s.dir / "missing.yml");
  MultiBoardDetection multi(moduleCamera(s.camera), files);
  ASSERT_EQ(multi.getBoardDetectors().size(), 3u);
  EXPECT_TRUE(multi.getBoardDetectors().at(3)->getAllMarkerCoordinates().empty());

  multi.addDeactivated(1);
  auto result = multi.detect(s.scene.image, false, false, false);
  EXPECT_EQ(result.count(1), 0u);
  EXPECT_EQ(result.count(2), 1u);
  EXPECT_EQ(result.count(3), 0u);
  EXPECT_EQ(multi.getBoards().size(), 3u);  // deactivated boards are still listed
  multi.reset();

  // A copy detects on its own detectors.
  MultiBoardDetection copy(multi);
  result = copy.detect(s.scene.image, false, false, false);
  EXPECT_EQ(result.size(), 2u);
  std::map<int, CircularMarker> original;
  multi.getBoardDetectors().at(1)->getMarkerCoordinates(original);
  EXPECT_TRUE(original.empty());
  result = multi.detect(s.scene.image, false, false, false);
  EXPECT_EQ(result.size(), 2u);
}

TEST(MultiBoardDetection, BoardsWithTooFewCodedMarkersAreAbsent) {
  // Board 1 shows three neighbouring coded markers and plain ones: the plain marker completing
  // them is predicted from the three, and the board is found. Board 2 shows the three coded
  // markers only: absent.
  TwoBoards s("few");
  for (size_t b = 0; b < 2; ++b) {
    auto& markers = s.boards[b].board.markers;
    for (size_t i = 0; i < markers.size(); ++i)
      markers[i].code = (i == 6 || i == 7 || i == 11) ? static_cast<int>(300 + 100 * b + i) : -1;
  }
  // Board 1 parallel to the image plane, so that the affine prediction holds within 3 px.
  s.boards[0].camFromBoard.rotation = mirvane_sim::lookAtBoard(100, 0, 0, 10).rotation;
  s.boards[1].board.markers.erase(std::remove_if(s.boards[1].board.markers.begin(), s.boards[1].board.markers.end(),
                                                 [](const mirvane_sim::Marker& m) { return m.code < 0; }),
                                  s.boards[1].board.markers.end());
  s.render(0.0);
  MultiBoardDetection multi(moduleCamera(s.camera), s.files());
  const auto result = multi.detect(s.scene.image, false, false, false);
  ASSERT_EQ(result.count(1), 1u);
  EXPECT_GE(result.at(1).size(), 4u);
  EXPECT_EQ(result.count(2), 0u);
}

}  // namespace
