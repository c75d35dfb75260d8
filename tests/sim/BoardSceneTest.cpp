// Scenes of several boards and the board files written for them, checked against single-board
// renders, OpenCV's file storage and closed-form geometry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "sim/BoardScene.h"

namespace {

using namespace mirvane_sim;

// Gives each test an empty directory. The process id keeps parallel runs apart, name keeps the
// tests of one run apart, and the removal first clears what an earlier process with the same id
// may have left.
std::filesystem::path scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("mirvane-sim-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// cx and cy lie a fraction of a pixel off the middle of the 1200 x 700 image and k1 is not zero,
// so an error in the centre or the distortion is not hidden by symmetry.
Camera camera() {
  Camera c;
  c.width = 1200;
  c.height = 700;
  c.cx = 599.7;
  c.cy = 350.2;
  c.k1 = -0.05;
  return c;
}

TEST(MixedBoard, AQuarterCodedWithTheCornersAndNoSharedCodes) {
  const Board a = mixedBoard(5, 7, 1.0, 12.0, 1);
  const int codedA = mixedBoardCodedCount(5, 7);
  EXPECT_EQ(codedA, 12);  // rows 0, 2, 4 x columns 0, 2, 4, 6
  // The second board's codes start at 13, right after the 12 of the first, which is what keeps the
  // two sets apart.
  const Board b = mixedBoard(4, 6, 1.0, 12.0, 1 + codedA);
  EXPECT_EQ(mixedBoardCodedCount(4, 6), 2 * 3 + 3);  // even rows and columns, and three more corners
  std::set<int> codes;
  int coded = 0;
  for (const Board* board : {&a, &b}) {
    for (const Marker& m : board->markers) {
      // A negative code marks a plain marker, which does not count here.
      if (m.code < 0) continue;
      ++coded;
      EXPECT_GE(m.code, 1);
      EXPECT_LE(m.code, 1023);
      codes.insert(m.code);
    }
  }
  // A set drops duplicates, so its size equals the count of coded markers, 12 + 9 = 21, only if no
  // code occurs twice on or across the boards.
  EXPECT_EQ(static_cast<int>(codes.size()), coded);
  // Markers are stored row by row, so the corners of 4 rows and 6 columns are 0, 5, 3 * 6 = 18 and
  // 23.
  for (int corner : {0, 5, 18, 23}) EXPECT_GT(b.markers[corner].code, 0) << corner;
  for (const Marker& m : plainTwin(a).markers) EXPECT_EQ(m.code, -1);
}

TEST(BoardScene, OneBoardRendersAsTheSingleBoardRenderer) {
  const Camera cam = camera();
  const Board board = mixedBoard(4, 5, 1.0, 12.0);
  const Pose pose = boardAtPixel(cam, {600, 350}, 90.0, 35.0, 20.0, 5.0);
  RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = 2.0;
  // Both renderers get the same options, seed included. The noise must therefore agree too, or the
  // images could not be compared pixel by pixel.
  options.seed = 5;
  const Rendered single = render(cam, pose, board, options);
  const BoardsRendered scene = renderBoards(cam, {{board, pose, 4}}, options);
  ASSERT_EQ(scene.image.size(), single.image.size());
  cv::Mat diff;
  // Takes the absolute difference, because a plain subtraction of 8-bit images would cut negative
  // values to 0 and hide them.
  cv::absdiff(scene.image, single.image, diff);
  double maxDiff = 0.0;
  cv::minMaxLoc(diff, nullptr, &maxDiff);
  EXPECT_LE(maxDiff, 1.0);  // the scene's dark shares are kept to 1/255 before the blur
  ASSERT_EQ(scene.boards.size(), 1u);
  EXPECT_EQ(scene.boards[0].boardId, 4);
  ASSERT_EQ(scene.boards[0].markers.size(), single.truth.size());
  // The truth must match exactly, unlike the image, since it does not pass through the rounded
  // dark shares.
  for (size_t i = 0; i < single.truth.size(); ++i) EXPECT_EQ(scene.boards[0].markers[i].centre, single.truth[i].centre);
}

TEST(BoardScene, SeveralBoardsEachWithItsOwnTruth) {
  const Camera cam = camera();
  // The first codes, 1 and 20, are far enough apart: a 3 x 4 board has only six coded markers,
  // four from rows 0, 2 and columns 0, 2 and two more corners in column 3.
  const std::vector<SceneBoard> boards = {
      {mixedBoard(3, 4, 1.0, 12.0, 1), boardAtPixel(cam, {250, 350}, 100.0, 30.0, 0.0), 1},
      {mixedBoard(3, 4, 1.0, 12.0, 20), boardAtPixel(cam, {900, 350}, 110.0, 40.0, 90.0, 15.0), 2},
  };
  const BoardsRendered scene = renderBoards(cam, boards, RenderOptions());
  ASSERT_EQ(scene.boards.size(), 2u);
  for (size_t b = 0; b < boards.size(); ++b) {
    const BoardTruth& truth = scene.boards[b];
    // The board origin projects to the pixel it was placed at, its normal at the tilt to the ray.
    const cv::Point3d origin3 = boards[b].camFromBoard.apply({0, 0, 0});
    const cv::Point2d origin = cam.project(origin3);
    EXPECT_NEAR(origin.x, b == 0 ? 250.0 : 900.0, 1e-6);
    EXPECT_NEAR(origin.y, 350.0, 1e-6);
    const cv::Vec3d normal = boards[b].camFromBoard.rotation * cv::Vec3d(0, 0, 1);
    // Both vectors have length 1, so acos of their dot product is the angle between them, here
    // turned into degrees. The board normal points away from the camera, along the viewing ray;
    // with the opposite sign the result would be 150 or 140 instead of 30 or 40.
    const double angle = std::acos(normal.dot(cv::normalize(cv::Vec3d(origin3.x, origin3.y, origin3.z)))) * 180 / M_PI;
    EXPECT_NEAR(angle, b == 0 ? 30.0 : 40.0, 1e-9);
    // Numbers the plain markers in marker order, starting afresh for each board, so plain ids
    // repeat between boards while coded ones do not.
    int plainRow = 0;
    for (size_t i = 0; i < truth.markers.size(); ++i) {
      const Marker& m = boards[b].board.markers[i];
      // Code 5 becomes id 1005; the first plain marker becomes 10001, the next 10002. The
      // increment sits in the branch for plain markers, so coded ones do not use up a number.
      EXPECT_EQ(truth.ids[i], m.code > 0 ? m.code + 1000 : 10001 + plainRow++);
      // Projects the marker centre independently of the renderer. The same point then picks the
      // pixel to look at, with y first because at() takes the row before the column.
      const cv::Point2d c = cam.project(boards[b].camFromBoard.apply({m.centre.x, m.centre.y, 0}));
      EXPECT_NEAR(cv::norm(truth.markers[i].centre - c), 0.0, 1e-9);
      // Every dot is dark in the image of the scene.
      EXPECT_LT(scene.image.at<uint8_t>(cvRound(c.y), cvRound(c.x)), 100) << b << " " << i;
    }
  }
}

TEST(BoardFileWriter, FileHoldsTheBoardInThePrescribedLayout) {
  const Board board = mixedBoard(3, 5, 2.0, 12.0, 30);
  const auto dir = scratch("writer");
  BoardFileOptions options;
  options.boardId = 12;
  // Starts as false, so a writer that never reports success fails the test.
  bool ok = false;
  const WrittenBoard written = writeBoardFile((dir / "b.yml").string(), board, options, &ok);
  ASSERT_TRUE(ok);
  cv::FileStorage fs((dir / "b.yml").string(), cv::FileStorage::READ);
  ASSERT_TRUE(fs.isOpened());
  cv::Mat coded, plain, definition, contour;
  fs["projectorPlanePts"] >> coded;
  fs["additionalMarkerCoordinates"] >> plain;
  fs["coordinateSystemDefinition"] >> definition;
  fs["projectorPlaneContour"] >> contour;
  EXPECT_EQ(static_cast<int>(fs["boardID"]), 12);
  // Rows 0, 2 and columns 0, 2, 4 give 6 coded markers, corners included, which leaves 15 - 6 = 9
  // plain ones.
  const int numCoded = mixedBoardCodedCount(3, 5);
  ASSERT_EQ(coded.rows, numCoded);
  ASSERT_EQ(coded.cols, 4);
  ASSERT_EQ(plain.rows, 15 - numCoded);
  ASSERT_EQ(plain.cols, 3);
  ASSERT_EQ(definition.rows, 3);
  EXPECT_EQ(contour.cols, 3);
  // Each matrix has its own row counter, since markers of both kinds alternate in the board's list
  // but are stored apart.
  int codedRow = 0, plainRow = 0;
  for (size_t i = 0; i < board.markers.size(); ++i) {
    const Marker& m = board.markers[i];
    if (m.code > 0) {
      EXPECT_EQ(coded.at<double>(codedRow, 0), m.code + 1000);
      // The file holds coordinates rounded to float, so the expected value is rounded the same way
      // before the exact comparison. The row advances only here, after both of its columns have
      // been read.
      EXPECT_EQ(coded.at<double>(codedRow++, 1), static_cast<float>(m.centre.x));
    } else {
      EXPECT_EQ(written.ids[i], 10001 + plainRow);
      // Column 1 is y here but x in the coded matrix, where the id takes column 0. A plain
      // marker's id thus follows from its row alone: row 0 is 10001.
      EXPECT_EQ(plain.at<double>(plainRow++, 1), static_cast<float>(m.centre.y));
    }
  }
  // The frame of the definition: origin at 0, X on +x, Y in the plane with y >= 0, all in z = 0;
  // the pose in it maps every marker to the same camera point as the board pose.
  const int o = definition.at<int>(0), x = definition.at<int>(1), y = definition.at<int>(2);
  // The order counts: origin first, then the marker on the X axis, then the one that fixes the
  // side of Y.
  EXPECT_EQ(written.definitionIds, (std::array<int, 3>{o, x, y}));
  EXPECT_LT(cv::norm(written.coordinates.at(o)), 1e-12);
  EXPECT_GT(written.coordinates.at(x).x, 0.0);
  EXPECT_NEAR(written.coordinates.at(x).y, 0.0, 1e-9);
  EXPECT_GE(written.coordinates.at(y).y, 0.0);
  const Pose camFromBoard = lookAtBoard(200.0, 30.0, 40.0, 20.0);
  // Re-expresses the same camera pose for the frame of the definition, whose origin and axes
  // differ from those of the board.
  const Pose camFromFrame = poseInFrame(camFromBoard, written);
  for (size_t i = 0; i < board.markers.size(); ++i) {
    const cv::Point3d p = written.coordinates.at(written.ids[i]);
    EXPECT_NEAR(p.z, 0.0, 1e-9);
    const cv::Point3d viaBoard = camFromBoard.apply(
        {static_cast<float>(board.markers[i].centre.x), static_cast<float>(board.markers[i].centre.y), 0});
    // viaBoard uses the float-rounded coordinates, as the file does. With the unrounded ones, a
    // coordinate that is no exact float could push the difference above 1e-9.
    EXPECT_LT(cv::norm(camFromFrame.apply(p) - viaBoard), 1e-9);
  }
}

TEST(BoardFileWriter, SceneFilesCarryTheBoardIdsAndPoses) {
  const Camera cam = camera();
  // The two boards differ in their last value, the board id: 5 is a real id, while -1 means that
  // the file gets no boardID entry.
  const std::vector<SceneBoard> boards = {
      {mixedBoard(3, 3, 1.0, 12.0, 1), boardAtPixel(cam, {300, 350}, 100.0, 20.0), 5},
      {mixedBoard(3, 3, 1.0, 12.0, 10), boardAtPixel(cam, {900, 350}, 100.0, 30.0, 45.0), -1},
  };
  const auto dir = scratch("scene");
  std::vector<Pose> poses;
  bool ok = false;
  const std::vector<WrittenBoard> written = writeSceneBoardFiles(dir.string(), boards, &poses, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(written.size(), 2u);
  ASSERT_EQ(poses.size(), 2u);
  // Files are numbered by position in the list, starting at 1, not by board id: the board with id
  // 5 is in board_1.yml.
  cv::FileStorage first((dir / "board_1.yml").string(), cv::FileStorage::READ);
  cv::FileStorage second((dir / "board_2.yml").string(), cv::FileStorage::READ);
  EXPECT_EQ(static_cast<int>(first["boardID"]), 5);
  // Looking up a missing key gives an empty node, not an error, so the absence can be tested
  // directly.
  EXPECT_TRUE(second["boardID"].empty());
}

}  // namespace
