// The board detector: identification of uncoded markers, pose and its checks, quality figures
// and plane on markers placed at exact projections; then the pipeline on rendered boards.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "BoardTestSupport.h"
#include "sim/BoardScene.h"

namespace {

using namespace board_test;
using Orvo::BoardDetector;

// A 5 x 6 grid (pitch 30 mm) seen by a 1000 x 1000 camera from 600 mm, tilted by 25 degrees.
// Every marker is coded unless the case makes some plain.
struct ExactScene {
  mirvane_sim::Camera camera;
  mirvane_sim::Pose pose = mirvane_sim::lookAtBoard(600.0, 25.0, 30.0, 10.0);
  std::map<int, cv::Point3f> coded, uncoded;

  ExactScene(int plainEvery = 0) {
    int k = 0;
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 6; ++c, ++k) {
        const cv::Point3f p(static_cast<float>((c - 2.5) * 30.0), static_cast<float>((r - 2) * 30.0), 0.f);
        if (plainEvery > 0 && k % plainEvery == 1) {
          uncoded[10001 + static_cast<int>(uncoded.size())] = p;
        } else {
          coded[1001 + k] = p;
        }
      }
    }
  }
  cv::Point2d pixel(const cv::Point3f& p) const { return pixelOf(camera, pose, p); }
  CircularMarker marker(int id, int blobId = 1) const {
    const auto it = coded.find(id);
    return markerAt(pixel(it != coded.end() ? it->second : uncoded.at(id)), blobId);
  }
  BoardDetector detector() const { return BoardDetector(moduleCamera(camera), false, 1, -1, -1, -1, coded, uncoded); }
  // n coded markers identified at their exact positions: the coded corners first, then the
  // others in id order.
  BoardDetector withCoded(size_t n) const {
    std::vector<int> order;
    for (int id : {1001, 1006, 1030, 1025})
      if (coded.count(id)) order.push_back(id);
    for (const auto& entry : coded)
      if (std::find(order.begin(), order.end(), entry.first) == order.end()) order.push_back(entry.first);
    BoardDetector d = detector();
    for (size_t i = 0; i < n && i < order.size(); ++i) d.setDetectedMarkerCoordinate(order[i], marker(order[i]));
    return d;
  }
};

size_t identifiedCount(const BoardDetector& d) {
  std::map<int, CircularMarker> m;
  d.getMarkerCoordinates(m);
  return m.size();
}

TEST(BoardDetector, UncodedMarkersByHomographyWithinOnePixel) {
  const ExactScene scene(3);
  const auto& uncoded = scene.uncoded;
  const int first = uncoded.begin()->first, second = std::next(uncoded.begin())->first;
  struct Case {
    const char* name;
    size_t codedSeen;
    cv::Point2d offset;  // of the blob from the uncoded marker's image
    bool identified;
  };
  const Case cases[] = {
      {"three coded markers: no homography", 3, {0.0, 0.0}, false},
      {"four coded markers, exact", 4, {0.0, 0.0}, true},
      {"0.9 px away", 4, {0.9, 0.0}, true},
      {"1.1 px away", 4, {0.0, -1.1}, false},
  };
  for (const Case& c : cases) {
    BoardDetector d = scene.withCoded(c.codedSeen);
    CircularMarker blob = markerAt(scene.pixel(uncoded.at(first)) + c.offset, 0);
    CircularMarker far = markerAt(scene.pixel(uncoded.at(second)) + cv::Point2d(40, 0), 1);
    d.assignIDsToDetectedMarkers({far, blob});
    std::map<int, CircularMarker> found;
    d.getMarkerCoordinates(found);
    EXPECT_EQ(found.count(first), c.identified ? 1u : 0u) << c.name;
    EXPECT_EQ(found.size(), c.codedSeen + (c.identified ? 1 : 0)) << c.name;
    // The record keeps the blob detector's id; the key is the marker id.
    if (c.identified) {
      EXPECT_EQ(found.at(first).id, 0) << c.name;
    }
  }
  // The list of blobs without id is the default source, and stays as it is.
  BoardDetector d = scene.withCoded(6);
  d.setDetectedMarkersWithoutID({markerAt(scene.pixel(uncoded.at(second)), 1)});
  d.assignIDsToDetectedMarkers();
  EXPECT_EQ(identifiedCount(d), 7u);
  EXPECT_EQ(d.getDetectedMarkersWithoutID().size(), 1u);
}

