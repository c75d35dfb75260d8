// Bad input to board detection, one change each: board definition files the reader refuses
// (-1, the reader as it was, nothing thrown), and arguments the detectors refuse.
#include <gtest/gtest.h>

#include "BoardTestSupport.h"
#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"

namespace {

using namespace board_test;
using Orvo::BoardDetectorLoader;

// Rows are id, x, y, z. The four markers are the corners of a 100 by 50 rectangle, so the good
// board spans a plane and a refusal below comes from the altered block, not from this one.
const std::string kCoded =
    yamlMatrix("projectorPlanePts", 4, 4, "d", {1001, 0, 0, 0, 1002, 100, 0, 0, 1003, 0, 50, 0, 1004, 100, 50, 0});
// Rows here are x, y, z without an id; the reader numbers such markers itself, starting at the
// offset passed to readFile.
const std::string kPlain = yamlMatrix("additionalMarkerCoordinates", 2, 3, "d", {50, 0, 0, 50, 50, 0});
const std::string kOutline = yamlMatrix("projectorPlaneContour", 2, 3, "d", {0, 0, 0, 100, 50, 0});

// Members are held by value, so a later read cannot change a snapshot already taken. The defaulted
// comparison is exact, also for floats; a NaN coordinate would make two identical snapshots
// differ.
struct Snapshot {
  std::map<int, cv::Point3f> coded, uncoded;
  int board, origin, x, y;
  std::vector<cv::Vec3f> outline;
  bool operator==(const Snapshot&) const = default;
};

// The initialisers must follow the member order of Snapshot. The four ids are plain ints, so
// swapping two of them would still compile.
Snapshot snapshot(const BoardDetectorLoader& l) {
  return {l.codedMarkerCoordinates(),
          l.uncodedMarkerCoordinates(),
          l.boardID(),
          l.originID(),
          l.xID(),
          l.yID(),
          l.planeContour()};
}

// The table runs bad texts through one check: readFile must return -1, must not throw, and must
// leave the accessors' values as they were.
TEST(BoardDetectionBadInput, RefusedBoardFilesLeaveTheReaderAsItWas) {
  const std::string good = yamlHeader() + kCoded + kPlain + kOutline;
  struct Case {
    const char* name;
    std::string text;
    bool onEmptyReaderOnly = false;  // with a board held, the coded markers would span a plane
  };
  // The last two entries set the flag for an empty reader. The collinear entry has to stay second
  // to last, because its text is picked by position after the loop.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"not YAML", "this is not a board file ] [ {\n"},
      {"empty", ""},
      {"coded markers missing", yamlHeader() + kPlain + kOutline},
      {"outline missing", yamlHeader() + kCoded + kPlain},
      {"scalar for the coded markers", yamlHeader() + "projectorPlanePts: 5\n" + kPlain + kOutline},
      {"scalar for the plain markers", yamlHeader() + kCoded + "additionalMarkerCoordinates: 5\n" + kOutline},
      {"scalar for the outline", yamlHeader() + kCoded + kPlain + "projectorPlaneContour: 5\n"},
      {"sequence for a matrix", yamlHeader() + "projectorPlanePts: [1001, 0, 0, 0]\n" + kPlain + kOutline},
      {"too few columns (coded)",
       yamlHeader() + yamlMatrix("projectorPlanePts", 4, 3, "d", {1001, 0, 0, 1002, 1, 0, 1003, 0, 1, 1004, 1, 1}) +
           kPlain + kOutline},
      {"too few columns (plain)",
       yamlHeader() + kCoded + yamlMatrix("additionalMarkerCoordinates", 2, 2, "d", {1, 2, 3, 4}) + kOutline},
      {"too few columns (outline)",
       yamlHeader() + kCoded + kPlain + yamlMatrix("projectorPlaneContour", 2, 2, "d", {1, 2, 3, 4})},
      {"fewer data than rows x cols",
       yamlHeader() + yamlMatrix("projectorPlanePts", 4, 4, "d", {1001, 0, 0, 0, 1002, 100, 0, 0, 1003}) + kPlain +
           kOutline},
      {"more data than rows x cols",
       yamlHeader() + kCoded + yamlMatrix("additionalMarkerCoordinates", 1, 3, "d", {1, 2, 3, 4}) + kOutline},
      {"huge matrix, little data",
       yamlHeader() + yamlMatrix("projectorPlanePts", 100000, 100000, "d", {1001, 0, 0, 0}) + kPlain + kOutline},
      {"negative rows", yamlHeader() + yamlMatrix("projectorPlanePts", -1, 4, "d", {}) + kPlain + kOutline},
      {"no coded rows", yamlHeader() + yamlMatrix("projectorPlanePts", 0, 4, "d", {}) + kPlain + kOutline},
      {"no outline rows", yamlHeader() + kCoded + kPlain + yamlMatrix("projectorPlaneContour", 0, 3, "d", {})},
      {"a NaN id", yamlHeader() +
                       yamlMatrix("projectorPlanePts", 4, 4, "d",
                                  {1001, 0, 0, 0, NAN, 100, 0, 0, 1003, 0, 50, 0, 1004, 100, 50, 0}) +
                       kPlain + kOutline},
      {"an id beyond int", yamlHeader() +
                               "projectorPlanePts: !!opencv-matrix\n   rows: 1\n   cols: 4\n   dt: d\n"
                               "   data: [1.0e+12, 0, 0, 0]\n" +
                               kPlain + kOutline},
      {"a NaN coordinate",
       yamlHeader() + kCoded + yamlMatrix("additionalMarkerCoordinates", 1, 3, "d", {1, NAN, 3}) + kOutline},
      {"text among the data", yamlHeader() + kCoded +
                                  "additionalMarkerCoordinates: !!opencv-matrix\n   rows: 1\n   cols: 3\n   dt: d\n"
                                  "   data: [1, two, 3]\n" +
                                  kOutline},
      {"only collinear coded markers",
       yamlHeader() + yamlMatrix("projectorPlanePts", 3, 4, "d", {1001, 0, 0, 0, 1002, 50, 0, 0, 1003, 100, 0, 0}) +
           kPlain + kOutline,
       true},
      {"a single coded marker", yamlHeader() + yamlMatrix("projectorPlanePts", 1, 4, "d", {1001, 0, 0, 0}) + kOutline,
       true},
  };
  const auto dir = scratchDir("bad");
  // The reader first holds a good board, which every refused file must leave as it is.
  const std::string before =
      yamlHeader() +
      yamlMatrix("projectorPlanePts", 4, 4, "d", {1011, 0, 0, 0, 1012, 10, 0, 0, 1013, 0, 10, 0, 1014, 10, 10, 0}) +
      yamlMatrix("additionalMarkerCoordinates", 1, 3, "d", {5, 5, 0}) + "boardID: 9\n" +
      yamlMatrix("projectorPlaneContour", 1, 3, "d", {1, 1, 0});
  // This board uses ids 1011 to 1014, board id 9 and another outline, none of which occur in the
  // refused texts. A partly applied bad file would therefore show up as extra keys or changed
  // values.
  writeText(dir / "before.yml", before);
  for (const Case& c : cases) {
    writeText(dir / "bad.yml", c.text);
    // A fresh reader per case keeps an earlier case from influencing the next one.
    BoardDetectorLoader loader;
    if (!c.onEmptyReaderOnly) {
      // Without this first read the comparison below would say nothing about preserving a board,
      // so a failure here ends the test.
      ASSERT_EQ(loader.readFile(localFile(dir / "before.yml"), 10001), 0);
    }
    const Snapshot held = snapshot(loader);
    // Starting from 0, the success value, makes the check for -1 fail as well if readFile throws
    // before result is assigned.
    int result = 0;
    EXPECT_NO_THROW(result = loader.readFile(localFile(dir / "bad.yml"), 10001)) << c.name;
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_TRUE(snapshot(loader) == held) << c.name;
  }
  // Missing file, null file.
  BoardDetectorLoader loader;
  EXPECT_EQ(loader.readFile(localFile(dir / "missing.yml"), 10001), -1);
  EXPECT_EQ(loader.readFile(FilePtr(), 10001), -1);
  // Both refused reads went to the same reader, so it must still equal a newly built one.
  EXPECT_TRUE(snapshot(loader) == snapshot(BoardDetectorLoader()));
  // Collinear coded markers are fine when no frame is asked for.
  writeText(dir / "line.yml", cases[std::size(cases) - 2].text);
  // The same text gave -1 in the loop, also on an empty reader. The difference is the constructor
  // argument: with false no axes have to be built, so three markers on one line are enough.
  EXPECT_EQ(BoardDetectorLoader(false).readFile(localFile(dir / "line.yml"), 10001), 0);
}

