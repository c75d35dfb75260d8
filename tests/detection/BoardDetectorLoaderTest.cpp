// Board definition files: ids, offsets, the board id from the file or its name, the coordinate
// system the reader builds, and the detector made from it.
#include <gtest/gtest.h>

#include "BoardTestSupport.h"
#include "sim/BoardFileWriter.h"

namespace {

using namespace board_test;
using Orvo::BoardDetectorLoader;

// Rows of id, x, y, z, matching the 4 x 4 size given to yamlMatrix. Both diagonals have the same
// length, about 111.8, which matters for the automatic choice of axes.
const std::vector<double> kRectangle = {1001, 0, 0, 0, 1002, 100, 0, 0, 1003, 0, 50, 0, 1004, 100, 50, 0};
const std::vector<double> kOutline = {-10, -10, 0, 110, -10, 0, 110, 60, 0, -10, 60, 0};

// The extra text goes between two top-level nodes, so it must be empty or consist of complete
// nodes ending in a newline. The plain markers sit on edge midpoints and become 10001 to 10003
// with the default offset.
std::string rectangleFile(const std::string& extra = "") {
  return yamlHeader() + yamlMatrix("projectorPlanePts", 4, 4, "d", kRectangle) +
         yamlMatrix("additionalMarkerCoordinates", 3, 3, "d", {50, 0, 0, 50, 50, 0, 0, 25, 0}) + extra +
         yamlMatrix("projectorPlaneContour", 4, 3, "d", kOutline);
}

// Keeps the return code next to the reader, so a test can check both the outcome and the state
// left behind.
struct Loaded {
  int result;
  BoardDetectorLoader loader;
};

// The name is part of the input, since the board id can come from it. Nothing is asserted here;
// callers check the result themselves. The offset becomes the id of the first plain marker.
Loaded load(const std::string& name, const std::string& text, bool useDefinition = true, int offset = 10001) {
  const auto dir = scratchDir("loader");
  writeText(dir / name, text);
  Loaded out{0, BoardDetectorLoader(useDefinition)};
  out.result = out.loader.readFile(localFile(dir / name), offset);
  return out;
}

// The tolerance absorbs float rounding from the change of frame.
void expectPoint(const cv::Point3f& p, double x, double y, double z, const std::string& what) {
  EXPECT_NEAR(p.x, x, 1e-4) << what;
  EXPECT_NEAR(p.y, y, 1e-4) << what;
  EXPECT_NEAR(p.z, z, 1e-4) << what;
}

// An integer boardID node wins over the name. Otherwise the eight characters before ".yml" are
// read as a number: "board_00000012.yml" gives 12, and "  +00042" gives 42, blanks and sign
// included. Letters or a zero give -1.
TEST(BoardDetectorLoader, BoardIdFromTheFileOrItsName) {
  struct Case {
    const char* name;
    std::string boardIdNode;
    int expected;
  };
  const Case cases[] = {
      {"board_00000012.yml", "boardID: 7\n", 7},
      {"anything.yml", "boardID: 7\n", 7},
      {"board_00000012.yml", "", 12},
      {"board_0000abcd.yml", "", -1},
      {"board_00000000.yml", "", -1},
      {"board_  +00042.yml", "", 42},
      {"board_00000012.yml", "boardID: 7.5\n", 12},  // not an integer: the name counts
      {"00000012.yml", "", 12},                      // exactly twelve characters
      {"0000012.yml", "", -1},                       // eleven: too short, kept
      {"x.yml", "", -1},
  };
  for (const Case& c : cases) {
    const Loaded l = load(c.name, rectangleFile(c.boardIdNode));
    EXPECT_EQ(l.result, 0) << c.name;
    EXPECT_EQ(l.loader.boardID(), c.expected) << c.name << " / " << c.boardIdNode;
  }
}

// "b.yml" has five characters, fewer than the twelve needed, and its text has no boardID node. The
// second read thus finds no id and leaves the 5 in place.
TEST(BoardDetectorLoader, ShortNameKeepsTheBoardIdOfAnEarlierFile) {
  const auto dir = scratchDir("short");
  writeText(dir / "first.yml", rectangleFile("boardID: 5\n"));
  writeText(dir / "b.yml", rectangleFile());
  BoardDetectorLoader loader;
  ASSERT_EQ(loader.readFile(localFile(dir / "first.yml"), 10001), 0);
  ASSERT_EQ(loader.readFile(localFile(dir / "b.yml"), 10001), 0);
  EXPECT_EQ(loader.boardID(), 5);
}

TEST(BoardDetectorLoader, IdsOffsetsAndRepeatedRows) {
  const std::string text =
      yamlHeader() + yamlMatrix("projectorPlanePts", 5, 4, "d", {1001, 0, 0,    0,   1002, 100, 0,    0,   12.9, 0,
                                                                 50,   0, 1004, 100, 50,   0,   1002, 100, 0,    1}) +
      yamlMatrix("additionalMarkerCoordinates", 3, 3, "d", {1, 2, 3, 4, 5, 6, 7, 8, 9}) +
      yamlMatrix("projectorPlaneContour", 4, 3, "d", kOutline);
  // With false the coordinates stay as written, so the z of 1 in the repeated row can be checked
  // directly.
  const Loaded l = load("ids.yml", text, false, 10001);
  ASSERT_EQ(l.result, 0);
  const auto& coded = l.loader.codedMarkerCoordinates();
  // Five rows, but 1002 occurs twice, which leaves the ids 12, 1001, 1002 and 1004.
  EXPECT_EQ(coded.size(), 4u);
  EXPECT_TRUE(coded.count(12));  // 12.9 truncated
  expectPoint(coded.at(1002), 100, 0, 1, "the later row of id 1002 wins");
  const auto& uncoded = l.loader.uncodedMarkerCoordinates();
  ASSERT_EQ(uncoded.size(), 3u);
  EXPECT_EQ(uncoded.begin()->first, 10001);
  // Ids follow row order from the offset: the third row gets 10001 + 2 = 10003.
  EXPECT_EQ(uncoded.rbegin()->first, 10003);
  // Without the coordinate-system definition: no ids, the file's coordinates.
  EXPECT_EQ(l.loader.originID(), -1);
  EXPECT_EQ(l.loader.xID(), -1);
  EXPECT_EQ(l.loader.yID(), -1);
  expectPoint(uncoded.at(10002), 4, 5, 6, "file coordinates");
}

// The matrices' element type differs from the doubles used elsewhere. The integer blocks hold
// whole numbers and 0.5 and 0.25 are exact in binary, so no value changes through its type.
TEST(BoardDetectorLoader, IntegerAndFloatMatricesReadByValue) {
  const std::string text = yamlHeader() + yamlMatrix("projectorPlanePts", 4, 4, "i", kRectangle) +
                           yamlMatrix("additionalMarkerCoordinates", 1, 3, "f", {0.5, 0.25, 0}) +
                           yamlMatrix("projectorPlaneContour", 4, 3, "i", kOutline);
  const Loaded l = load("int.yml", text, false);
  ASSERT_EQ(l.result, 0);
  expectPoint(l.loader.codedMarkerCoordinates().at(1004), 100, 50, 0, "int");
  expectPoint(l.loader.uncodedMarkerCoordinates().at(10001), 0.5, 0.25, 0, "float");
  ASSERT_EQ(l.loader.planeContour().size(), 4u);
  EXPECT_EQ(l.loader.planeContour()[2], cv::Vec3f(110, 60, 0));
}

TEST(BoardDetectorLoader, CoordinateSystemFromTheFileOrChosenAutomatically) {
  struct Case {
    const char* name;
    // Complete text of the definition node; when it is a usable 3 x 1 matrix its values are the
    // ids of origin, X and Y, in that order.
    std::string definition;
    int origin, x, y;
  };
  // The rectangle's farthest pairs are (1001, 1004) and (1002, 1003): origin 1001, X 1002 (the
  // farther from the origin), Y 1003; the coordinates stay as they are.
  const Case cases[] = {
      {"automatic", "", 1001, 1002, 1003},
      {"from the file", yamlMatrix("coordinateSystemDefinition", 3, 1, "i", {1004, 1003, 1002}), 1004, 1003, 1002},
      {"unknown id", yamlMatrix("coordinateSystemDefinition", 3, 1, "i", {1001, 1002, 1099}), 1001, 1002, 1003},
      {"a plain marker's id", yamlMatrix("coordinateSystemDefinition", 3, 1, "i", {1001, 1002, 10001}), 1001, 1002,
       1003},
      {"collinear", yamlMatrix("coordinateSystemDefinition", 3, 1, "i", {1001, 1001, 1002}), 1001, 1002, 1003},
      {"two rows", yamlMatrix("coordinateSystemDefinition", 2, 1, "i", {1004, 1003}), 1001, 1002, 1003},
      {"a scalar", "coordinateSystemDefinition: 3\n", 1001, 1002, 1003},
  };
  for (const Case& c : cases) {
    const Loaded l = load("frame.yml", rectangleFile(c.definition));
    // An unusable definition is not an error: the read succeeds and the automatic choice takes
    // over.
    ASSERT_EQ(l.result, 0) << c.name;
    EXPECT_EQ(l.loader.originID(), c.origin) << c.name;
    EXPECT_EQ(l.loader.xID(), c.x) << c.name;
    EXPECT_EQ(l.loader.yID(), c.y) << c.name;
    const auto& coded = l.loader.codedMarkerCoordinates();
    expectPoint(coded.at(c.origin), 0, 0, 0, c.name);
    EXPECT_GT(coded.at(c.x).x, 0.f) << c.name;
    EXPECT_NEAR(coded.at(c.x).y, 0.f, 1e-4) << c.name;
    // The Y marker fixes only the side on which y is positive; it need not lie on the y axis. X,
    // by contrast, must have y = 0.
    EXPECT_GE(coded.at(c.y).y, 0.f) << c.name;
    for (const auto& [id, p] : coded) EXPECT_NEAR(p.z, 0.f, 1e-4) << c.name << " " << id;
    // The outline stays as written.
    ASSERT_EQ(l.loader.planeContour().size(), 4u) << c.name;
    // Markers are moved into the new frame but the outline is not, so its first corner is the same
    // even with 1004 as origin.
    EXPECT_EQ(l.loader.planeContour()[0], cv::Vec3f(-10, -10, 0)) << c.name;
  }
  // The file's frame turned: 1004 at the origin, 1003 along x.
  const Loaded turned =
      load("turned.yml", rectangleFile(yamlMatrix("coordinateSystemDefinition", 3, 1, "i", {1004, 1003, 1002})));
  // From 1004 at (100, 50), x points to 1003 and y to 1002, a half turn. Marker 1001 at (0, 0)
  // becomes (100, 50), and the plain marker at (50, 0) becomes (50, 50).
  expectPoint(turned.loader.codedMarkerCoordinates().at(1001), 100, 50, 0, "1001 in the turned frame");
  expectPoint(turned.loader.uncodedMarkerCoordinates().at(10001), 50, 50, 0, "plain marker in the turned frame");
}

// The distances are 100 for 1001-1002, about 90.6 for 1001-1003 and about 14.1 for 1002-1003, so
// the two longest pairs share marker 1001.
TEST(BoardDetectorLoader, AutomaticChoiceNeverPicksTheOriginTwice) {
  // A triangle with a far vertex: the second farthest pair holds the origin, which would make X
  // or Y the origin itself.
  const std::string text =
      yamlHeader() + yamlMatrix("projectorPlanePts", 3, 4, "d", {1001, 0, 0, 0, 1002, 100, 0, 0, 1003, 90, 10, 0}) +
      yamlMatrix("projectorPlaneContour", 1, 3, "d", {0, 0, 0});
  const Loaded l = load("triangle.yml", text);
  ASSERT_EQ(l.result, 0);
  EXPECT_EQ(l.loader.originID(), 1001);
  EXPECT_EQ(l.loader.xID(), 1002);
  EXPECT_EQ(l.loader.yID(), 1003);
  for (const auto& [id, p] : l.loader.codedMarkerCoordinates()) {
    // An axis from the origin to itself has length zero, and dividing by that length would give
    // values that are not finite.
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << id;
  }
  expectPoint(l.loader.codedMarkerCoordinates().at(1003), 90, 10, 0, "1003");
}

// Markers accumulate: 4 + 1 coded ones make 5. The second file has no plain block, which is
// allowed, so the 3 plain markers of the first remain.
TEST(BoardDetectorLoader, ReadingASecondFileAddsToTheMaps) {
  const auto dir = scratchDir("second");
  writeText(dir / "a.yml", rectangleFile());
  writeText(dir / "b.yml", yamlHeader() + yamlMatrix("projectorPlanePts", 1, 4, "d", {1010, 5, 5, 0}) +
                               yamlMatrix("projectorPlaneContour", 1, 3, "d", {1, 2, 3}));
  BoardDetectorLoader loader(false);
  ASSERT_EQ(loader.readFile(localFile(dir / "a.yml"), 10001), 0);
  ASSERT_EQ(loader.readFile(localFile(dir / "b.yml"), 20001), 0);
  EXPECT_EQ(loader.codedMarkerCoordinates().size(), 5u);
  EXPECT_EQ(loader.uncodedMarkerCoordinates().size(), 3u);
  ASSERT_EQ(loader.planeContour().size(), 1u);  // the outline is replaced
  EXPECT_EQ(loader.planeContour()[0], cv::Vec3f(1, 2, 3));
}

TEST(BoardDetectorLoader, WrittenBoardReadsBackInTheWritersFrame) {
  // A mixed board written by sim/: the reader's frame and ids are the writer's.
  mirvane_sim::Board board = mirvane_sim::gridBoard(3, 4, 2.0, 12.0, true, 40);
  // Code -1 makes a marker plain. This turns every second one plain from index 0 on; the next line
  // gives the first marker a code again.
  for (size_t i = 0; i < board.markers.size(); i += 2) board.markers[i].code = -1;
  board.markers[0].code = 900;
  const auto dir = scratchDir("written");
  mirvane_sim::BoardFileOptions options;
  options.boardId = 3;
  bool ok = false;
  const mirvane_sim::WrittenBoard written = mirvane_sim::writeBoardFile((dir / "b.yml").string(), board, options, &ok);
  ASSERT_TRUE(ok);
  BoardDetectorLoader loader;
  ASSERT_EQ(loader.readFile(localFile(dir / "b.yml"), 10001), 0);
  EXPECT_EQ(loader.boardID(), 3);
  // The writer lists its definition ids as origin, X, Y, and the reader must take them over
  // instead of choosing its own.
  EXPECT_EQ(loader.originID(), written.definitionIds[0]);
  EXPECT_EQ(loader.xID(), written.definitionIds[1]);
  EXPECT_EQ(loader.yID(), written.definitionIds[2]);
  auto all = loader.codedMarkerCoordinates();
  // Inserting into the copied map skips keys already there, so an id used for both a coded and a
  // plain marker would make the size check below fail.
  all.insert(loader.uncodedMarkerCoordinates().begin(), loader.uncodedMarkerCoordinates().end());
  ASSERT_EQ(all.size(), written.coordinates.size());
  for (const auto& [id, p] : written.coordinates) {
    ASSERT_TRUE(all.count(id)) << id;
    expectPoint(all.at(id), p.x, p.y, p.z, std::to_string(id));
  }
  // The detector carries the definition and the outline.
  const Orvo::BoardDetector detector = loader.createDetector(moduleCamera(mirvane_sim::Camera()), false);
  EXPECT_EQ(detector.boardID(), 3);
  EXPECT_EQ(detector.getOrigin().first, written.definitionIds[0]);
  EXPECT_EQ(detector.getPlaneContourPts(), loader.planeContour());
  // Coded and plain markers are counted together here, so losing either kind on the way to the
  // detector would show.
  EXPECT_EQ(detector.getAllMarkerCoordinates().size(), written.coordinates.size());
}

}  // namespace