TEST(BoardDetector, CollinearMarkersGiveNoPoseAndIdentifyNothing) {
  // Five coded markers of one row: no homography, no pose, no exception.
  const ExactScene scene(0);
  BoardDetector d = scene.detector();
  for (int id = 1001; id <= 1005; ++id) d.setDetectedMarkerCoordinate(id, scene.marker(id));
  d.addUncodedMarker(20001, cv::Point3f(0, 15, 0));
  d.assignIDsToDetectedMarkers({markerAt(scene.pixel(cv::Point3f(0, 15, 0)))});
  EXPECT_EQ(identifiedCount(d), 5u);
  bool posed = true;
  EXPECT_NO_THROW(posed = d.calcOrientation(true));
  EXPECT_FALSE(posed);
  // Four or five markers with all but one on a line fix no plane either.
  for (const std::vector<int>& ids :
       {std::vector<int>{1001, 1002, 1003, 1010}, std::vector<int>{1001, 1002, 1003, 1004, 1010}}) {
    BoardDetector almost = scene.detector();
    for (int id : ids) almost.setDetectedMarkerCoordinate(id, scene.marker(id));
    EXPECT_FALSE(almost.calcOrientation(false)) << ids.size();
    almost.setDetectedMarkerCoordinate(1025, scene.marker(1025));
    EXPECT_TRUE(almost.calcOrientation(false)) << ids.size();
  }
  // Three collinear markers predict no fourth.
  BoardDetector three = scene.detector();
  for (int id = 1001; id <= 1003; ++id) three.setDetectedMarkerCoordinate(id, scene.marker(id));
  three.addUncodedMarker(20001, cv::Point3f(-45, -60, 0));
  three.setDetectedMarkersWithoutID({markerAt(scene.pixel(cv::Point3f(-45, -60, 0)))});
  EXPECT_FALSE(three.calcOrientation(false));
}

TEST(BoardDetector, PoseNeedsFourUsableMarkersOrThreeAndAPredictedOne) {
  const ExactScene scene(0);
  // A pose first, so that "untouched" means something.
  BoardDetector d = scene.withCoded(4);
  ASSERT_TRUE(d.calcOrientation(false));
  cv::Mat r0, t0;
  d.getOrientation(r0, t0);
  d.reset();
  for (int id : {1001, 1002, 1007}) d.setDetectedMarkerCoordinate(id, scene.marker(id));
  EXPECT_FALSE(d.calcOrientation(false));
  cv::Mat r1, t1;
  EXPECT_FALSE(d.getOrientation(r1, t1));
  EXPECT_EQ(cv::norm(r0, r1), 0.0);
  EXPECT_EQ(cv::norm(t0, t1), 0.0);

  // Markers of negative quality do not count.
  BoardDetector q = scene.withCoded(4);
  CircularMarker weak = scene.marker(1025);
  weak.quality = -1.0;
  q.setDetectedMarkerCoordinate(1025, weak);
  EXPECT_FALSE(q.calcOrientation(false));
  q.setDetectedMarkerCoordinate(1015, scene.marker(1015));
  EXPECT_TRUE(q.calcOrientation(true));
  EXPECT_EQ(identifiedCount(q), 5u);

  // Three coded markers and an uncoded one near its affine prediction (3 px).
  ExactScene withPlain(0);
  withPlain.uncoded[10001] = cv::Point3f(-65.f, -50.f, 0.f);  // between markers 1001, 1002 and 1007
  BoardDetector three = withPlain.detector();
  for (int id : {1001, 1002, 1007}) three.setDetectedMarkerCoordinate(id, withPlain.marker(id));
  three.setDetectedMarkersWithoutID({markerAt(withPlain.pixel(withPlain.uncoded.at(10001)) + cv::Point2d(0.2, 0))});
  EXPECT_TRUE(three.calcOrientation(false));
  EXPECT_EQ(identifiedCount(three), 4u);
  // ... but not when the blob is 3 px or more from the prediction.
  BoardDetector missed = withPlain.detector();
  for (int id : {1001, 1002, 1007}) missed.setDetectedMarkerCoordinate(id, withPlain.marker(id));
  missed.setDetectedMarkersWithoutID({markerAt(withPlain.pixel(withPlain.uncoded.at(10001)) + cv::Point2d(3.5, 0))});
  EXPECT_FALSE(missed.calcOrientation(false));
}

