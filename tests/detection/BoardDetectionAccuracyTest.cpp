// Accuracy of board detection on rendered boards, against sim/'s ground truth and OpenCV's
// pose estimation. Every figure is printed ("[board accuracy] ..."); the larger sweeps and the
// timings live in bench/bench_board_detection.cpp.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>

#include "BoardTestSupport.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"
#include "sim/BoardScene.h"

namespace {

using namespace board_test;

// Each test overrides only the fields it sweeps and leaves the rest at these defaults, so a
// changed default shifts the figures and limits of several tests at once.
struct Conditions {
  double radiusPx = 10.0;  // dot radius at the board centre
  double tiltDeg = 30.0;
  double tiltAxisDeg = 25.0;
  double noise = 2.0;
  double blur = 1.0;
  int rows = 5, cols = 7;
  double pitch = 10.0;  // dot radii
  // Feeds both the image noise and the last argument of mixedBoard, so another seed also changes
  // the board: seed 1 gives 1 + 37 = 38, seed 2 gives 75.
  uint64_t seed = 1;
};

// One mixed board (a quarter coded, corners too) filling an image sized to it, seen by a
// distortion-free camera whose principal point lies off the pixel grid.
struct OneBoard {
  mirvane_sim::Camera camera;
  mirvane_sim::Board board;
  mirvane_sim::Pose pose;
  mirvane_sim::Rendered rendered;
  std::vector<int> ids;
  std::map<int, size_t> index;  // marker id -> board index