TEST(BoardDetectionBadInput, DetectorsRefuseANullCameraAndNullBoards) {
  EXPECT_THROW(Orvo::BoardDetector(CameraPtr(), false), Orvo::InternalErrorException);
  EXPECT_THROW(Orvo::MultiBoardDetection(CameraPtr(), std::map<int, FilePtr>()), Orvo::InternalErrorException);
  const CameraPtr camera = moduleCamera(mirvane_sim::Camera());
  // The map's value type selects the constructor that takes finished detectors instead of files.
  // The camera is valid here, which leaves the null entry as the reason for the exception.
  std::map<int, std::shared_ptr<Orvo::BoardDetector>> detectors{{1, nullptr}};
  EXPECT_THROW(Orvo::MultiBoardDetection(camera, detectors), Orvo::InternalErrorException);
}

TEST(BoardDetectionBadInput, ImagesWithoutMarkersGiveNoPose) {
  const CameraPtr camera = moduleCamera(mirvane_sim::Camera());
  Orvo::BoardDetector detector(camera, false, 1, -1, -1, -1, {{1001, {0, 0, 0}}, {1002, {1, 0, 0}}},
                               {{10001, {0, 1, 0}}});
  // Covers an empty matrix, flat grey, flat colour and a single pixel. That last pixel is not
  // initialised, so the result must not depend on its value.
  for (const cv::Mat& image : {cv::Mat(), cv::Mat(480, 640, CV_8UC1, cv::Scalar(128)),
                               cv::Mat(480, 640, CV_8UC3, cv::Scalar(10, 20, 30)), cv::Mat(1, 1, CV_8UC1)}) {
    EXPECT_EQ(detector.detect(image, false, true, false), -1);
    // -1.0 stands for "no pose". It is exactly representable, so comparing without a tolerance is
    // fine.
    EXPECT_EQ(detector.getRMS(), -1.0);
  }
  // Thresholds outside 0..255 are refused by the blob detector in normal mode; on site they
  // are not used.
  const int tooHigh = 300;
  const cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(200));
  // Thresholds are passed by pointer, hence the named variable. This call has to come before the
  // mode switch below, after which the same arguments no longer throw.
  EXPECT_THROW(detector.detect(grey, false, false, false, &tooHigh), Orvo::InternalErrorException);
  detector.setOnsiteCalibrationMode(true);
  // Same image and same threshold: the value 300 is now ignored, and the flat image simply yields
  // no markers.
  EXPECT_EQ(detector.detect(grey, false, false, false, &tooHigh), -1);
}