TEST(BoardDetector, OutlierRemovalNeedsFiveMarkersAndAFiftyFoldGain) {
  const ExactScene scene(0);
  struct Case {
    const char* name;
    size_t markers;
    double shiftPx;  // of marker 1006
    double noisePx;  // on every marker
    bool removed;
  };
  const Case cases[] = {
      {"four markers: never", 4, 20.0, 0.0, false},
      {"five markers, 10 px off, exact others", 5, 10.0, 0.0, true},
      {"thirty markers, 30 px off, 0.01 px noise", 30, 30.0, 0.01, true},
      // The gain must be fifty-fold: a 3 px outlier among 0.05 px noise stays.
      {"thirty markers, 3 px off, 0.05 px noise", 30, 3.0, 0.05, false},
      {"thirty markers, noise only", 30, 0.0, 0.2, false},
  };
  for (const Case& c : cases) {
    BoardDetector d = scene.withCoded(c.markers);
    cv::RNG rng(7);
    std::map<int, CircularMarker> seen;
    d.getMarkerCoordinates(seen);
    for (auto& [id, m] : seen) {
      m.ellipse.center +=
          cv::Point2f(static_cast<float>(rng.gaussian(c.noisePx)), static_cast<float>(rng.gaussian(c.noisePx)));
      if (id == 1006) m.ellipse.center.x += static_cast<float>(c.shiftPx);
      d.setDetectedMarkerCoordinate(id, m);
    }
    ASSERT_TRUE(d.calcOrientation(true)) << c.name;
    std::map<int, CircularMarker> left;
    d.getMarkerCoordinates(left);
    EXPECT_EQ(left.count(1006) == 0, c.removed) << c.name;
    EXPECT_EQ(left.size(), c.markers - (c.removed ? 1 : 0)) << c.name;
  }
}

TEST(BoardDetector, QualityFiguresAndPlane) {
  const ExactScene scene(4);
  BoardDetector d = scene.detector();
  EXPECT_EQ(d.getRMS(), -1.0);
  // Ten coded and four plain markers: 14 are too few for the consistency figure.
  int n = 0;
  for (const auto& [id, p] : scene.coded)
    if (n++ < 10) d.setDetectedMarkerCoordinate(id, scene.marker(id));
  n = 0;
  for (const auto& [id, p] : scene.uncoded)
    if (n++ < 4) d.setDetectedMarkerCoordinate(id, scene.marker(id, 0));
  ASSERT_EQ(identifiedCount(d), 14u);
  ASSERT_TRUE(d.calcOrientation(false));
  EXPECT_LT(d.getRMS(), 1e-3);
  EXPECT_EQ(d.getOrientationTestQuality(), -1.0);
  // With plain markers among at least 15, both halves get a pose: the figure is the distance
  // between the two poses' images of the left half's mean point, 0 for exact markers.
  for (const auto& [id, p] : scene.coded) d.setDetectedMarkerCoordinate(id, scene.marker(id));
  ASSERT_TRUE(d.calcOrientation(false));
  double quality = -1.0;
  EXPECT_NO_THROW(quality = d.getOrientationTestQuality());
  EXPECT_GE(quality, 0.0);
  EXPECT_LT(quality, 1e-3);

  // Plane: the board plane z = 0 in camera coordinates, normal towards the camera.
  Tesk_1_1::Vec3d<double> point, normal;
  const double offset = d.detectColorPlane(point, normal);
  const cv::Vec3d n0 = scene.pose.rotation * cv::Vec3d(0, 0, 1);
  const cv::Vec3d facing = n0[2] > 0 ? -n0 : n0;
  EXPECT_NEAR(normal.x, facing[0], 1e-6);
  EXPECT_NEAR(normal.y, facing[1], 1e-6);
  EXPECT_NEAR(normal.z, facing[2], 1e-6);
  EXPECT_NEAR(offset, std::abs(n0.dot(scene.pose.translation)), 1e-3);
  // Every marker lies on it; tolerance 0 finds nothing.
  std::vector<cv::Point3f> points;
  for (const auto& entry : d.getAllMarkerCoordinates()) {
    const Tesk_1_1::Vec3d<double> q = d.frameCoordinates(entry.first);
    points.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z));
  }
  points.emplace_back(point.x + 5 * normal.x, point.y + 5 * normal.y, point.z + 5 * normal.z);
  std::vector<int> on;
  d.getPtsOnBoard(points, on, 0.01);
  EXPECT_EQ(on.size(), points.size() - 1);
  d.getPtsOnBoard(points, on, 0.0);
  EXPECT_TRUE(on.empty());
  EXPECT_NEAR(d.getDistance(points.back()), 5.0, 1e-3);
}