  // The steps build on each other: the pose needs fx, the image size needs the pose, and the
  // render needs the final size and principal point.
  explicit OneBoard(const Conditions& c) {
    board = mirvane_sim::mixedBoard(c.rows, c.cols, 1.0, c.pitch, 1 + static_cast<int>(c.seed) * 37);
    // The dot radius is one board unit, so at distance fx / radiusPx it spans fx / (fx / 10) = 10
    // px for the default. That holds at the board centre; on a tilted board nearer dots look
    // larger and farther ones smaller.
    pose = mirvane_sim::lookAtBoard(camera.fx / c.radiusPx, c.tiltDeg, c.tiltAxisDeg, 7.0);
    // The image just holds the board with its bright surrounds.
    double extent = 0.0;
    // Projects the corners of a square reaching 7 units to each side of every marker and keeps the
    // largest offset from the principal point on either axis. cx and cy are left out because they
    // are only set afterwards, from this extent.
    for (const auto& m : board.markers) {
      for (double dx : {-7.0, 7.0}) {
        for (double dy : {-7.0, 7.0}) {
          const cv::Point3d q = pose.apply({m.centre.x + dx, m.centre.y + dy, 0});
          extent = std::max({extent, std::abs(camera.fx * q.x / q.z), std::abs(camera.fy * q.y / q.z)});
        }
      }
    }
    // Rounding up and adding 16 leaves at least 8 px on each side, which also absorbs the subpixel
    // shift of the principal point below. An extent of 203.4 gives 2 * 204 + 16 = 424 px and a
    // centre at (211.63, 212.21).
    camera.width = camera.height = 2 * static_cast<int>(std::ceil(extent)) + 16;
    camera.cx = camera.width / 2.0 - 0.37;
    camera.cy = camera.height / 2.0 + 0.21;
    mirvane_sim::RenderOptions options;
    options.blurSigma = c.blur;
    options.noiseSigma = c.noise;
    options.seed = c.seed;
    rendered = mirvane_sim::render(camera, pose, board, options);
    ids = mirvane_sim::boardFileIds(board);
    // Ids, board markers and rendered truth share one order, so this single index serves both
    // lookups below. An id that is not on the board makes at() throw instead of reading another
    // marker's truth.
    for (size_t i = 0; i < ids.size(); ++i) index[ids[i]] = i;
  }
  const mirvane_sim::MarkerTruth& truth(int id) const { return rendered.truth.at(index.at(id)); }
  bool coded(int id) const { return board.markers.at(index.at(id)).code > 0; }
};

struct Rms {
  double sumSq = 0.0;
  int n = 0;
  void add(double d) { sumSq += d * d, ++n; }
  // An empty set gives 0, which would satisfy any upper limit, so a test that bounds this value
  // has to make sure that samples were added.
  double value() const { return n ? std::sqrt(sumSq / n) : 0.0; }
};

TEST(BoardDetectionAccuracy, PlainDotCentresAfterTheBiasCorrection) {
  // Raw centres estimate the dot ellipse's centre; with the correction they estimate the
  // projected circle centre.
  struct Case {
    double radiusPx, tiltDeg;
  };
  const Case cases[] = {{8, 30}, {8, 55}, {12, 42}, {16, 30}, {16, 55}};
  // Slot 0 holds the noise-free maximum and slot 1 the noisy one; the comparison noise > 0 serves
  // as the index.
  double worst[2] = {0.0, 0.0};
  for (const Case& c : cases) {
    for (double noise : {0.0, 2.0}) {
      Conditions conditions;
      conditions.radiusPx = c.radiusPx;
      conditions.tiltDeg = c.tiltDeg;
      conditions.noise = noise;
      conditions.cols = 5;
      const OneBoard scene(conditions);
      Orvo::BoardDetector d = boardDetector(moduleCamera(scene.camera), scene.board);
      ASSERT_GT(d.detect(scene.rendered.image, false, true, false), 0);
      std::map<int, CircularMarker> found;
      d.getMarkerCoordinates(found);
      Rms raw, corrected;
      int plain = 0;
      for (const auto& [id, m] : found) {
        if (scene.coded(id)) continue;
        ++plain;
        // Raw and corrected centres are measured against the same projected circle centre, so the
        // raw figure still contains the perspective offset of the ellipse centre. It is only
        // printed; the limits apply to the corrected one.
        raw.add(cv::norm(cv::Point2d(m.ellipse.center) - scene.truth(id).centre));
        corrected.add(cv::norm(cv::Point2d(m.correctedCenter()) - scene.truth(id).centre));
      }
      std::printf(
          "[board accuracy] plain dots, radius %.0f px, tilt %.0f, blur 1, noise %.0f: %d dots, raw %.4f px, "
          "corrected %.4f px RMS against the projected circle centre\n",
          c.radiusPx, c.tiltDeg, noise, plain, raw.value(), corrected.value());
      // Keeps the accuracy limits from being met by a handful of easy dots, or by none at all.
      EXPECT_GE(plain, 16);
      worst[noise > 0] = std::max(worst[noise > 0], corrected.value());
    }
  }
  std::printf(
      "[board accuracy] plain dots, radius 8-16 px, tilt 30-55: corrected RMS at most %.4f px noise-free, "
      "%.4f px at noise 2\n",
      worst[0], worst[1]);
  EXPECT_LE(worst[0], 0.01);
  EXPECT_LE(worst[1], 0.025);
}

TEST(BoardDetectionAccuracy, CodedCentresMatchPlainDots) {
  // One refinement pass, raw centres against the dot ellipse's centre, in the same images.
  double worstRatio = 0.0;
  for (double tilt : {20.0, 45.0}) {
    // Errors of both seeds are pooled per tilt before the ratio is taken, so one noise pattern
    // weighs less.
    Rms coded, plain;
    for (uint64_t seed : {1u, 2u}) {
      Conditions conditions;
      conditions.tiltDeg = tilt;
      conditions.seed = seed;
      conditions.rows = 7;
      const OneBoard scene(conditions);
      Orvo::BoardDetector d = boardDetector(moduleCamera(scene.camera), scene.board);
      ASSERT_GT(d.detect(scene.rendered.image, false, false, false), 0);
      std::map<int, CircularMarker> found;
      d.getMarkerCoordinates(found);
      // The reference here is the centre of the dot's ellipse, not the projected circle centre.
      // The perspective offset thus drops out for both kinds, and what remains is the error of the
      // measurement itself.
      for (const auto& [id, m] : found)
        (scene.coded(id) ? coded : plain)
            .add(cv::norm(cv::Point2d(m.ellipse.center) - scene.truth(id).dotEllipseCentre));
    }
    const double ratio = coded.value() / plain.value();
    std::printf(
        "[board accuracy] raw centres, radius 10 px, tilt %.0f, blur 1, noise 2: coded %.4f px (%d), plain %.4f px "
        "(%d), ratio %.2f\n",
        tilt, coded.value(), coded.n, plain.value(), plain.n, ratio);
    worstRatio = std::max(worstRatio, ratio);
  }
  // The limit is relative: 0.021 px for coded against 0.020 px for plain dots is a ratio of 1.05
  // and passes, however large both errors are.
  EXPECT_LE(worstRatio, 1.1);
}

TEST(BoardDetectionAccuracy, PoseFromTheCorrectedCentres) {
  double worstRotation = 0.0, worstTranslation = 0.0;
  for (double tilt : {10.0, 30.0, 50.0}) {
    Conditions conditions;
    conditions.tiltDeg = tilt;
    conditions.seed = 3;
    const OneBoard scene(conditions);
    Orvo::BoardDetector d = boardDetector(moduleCamera(scene.camera), scene.board);
    const int n = d.detect(scene.rendered.image, false, true, false);
    ASSERT_GE(n, 20);
    cv::Mat rvec, tvec;
    ASSERT_TRUE(d.getOrientation(rvec, tvec));
    const double rotation = rotationErrorDeg(rvec, scene.pose.rotation);
    // Divided by the true distance, so the limit of 2e-4 means 0.02 % of it: 0.04 units at a
    // distance of 200. The rotation error stays an absolute angle in degrees.
    const double translation = translationError(tvec, scene.pose.translation) / cv::norm(scene.pose.translation);
    std::printf(
        "[board accuracy] pose, %d markers, radius 10 px, tilt %.0f, blur 1, noise 2: rotation %.4f deg, translation "
        "%.4f %% of the distance, mean reprojection %.4f px\n",
        n, tilt, rotation, 100.0 * translation, d.getRMS());
    worstRotation = std::max(worstRotation, rotation);
    worstTranslation = std::max(worstTranslation, translation);
  }
  EXPECT_LE(worstRotation, 0.1);
  EXPECT_LE(worstTranslation, 2e-4);
}

// Three mixed boards side by side, each at its own pose, with their files written by sim/.
struct ThreeBoards : FileScene {
  // With three boards the centres fall at x = 350, 1050 and 1750, the middle of each third of the
  // 2100 px width; a single board sits at 1050.
  ThreeBoards(const std::string& name, double tiltDeg, int count = 3, uint64_t seed = 1) : FileScene(name) {
    camera.width = 2100;
    camera.height = 800;
    camera.cx = 1049.6;
    camera.cy = 399.7;
    // Advancing the last mixedBoard argument by the coded count per board keeps the boards' code
    // ranges apart. With overlapping ranges a code would no longer tell which board it belongs to.
    const int coded = mirvane_sim::mixedBoardCodedCount(5, 5);
    for (int b = 0; b < count; ++b) {
      const double x = count == 1 ? 1050.0 : 350.0 + 700.0 * b;
      boards.push_back({mirvane_sim::mixedBoard(5, 5, 1.0, 10.0, 1 + b * coded),
                        mirvane_sim::boardAtPixel(camera, {x, 400}, 100.0, tiltDeg, 30.0 + 60.0 * b, 10.0 * b), b + 1});
    }
    // Has to come last, once the camera and all boards are set.
    render(2.0, seed);
  }
};

// The counts cover different sets: plain and found take only plain markers wholly in the image,
// while wrong also takes coded and cut-off ones.
struct Identification {
  int plain = 0, found = 0, wrong = 0;
};

// The plain markers of a board wholly in the image, and how many of them the result holds at
// their own position; every marker of the result away from its own true position (1 px) is
// under a wrong id.
Identification identification(const mirvane_sim::BoardTruth& truth, const std::map<int, CircularMarker>* markers) {
  Identification out;
  for (size_t i = 0; i < truth.ids.size(); ++i) {
    // A null map stands for a board absent from the result. The default iterator is then never
    // compared or dereferenced, because held tests the pointer first; the board's plain markers
    // count as not found and none as wrong.
    const auto it = markers ? markers->find(truth.ids[i]) : std::map<int, CircularMarker>::const_iterator();
    const bool held = markers && it != markers->end();
    const bool atItsPlace = held && cv::norm(cv::Point2d(it->second.ellipse.center) - truth.markers[i].centre) < 1.0;
    // Counted before the skip below, so a coded marker held 3 px away from its place adds to wrong
    // although it never enters plain or found.
    out.wrong += held && !atItsPlace;
    // Ids from 10000 up are the plain markers.
    if (truth.ids[i] < 10000 || !truth.markers[i].inside) continue;
    ++out.plain;
    out.found += atItsPlace;
  }
  return out;
}

TEST(BoardDetectionAccuracy, EveryPlainMarkerIdentifiedNoneWrong) {
  for (int count : {1, 3}) {
    for (double tilt : count == 1 ? std::vector<double>{30.0, 50.0} : std::vector<double>{30.0, 50.0, 55.0, 60.0}) {
      const ThreeBoards s("identify", tilt, count, static_cast<uint64_t>(tilt) + 1);
      Orvo::MultiBoardDetection multi(moduleCamera(s.camera), s.files());
      const auto result = multi.detect(s.scene.image, false, false, false);
      Identification all;
      for (size_t b = 0; b < s.boards.size(); ++b) {
        // Results are keyed by board number, which starts at 1, while boards and truth are indexed
        // from 0.
        const auto it = result.find(static_cast<int>(b) + 1);
        const Identification one = identification(s.scene.boards[b], it == result.end() ? nullptr : &it->second);
        all.plain += one.plain, all.found += one.found, all.wrong += one.wrong;
      }
      std::printf(
          "[board accuracy] identification, %d board(s), radius 10 px, tilt %.0f: %d of %d plain markers "
          "(%.1f %%), %d under a wrong id\n",
          count, tilt, all.found, all.plain, 100.0 * all.found / std::max(1, all.plain), all.wrong);
      // A wrong id fails the test at every tilt, but completeness is required only up to 50
      // degrees; at 55 and 60 the share found is just printed.
      EXPECT_EQ(all.wrong, 0) << count << " " << tilt;
      if (tilt <= 50.0) {
        EXPECT_EQ(all.found, all.plain) << count << " " << tilt;
      }
    }
  }
  // One board through the single-board pipeline too.
  for (double tilt : {30.0, 50.0}) {
    Conditions conditions;
    conditions.tiltDeg = tilt;
    const OneBoard scene(conditions);
    Orvo::BoardDetector d = boardDetector(moduleCamera(scene.camera), scene.board);
    ASSERT_GT(d.detect(scene.rendered.image, false, true, false), 0);
    std::map<int, CircularMarker> found;
    d.getMarkerCoordinates(found);
    // Wraps the single scene's ids and truth, which share one order, so that the same counting
    // applies to both pipelines.
    mirvane_sim::BoardTruth truth;
    truth.ids = scene.ids;
    truth.markers = scene.rendered.truth;
    const Identification one = identification(truth, &found);
    std::printf("[board accuracy] identification, one board, single-board detection, tilt %.0f: %d of %d, %d wrong\n",
                tilt, one.found, one.plain, one.wrong);
    EXPECT_EQ(one.found, one.plain);
    EXPECT_EQ(one.wrong, 0);
  }
}

TEST(BoardDetectionAccuracy, MultiBoardPoseIsOpenCvsOnTheSameCentres) {
  const ThreeBoards s("opencv", 35.0);
  const auto camera = moduleCamera(s.camera);
  Orvo::MultiBoardDetection multi(camera, s.files());
  const auto result = multi.detect(s.scene.image, false, false, false);
  ASSERT_EQ(result.size(), 3u);
  const cv::Matx33d K(s.camera.fx, 0, s.camera.cx, 0, s.camera.fy, s.camera.cy, 0, 0, 1);
  const cv::Mat D = cv::Mat::zeros(5, 1, CV_64F);
  for (const auto& [boardId, markers] : result) {
    const size_t b = static_cast<size_t>(boardId) - 1;
    // Pairs by the truth: each raw centre with the board coordinates of the marker nearest to it,
    // in the order of those markers' ids.
    const auto& truth = s.scene.boards[b];
    // Pairing by nearest true position keeps the reference independent of the ids the detector
    // assigned. The map also sorts the points by id, which fixes the order in which solvePnP
    // receives them.
    std::map<int, std::pair<cv::Point3f, cv::Point2f>> pairs;
    for (const auto& entry : markers) {
      const cv::Point2f c = entry.second.ellipse.center;
      size_t nearest = 0;
      for (size_t i = 1; i < truth.markers.size(); ++i)
        if (cv::norm(truth.markers[i].centre - cv::Point2d(c)) <
            cv::norm(truth.markers[nearest].centre - cv::Point2d(c)))
          nearest = i;
      // The nearest marker always exists, even for a stray detection, so the distance has to
      // confirm the match.
      ASSERT_LT(cv::norm(truth.markers[nearest].centre - cv::Point2d(c)), 1.0);
      const cv::Point3d p = s.written[b].coordinates.at(truth.ids[nearest]);
      pairs[truth.ids[nearest]] = {
          cv::Point3f(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)), c};
    }
    // Two detections nearest to the same marker would overwrite each other in the map; the smaller
    // size reveals that.
    ASSERT_EQ(pairs.size(), markers.size());
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    for (const auto& [id, pair] : pairs) {
      object.push_back(pair.first);
      image.push_back(pair.second);
    }
    cv::Mat rRef, tRef, rOurs, tOurs;
    ASSERT_TRUE(cv::solvePnP(object, image, K, D, rRef, tRef));
    ASSERT_TRUE(multi.getBoardDetectors().at(boardId)->getOrientation(rOurs, tOurs));
    // Takes the largest difference of any single component, rotation vector and translation alike,
    // so one limit covers both. It compares two solutions from the same centres, which is why it
    // can be far tighter than the errors against the truth.
    const double diff = std::max(cv::norm(rRef, rOurs, cv::NORM_INF), cv::norm(tRef, tOurs, cv::NORM_INF));
    std::printf(
        "[board accuracy] multi-board pose, board %d (%zu markers), against cv::solvePnP on the same "
        "centres: %.2e; against the truth: rotation %.4f deg, translation %.4f %%\n",
        boardId, markers.size(), diff, rotationErrorDeg(rOurs, s.posesInFrame[b].rotation),
        100.0 * translationError(tOurs, s.posesInFrame[b].translation) / cv::norm(s.posesInFrame[b].translation));
    EXPECT_LE(diff, 1e-9);
  }
}

