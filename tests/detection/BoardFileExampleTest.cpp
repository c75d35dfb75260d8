// The example board file of README.md: read as the tool reads board files, it gives the ids and
// coordinates the README lists, and a rendered print of it is detected with those ids.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "BoardTestSupport.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"

namespace {

using namespace board_test;

// The fenced block after the line "<!-- example board file -->".
std::string readmeExample() {
  std::ifstream in(MIRVANE_README_PATH);
  std::string line, block;
  while (std::getline(in, line) && line != "<!-- example board file -->") {
  }
  if (!std::getline(in, line) || line.rfind("```", 0) != 0) return {};
  while (std::getline(in, line) && line.rfind("```", 0) != 0) block += line + "\n";
  return block;
}

// What the README says the example gives: coded markers at their codes + 1000, plain markers
// 10001 + row, in the file's own coordinates (millimetres).
const std::map<int, cv::Point3f> kCoded = {{1678, {0, 0, 0}},   {1123, {90, 0, 0}},  {1456, {0, 60, 0}},
                                           {1789, {90, 60, 0}}, {1234, {30, 30, 0}}, {1345, {60, 30, 0}}};
const std::map<int, cv::Point3f> kPlain = {{10001, {30, 0, 0}},  {10002, {60, 0, 0}},  {10003, {0, 30, 0}},
                                           {10004, {90, 30, 0}}, {10005, {30, 60, 0}}, {10006, {60, 60, 0}}};

void expectMarkers(const std::map<int, cv::Point3f>& found, const std::map<int, cv::Point3f>& expected, bool mirrored,
                   const std::string& what) {
  ASSERT_EQ(found.size(), expected.size()) << what;
  for (const auto& [id, p] : expected) {
    ASSERT_TRUE(found.count(id)) << what << " " << id;
    const cv::Point3f want = mirrored ? cv::Point3f(90 - p.x, p.y, -p.z) : p;
    EXPECT_LT(cv::norm(found.at(id) - want), 1e-4) << what << " " << id;
  }
}

TEST(BoardFileExample, ReadsAsTheReadmeSays) {
  const std::string example = readmeExample();
  ASSERT_FALSE(example.empty()) << "no example board file in " << MIRVANE_README_PATH;
  // Without its definition, or with the definition as one row, the frame is chosen automatically
  // and mirrors the board (O = 1123, X = 1678, Y = 1789).
  std::string withoutDefinition = example, oneRow = example;
  const size_t from = example.find("coordinateSystemDefinition:"), to = example.find("projectorPlaneContour:");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
  withoutDefinition.erase(from, to - from);
  const std::string column = "   rows: 3\n   cols: 1\n   dt: i\n   data: [ 1678, 1123, 1456 ]";
  const size_t at = oneRow.find(column);
  ASSERT_NE(at, std::string::npos);
  oneRow.replace(at, column.size(), "   rows: 1\n   cols: 3\n   dt: i\n   data: [ 1678, 1123, 1456 ]");

  struct Case {
    const char* what;
    std::string text;
    bool mirrored;
    int origin, x, y;
  };
  const Case cases[] = {{"as written", example, false, 1678, 1123, 1456},
                        {"no definition", withoutDefinition, true, 1123, 1678, 1789},
                        {"definition 1 x 3", oneRow, true, 1123, 1678, 1789}};
  for (const Case& c : cases) {
    const auto dir = scratchDir("example");
    writeText(dir / "example.yml", c.text);
    Orvo::BoardDetectorLoader loader(true);
    ASSERT_EQ(loader.readFile(localFile(dir / "example.yml"), 10001), 0) << c.what;
    EXPECT_EQ(loader.boardID(), 7) << c.what;
    EXPECT_EQ(loader.originID(), c.origin) << c.what;
    EXPECT_EQ(loader.xID(), c.x) << c.what;
    EXPECT_EQ(loader.yID(), c.y) << c.what;
    expectMarkers(loader.codedMarkerCoordinates(), kCoded, c.mirrored, c.what);
    expectMarkers(loader.uncodedMarkerCoordinates(), kPlain, c.mirrored, c.what);
    EXPECT_EQ(loader.planeContour().size(), 4u) << c.what;
  }
}

// The board printed as the README describes it (dot radius 2.5 mm), seen from 350 mm at 25
// degrees: every marker is found under its README id, and the pose is the board's.
TEST(BoardFileExample, RenderedPrintIsDetectedWithTheReadmeIds) {
  const std::string example = readmeExample();
  ASSERT_FALSE(example.empty());
  const auto dir = scratchDir("example-render");
  writeText(dir / "example.yml", example);

  mirvane_sim::Board board;
  double turn = 10.0;
  for (const auto* markers : {&kCoded, &kPlain}) {
    for (const auto& [id, p] : *markers) {
      mirvane_sim::Marker m;
      m.centre = cv::Point2d(p.x, p.y);
      m.dotRadius = 2.5;
      m.code = id < 10000 ? id - 1000 : -1;
      m.codeAngleDeg = turn += 47.0;
      board.markers.push_back(m);
    }
  }
  const mirvane_sim::Camera camera;
  const mirvane_sim::Pose pose = mirvane_sim::boardAtPixel(camera, {360, 400}, 350, 25, 30, 5);
  mirvane_sim::RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = 2.0;
  const mirvane_sim::Rendered rendered = mirvane_sim::render(camera, pose, board, options);
  for (const auto& t : rendered.truth) ASSERT_TRUE(t.inside) << t.index;

  Orvo::MultiBoardDetection multi(moduleCamera(camera), {{7, localFile(dir / "example.yml")}});
  const auto found = multi.detect(rendered.image, false, false, false);
  ASSERT_EQ(found.count(7), 1u);
  std::set<int> ids, expected;
  for (const auto& [id, m] : found.at(7)) ids.insert(id);
  for (const auto* markers : {&kCoded, &kPlain})
    for (const auto& [id, p] : *markers) expected.insert(id);
  EXPECT_EQ(ids, expected);
  // The file's frame is sim's board frame (x right, y down on the print), so the pose is the
  // rendered one.
  cv::Mat rvec, tvec;
  ASSERT_TRUE(multi.getBoardDetectors().at(7)->getOrientation(rvec, tvec));
  EXPECT_LT(rotationErrorDeg(rvec, pose.rotation), 0.2);
  EXPECT_LT(translationError(tvec, pose.translation), 0.5);
}

}  // namespace