TEST(BoardDetector, FrameCoordinatesOfCodedAndPlainMarkers) {
  const ExactScene scene(3);
  BoardDetector d = scene.withCoded(8);
  ASSERT_TRUE(d.calcOrientation(false));
  for (const auto& [id, p] : d.getAllMarkerCoordinates()) {
    const Tesk_1_1::Vec3d<double> q = d.frameCoordinates(id);
    const cv::Point3d truth = scene.pose.apply(cv::Point3d(p.x, p.y, p.z));
    EXPECT_NEAR(q.x, truth.x, 1e-3) << id;
    EXPECT_NEAR(q.y, truth.y, 1e-3) << id;
    EXPECT_NEAR(q.z, truth.z, 1e-3) << id;
  }
  EXPECT_THROW(d.frameCoordinates(999), std::out_of_range);
}

TEST(BoardDetector, AccessorsAndCopies) {
  const ExactScene scene(3);
  BoardDetector d = scene.withCoded(5);
  std::map<int, CircularMarker> out{{1, CircularMarker()}};
  EXPECT_EQ(d.getMarkerCoordinates(out), 0);
  EXPECT_EQ(out.size(), 5u);
  std::vector<cv::Point3f> positions{{1, 2, 3}};
  EXPECT_EQ(d.getMarkerPositions3d(positions), static_cast<int>(scene.coded.size()));
  EXPECT_EQ(positions.front(), scene.coded.begin()->second);
  Tesk_1_1::Vec3d<double> p;
  EXPECT_FALSE(d.getCodedMarker(10001, p));
  EXPECT_TRUE(d.getMarker(10001, p));
  EXPECT_EQ(p.x, scene.uncoded.at(10001).x);

  d.setDetectedMarkersWithoutID({markerAt({1, 1}), markerAt({2, 2})});
  const BoardDetector copy(d);
  EXPECT_TRUE(copy.getDetectedMarkersWithoutID().empty());
  EXPECT_EQ(identifiedCount(copy), 5u);
  BoardDetector target = scene.detector();
  target.setDetectedMarkersWithoutID({markerAt({3, 3})});
  target = d;
  EXPECT_EQ(target.getDetectedMarkersWithoutID().size(), 1u);  // keeps its own
  EXPECT_EQ(identifiedCount(target), 5u);

  // Drawing marks each identified marker.
  cv::Mat canvas = cv::Mat::zeros(1000, 1000, CV_8UC3);
  d.drawDetectionResult(canvas);
  const cv::Point2d c = scene.pixel(scene.coded.begin()->second);
  EXPECT_GT(cv::countNonZero(canvas(cv::Rect(cvRound(c.x) - 8, cvRound(c.y) - 8, 16, 16)).reshape(1)), 10);
}

// A rendered mixed board (5 x 7, dot radius 10 px, a quarter coded with the corners) tilted by
// 30 degrees, blur 1, noise 2.
struct RenderedScene {
  mirvane_sim::Camera camera;
  mirvane_sim::Board board;
  mirvane_sim::Pose pose;
  mirvane_sim::Rendered rendered;
  std::vector<int> ids;  // per board marker

  explicit RenderedScene(mirvane_sim::Board b, double tiltDeg = 30.0)
      : board(std::move(b)), pose(mirvane_sim::lookAtBoard(100.0, tiltDeg, 20.0, 5.0)) {
    camera.width = 1000;
    camera.height = 800;
    camera.cx = 499.3;
    camera.cy = 399.6;
    mirvane_sim::RenderOptions options;
    options.blurSigma = 1.0;
    options.noiseSigma = 2.0;
    rendered = mirvane_sim::render(camera, pose, board, options);
    std::map<int, cv::Point3f> coded, uncoded;
    ids = boardMaps(board, coded, uncoded);
  }
  static RenderedScene mixed() { return RenderedScene(mirvane_sim::mixedBoard(5, 7, 1.0, 12.0, 11)); }
  const mirvane_sim::MarkerTruth& truthOf(int id) const {
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == id) return rendered.truth[i];
    throw std::out_of_range("no such marker");
  }
};