TEST(BoardDetectionAccuracy, SameResultsAtOneAndAllThreads) {
  const ThreeBoards s("threads", 40.0);
  const auto camera = moduleCamera(s.camera);
  // Read before the loop changes the setting, both for the second pass and for restoring it
  // afterwards. Where this is 1, both passes run on one thread.
  const int all = omp_get_max_threads();
  std::map<int, std::map<int, CircularMarker>> results[2];
  std::map<int, CircularMarker> single[2];
  cv::Mat poses[2][2];
  for (int k = 0; k < 2; ++k) {
    omp_set_num_threads(k == 0 ? 1 : all);
    // Detectors are built anew in each pass, so nothing kept from the first can carry over into
    // the second.
    Orvo::MultiBoardDetection multi(camera, s.files());
    results[k] = multi.detect(s.scene.image, false, false, false);
    Orvo::BoardDetectorLoader loader;
    ASSERT_EQ(loader.readFile(localFile(s.dir / "board_2.yml"), 10001), 0);
    Orvo::BoardDetector d = loader.createDetector(camera, false);
    ASSERT_GT(d.detect(s.scene.image, false, true, false), 0);
    d.getMarkerCoordinates(single[k]);
    d.getOrientation(poses[k][0], poses[k][1]);
  }
  // The setting outlives this test, so later tests in the process would otherwise run with
  // whatever the loop left.
  omp_set_num_threads(all);
  std::printf("[board accuracy] 1 and %d threads compared\n", all);
  // Compares floating-point fields exactly, without a tolerance: even a rounding difference from
  // another order of summation counts as a change. Equal sizes plus a lookup of each id of a in b
  // make a check in the other direction unnecessary.
  auto same = [](const std::map<int, CircularMarker>& a, const std::map<int, CircularMarker>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, m] : a) {
      const auto it = b.find(id);
      if (it == b.end() || m.ellipse.center != it->second.ellipse.center || m.ellipse.size != it->second.ellipse.size ||
          m.correction != it->second.correction || m.id != it->second.id || m.codeAngle != it->second.codeAngle)
        return false;
    }
    return true;
  };
  ASSERT_EQ(results[0].size(), results[1].size());
  for (const auto& [boardId, markers] : results[0]) EXPECT_TRUE(same(markers, results[1].at(boardId))) << boardId;
  EXPECT_TRUE(same(single[0], single[1]));
  // A largest component difference of exactly 0 means the poses, too, must agree in every element.
  EXPECT_EQ(cv::norm(poses[0][0], poses[1][0], cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(poses[0][1], poses[1][1], cv::NORM_INF), 0.0);
}

}  // namespace