// No detection has run, so the detector knows its markers but has no pose.
TEST(BoardDetectionBadInput, PoseFreeQueriesFailByValue) {
  const CameraPtr camera = moduleCamera(mirvane_sim::Camera());
  Orvo::BoardDetector detector(camera, false, 1, -1, -1, -1, {{1001, {0, 0, 0}}}, {{10001, {0, 1, 0}}});
  Tesk_1_1::Vec3d<double> point(1, 2, 3), normal(4, 5, 6);
  EXPECT_EQ(detector.detectColorPlane(point, normal), -1.0);
  // The outputs start with distinct non-zero values, so clearing or overwriting them on failure
  // would be noticed.
  EXPECT_EQ(point, Tesk_1_1::Vec3d<double>(1, 2, 3));
  EXPECT_EQ(normal, Tesk_1_1::Vec3d<double>(4, 5, 6));
  // NaN is unequal to everything, itself included, so it needs isnan rather than an equality
  // check.
  EXPECT_TRUE(std::isnan(detector.getDistance(cv::Point3f(0, 0, 0))));
  std::vector<int> indices{7};
  // The list starts with a stale 7 to show that it is emptied. The huge tolerance rules out
  // distance as the reason for finding no point.
  detector.getPtsOnBoard({{0, 0, 0}}, indices, 1e9);
  EXPECT_TRUE(indices.empty());
  EXPECT_THROW(detector.frameCoordinates(1001), Orvo::InternalErrorException);
  // A marker the board knows fails for lack of a pose, while an unknown id gives out_of_range even
  // without a pose. Callers can tell the two apart by type.
  EXPECT_THROW(detector.frameCoordinates(4711), std::out_of_range);
  EXPECT_THROW(detector.getOrigin(), std::out_of_range);
  EXPECT_EQ(detector.getOrientationTestQuality(), -1.0);
}

}  // namespace