TEST(BoardDetectorPipeline, FindsEveryMarkerWithItsIdAndThePose) {
  const RenderedScene scene = RenderedScene::mixed();
  BoardDetector d = boardDetector(moduleCamera(scene.camera), scene.board);
  d.setPlaneContour({{-50, -40, 0}, {50, 40, 0}});
  ASSERT_EQ(d.detect(scene.rendered.image, false, true, false), static_cast<int>(scene.board.markers.size()));
  std::map<int, CircularMarker> found;
  d.getMarkerCoordinates(found);
  double rawSq = 0.0, correctedSq = 0.0;
  for (const auto& [id, m] : found) {
    const cv::Point2d truth = scene.truthOf(id).centre;
    const double raw = cv::norm(cv::Point2d(m.ellipse.center) - truth);
    const double corrected = cv::norm(cv::Point2d(m.correctedCenter()) - truth);
    EXPECT_LT(raw, 0.5) << id;
    rawSq += raw * raw;
    correctedSq += corrected * corrected;
    EXPECT_NE(m.correction, cv::Vec2f(0, 0)) << id;
  }
  EXPECT_LT(correctedSq, rawSq);  // the bias correction moves the centres towards the truth
  cv::Mat rvec, tvec;
  ASSERT_TRUE(d.getOrientation(rvec, tvec));
  EXPECT_LT(rotationErrorDeg(rvec, scene.pose.rotation), 0.2);
  EXPECT_LT(translationError(tvec, scene.pose.translation), 0.1);
  EXPECT_GT(d.getRMS(), 0.0);
  EXPECT_LT(d.getRMS(), 0.1);
  EXPECT_EQ(d.getDetectedMarkersWithoutID().size(), 0u);
  ASSERT_EQ(d.getCurrentContourPts().size(), 2u);
  const cv::Point3d corner = scene.pose.apply(cv::Point3d(-50, -40, 0));
  EXPECT_NEAR(d.getCurrentContourPts()[0].z, corner.z, 0.1);
}

TEST(BoardDetectorPipeline, CameraExtrinsicsDoNotChangeTheResult) {
  const RenderedScene scene = RenderedScene::mixed();
  const cv::Matx33d R = mirvane_sim::lookAtBoard(1, 20, 60, 30).rotation;
  BoardDetector plain = boardDetector(moduleCamera(scene.camera), scene.board);
  BoardDetector moved = boardDetector(moduleCamera(scene.camera, R, cv::Vec3d(100, -200, 300)), scene.board);
  ASSERT_GT(plain.detect(scene.rendered.image, false, true, false), 0);
  ASSERT_EQ(moved.detect(scene.rendered.image, false, true, false),
            plain.detect(scene.rendered.image, false, true, false));
  std::map<int, CircularMarker> a, b;
  plain.getMarkerCoordinates(a);
  moved.getMarkerCoordinates(b);
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [id, m] : a) {
    ASSERT_TRUE(b.count(id)) << id;
    EXPECT_EQ(m.ellipse.center, b.at(id).ellipse.center) << id;
    EXPECT_NEAR(m.correction[0], b.at(id).correction[0], 1e-5) << id;
    EXPECT_NEAR(m.correction[1], b.at(id).correction[1], 1e-5) << id;
  }
  cv::Mat r1, t1, r2, t2;
  plain.getOrientation(r1, t1);
  moved.getOrientation(r2, t2);
  EXPECT_LT(cv::norm(r1, r2), 1e-7);
  EXPECT_LT(cv::norm(t1, t2), 1e-5);
  EXPECT_NEAR(plain.getRMS(), moved.getRMS(), 1e-6);
}

TEST(BoardDetectorPipeline, ThreeCodedMarkersAndPlainOnesGiveAPose) {
  mirvane_sim::Board board = mirvane_sim::gridBoard(5, 7, 1.0, 12.0, false);
  const int codedAt[] = {9, 10, 16};  // three neighbours; the plain marker completing them is predicted
  int code = 100;
  for (int i : codedAt) board.markers[i].code = code += 77;
  const RenderedScene scene(board, 8.0);  // mild perspective: affine predictions of neighbours hold
  BoardDetector d = boardDetector(moduleCamera(scene.camera), scene.board);
  const int n = d.detect(scene.rendered.image, false, false, false);
  EXPECT_GE(n, 4);
  cv::Mat rvec, tvec;
  ASSERT_TRUE(d.getOrientation(rvec, tvec));
  EXPECT_LT(rotationErrorDeg(rvec, scene.pose.rotation), 1.0);
  std::map<int, CircularMarker> found;
  d.getMarkerCoordinates(found);
  for (const auto& [id, m] : found) EXPECT_LT(cv::norm(cv::Point2d(m.ellipse.center) - scene.truthOf(id).centre), 0.5);
}

TEST(BoardDetectorPipeline, MarkersOnlyModeCollectsCandidatesForTheCaller) {
  const RenderedScene scene = RenderedScene::mixed();
  size_t coded = 0;
  for (const auto& m : scene.board.markers) coded += m.code > 0;
  const size_t plainCount = scene.board.markers.size() - coded;
  BoardDetector d = boardDetector(moduleCamera(scene.camera), scene.board, true);
  EXPECT_EQ(d.detect(scene.rendered.image, false, true, false), static_cast<int>(coded));
  cv::Mat rvec, tvec;
  EXPECT_FALSE(d.getOrientation(rvec, tvec));
  EXPECT_TRUE(rvec.empty());
  // Every blob without a code stays a candidate: the plain dots and a few code cells.
  const size_t candidates = d.getDetectedMarkersWithoutID().size();
  EXPECT_GE(candidates, plainCount);
  d.detect(scene.rendered.image, false, true, false);
  EXPECT_EQ(d.getDetectedMarkersWithoutID().size(), 2 * candidates);
  EXPECT_TRUE(BoardDetector(d).getDetectedMarkersWithoutID().empty());
  d.clearDetectedMarkersWithoutID();
  EXPECT_TRUE(d.getDetectedMarkersWithoutID().empty());

  // A code the board does not define is counted, not stored; without plain markers on the board
  // blobs without a code are dropped.
  std::map<int, cv::Point3f> codedMap, uncodedMap;
  boardMaps(scene.board, codedMap, uncodedMap);
  const int dropped = codedMap.begin()->first;
  codedMap.erase(dropped);
  BoardDetector codedOnly(moduleCamera(scene.camera), true, 1, -1, -1, -1, codedMap, {});
  EXPECT_EQ(codedOnly.detect(scene.rendered.image, false, false, false), static_cast<int>(coded) - 1);
  EXPECT_EQ(codedOnly.numUnkownMarker(), 1);
  EXPECT_TRUE(codedOnly.getDetectedMarkersWithoutID().empty());
}

TEST(BoardDetectorPipeline, RefinementFindsACodedMarkerTheBlobSearchMissed) {
  RenderedScene scene = RenderedScene::mixed();
  // One coded marker printed light grey (130 on 200): a sweep of thresholds up to 110 never
  // sees it, while the predicted ellipse, refined on gradients, still reads its code.
  size_t light = 1;
  while (scene.board.markers[light].code < 0) ++light;
  mirvane_sim::RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = 2.0;
  options.dark = 130.0;
  const mirvane_sim::Rendered lighter = mirvane_sim::render(scene.camera, scene.pose, scene.board, options);
  const mirvane_sim::MarkerTruth& t = scene.rendered.truth[light];
  cv::Mat patch = cv::Mat::zeros(scene.rendered.image.size(), CV_8U);
  cv::circle(patch, t.centre, cvRound(2.6 * t.dotEllipse.size.width), cv::Scalar(255), cv::FILLED);
  lighter.image.copyTo(scene.rendered.image, patch);
  const int id = scene.ids[light];
  const int minT = 30, maxT = 110, step = 10;
  BoardDetector d = boardDetector(moduleCamera(scene.camera), scene.board);
  ASSERT_GT(d.detect(scene.rendered.image, false, false, false, &minT, &maxT, &step), 0);
  std::map<int, CircularMarker> found;
  d.getMarkerCoordinates(found);
  ASSERT_EQ(found.count(id), 0u) << "the light marker was found by the blob search";
  ASSERT_GT(d.detect(scene.rendered.image, false, true, false, &minT, &maxT, &step), 0);
  d.getMarkerCoordinates(found);
  ASSERT_EQ(found.count(id), 1u);
  EXPECT_LT(cv::norm(cv::Point2d(found.at(id).ellipse.center) - t.centre), 0.5);
  EXPECT_EQ(found.at(id).codeRadiusFactor, 1.0);
  EXPECT_NE(found.at(id).correction, cv::Vec2f(0, 0));
}

}  // namespace
