// Board detection on rendered scenes of one and three boards at 1 and 5 MP: our multi-board
// detection beside cv::findCirclesGrid + cv::solvePnP on the plain-dot twin of the same image
// (each board's region given when there are three), at one thread and at all threads, with the
// detection rate, the centre error and the pose error as counters. Then the pose alone: our
// calcOrientation beside cv::solvePnP on the same centres with known correspondences.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <string>
#include <vector>

#include "TeskBase/File.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"
#include "sim/BoardScene.h"

namespace {

using CameraPtr = Tesk_1_1::SmartPtr<const Orvo::CameraSensor>;

// One scene to measure. The name is the cache key and the directory name in scene() as well as
// part of the benchmark's name, so two conditions must not share one.
struct Condition {
  std::string name;
  int width, height;
  int boards, rows, cols;
  double radiusPx;
};

const std::vector<Condition>& conditions() {
  static const std::vector<Condition> all = {
      {"1MP_1board", 1152, 864, 1, 7, 9, 8.0},
      {"1MP_3boards", 1152, 864, 3, 5, 5, 6.0},
      {"5MP_1board", 2592, 1944, 1, 9, 13, 10.0},
      {"5MP_3boards", 2592, 1944, 3, 7, 7, 10.0},
  };
  return all;
}

// What one condition needs, rendered once and used by both sides of the comparison. The vectors
// run parallel by board index from 0, while files is keyed by board id, which is the index plus 1.
struct Scene {
  mirvane_sim::Camera camera;
  CameraPtr moduleCamera;
  std::vector<mirvane_sim::SceneBoard> boards;
  mirvane_sim::BoardsRendered mixed, plain;  // the plain image: every marker a dot alone
  std::vector<mirvane_sim::WrittenBoard> written;
  std::vector<mirvane_sim::Pose> poses;  // in each board file's frame
  std::vector<cv::Rect> regions;         // each board's part of the image
  std::map<int, Tesk_1_1::SmartPtr<const Tesk_1_1::File>> files;
};

// Builds a scene on the first request and returns the cached one afterwards. A std::map does not
// move its elements, so references handed out earlier stay valid when further conditions are
// added.
const Scene& scene(const Condition& c) {
  static std::map<std::string, Scene> cache;
  auto it = cache.find(c.name);
  if (it != cache.end()) return it->second;
  Scene& s = cache[c.name];
  s.camera.width = c.width;
  s.camera.height = c.height;
  s.camera.cx = c.width / 2.0 - 0.31;
  s.camera.cy = c.height / 2.0 + 0.17;
  const cv::Matx33d K(s.camera.fx, 0, s.camera.cx, 0, s.camera.fy, s.camera.cy, 0, 0, 1);
  // The module's camera gets the renderer's intrinsics and five zero distortion coefficients,
  // which matches the noArray() that reference() passes to OpenCV.
  s.moduleCamera =
      CameraPtr(new Orvo::SingleCameraCalibration(cv::Mat(K), cv::Mat::zeros(5, 1, CV_64F), cv::Mat(), cv::Mat()));
  // A length of 1 seen head-on at distance z covers fx / z pixels, so this distance makes it cover
  // radiusPx, for example 8 pixels in 1MP_1board.
  const double distance = s.camera.fx / c.radiusPx;
  // One board sits in the image centre, three form a triangle with two above and one below. The
  // list has at most three entries, so a condition may not ask for more boards.
  const std::vector<cv::Point2d> at = c.boards == 1 ? std::vector<cv::Point2d>{{0.5 * c.width, 0.5 * c.height}}
                                                    : std::vector<cv::Point2d>{{0.25 * c.width, 0.3 * c.height},
                                                                               {0.75 * c.width, 0.3 * c.height},
                                                                               {0.5 * c.width, 0.72 * c.height}};
  const int coded = mirvane_sim::mixedBoardCodedCount(c.rows, c.cols);
  for (int b = 0; b < c.boards; ++b) {
    const double tilt = c.boards == 1 ? 30.0 : 20.0 + 12.0 * b;
    // The last argument of mixedBoard moves on by the coded count, 1, then 1 + coded, then 1 + 2 *
    // coded, so that the boards of one scene do not share codes. Tilts are 20, 32 and 44 for three
    // boards.
    s.boards.push_back({mirvane_sim::mixedBoard(c.rows, c.cols, 1.0, 10.0, 1 + b * coded),
                        mirvane_sim::boardAtPixel(s.camera, at[b], distance, tilt, 20.0 + 70.0 * b, 5.0 * b), b + 1});
  }
  mirvane_sim::RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = 2.0;
  s.mixed = mirvane_sim::renderBoards(s.camera, s.boards, options);
  // The twins keep the pose and id of their originals and change the board alone. The marker
  // positions of the plain image can therefore serve as the truth for both sides.
  std::vector<mirvane_sim::SceneBoard> twins = s.boards;
  for (auto& b : twins) b.board = mirvane_sim::plainTwin(b.board);
  s.plain = mirvane_sim::renderBoards(s.camera, twins, options);
  // The process id keeps runs that take place at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("mirvane-bench-boards-" + std::to_string(::getpid())) / c.name;
  std::filesystem::create_directories(dir);
  s.written = mirvane_sim::writeSceneBoardFiles(dir.string(), s.boards, &s.poses);
  for (int b = 0; b < c.boards; ++b) {
    // These paths must match the files just written: index 0 is board_1.yml under key 1.
    s.files[b + 1] = Tesk_1_1::SmartPtr<const Tesk_1_1::File>(
        new Tesk_1_1::LocalFile(Tesk_1_1::String((dir / ("board_" + std::to_string(b + 1) + ".yml")).string())));
    // The board's region: its markers with their bright surrounds.
    cv::Rect2d box;
    // The margin r is six times the longer half-axis, so a dot 16 px long gives 48. Uniting an
    // empty rectangle with another yields the other, so box needs no starting value.
    for (const auto& t : s.plain.boards[b].markers) {
      const double r = 6.0 * std::max(t.dotEllipse.size.width, t.dotEllipse.size.height) * 0.5;
      box |= cv::Rect2d(t.centre.x - r, t.centre.y - r, 2 * r, 2 * r);
    }
    // Clipped to the image because reference() cuts this rectangle out of it, and OpenCV rejects
    // one that reaches outside.
    s.regions.push_back(cv::Rect(box) & cv::Rect(0, 0, c.width, c.height));
  }
  return s;
}

// OpenMP and OpenCV have separate settings. Changing one alone could leave the two sides of the
// comparison with different thread counts.
void setThreads(int threads) {
  omp_set_num_threads(threads);
  cv::setNumThreads(threads);
}

// R times the transposed truth is the identity when both agree; otherwise it is the rotation
// between them, and the length of its rotation vector is the angle. A deviation of 0.01 rad gives
// about 0.573 degrees.
double rotationErrorDeg(const cv::Mat& rvec, const cv::Matx33d& truth) {
  cv::Mat R;
  cv::Rodrigues(rvec, R);
  cv::Mat axis;
  cv::Rodrigues(R * cv::Mat(truth).t(), axis);
  return cv::norm(axis) * 180.0 / M_PI;
}

// Offset relative to the true distance: 2 units off at a distance of 400 gives 0.5 percent. tvec
// must hold doubles, and the truth must not be the zero vector.
double translationErrorPct(const cv::Mat& tvec, const cv::Vec3d& truth) {
  const cv::Vec3d t(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
  return 100.0 * cv::norm(t - truth) / cv::norm(truth);
}

// One board's found centres, paired with the truth by the nearest true centre.
struct Found {
  std::vector<cv::Point2f> image;
  std::vector<cv::Point3f> object;  // in the board file's frame
};

// Provides the correspondences for solvePnP. A centre whose nearest true marker is 1 px or more
// away is dropped, so the result can be shorter than the input or empty. Entry i of image and of
// object belong to the same marker.
Found pairWithTruth(const Scene& s, size_t b, const std::vector<cv::Point2f>& centres) {
  Found f;
  const auto& truth = s.plain.boards[b];
  const std::vector<int>& ids = s.mixed.boards[b].ids;  // the twin's markers in the same order
  for (const cv::Point2f& c : centres) {
    size_t nearest = 0;
    double best = 1e300;
    for (size_t i = 0; i < truth.markers.size(); ++i) {
      const double d = cv::norm(truth.markers[i].centre - cv::Point2d(c));
      if (d < best) best = d, nearest = i;
    }
    if (best >= 1.0) continue;
    const cv::Point3d p = s.written[b].coordinates.at(ids[nearest]);
    f.image.push_back(c);
    f.object.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
  }
  return f;
}

// Totals over the boards of one scene. Marker counts and squared errors add up, while rotation and
// translation keep the worst board.
struct Score {
  int markers = 0, found = 0;
  double sumSq = 0.0, rotation = 0.0, translation = 0.0;
  int posed = 0;
  // Walks over the true markers and looks for a detection near each, so missing centres lower the
  // rate but surplus ones go unnoticed. Markers whose inside flag is false are not counted.
  void addCentres(const Scene& s, size_t b, const std::vector<cv::Point2f>& centres) {
    for (const auto& t : s.plain.boards[b].markers) {
      if (!t.inside) continue;
      ++markers;
      // The starting value is also the search radius. With centres at 0.3 and 1.4 px, best ends at
      // 0.3 and adds 0.09; with the one at 1.4 alone it stays 1.0 and the marker is missed.
      double best = 1.0;
      for (const cv::Point2f& c : centres) best = std::min(best, cv::norm(cv::Point2d(c) - t.centre));
      if (best < 1.0) ++found, sumSq += best * best;
    }
  }
  void addPose(const cv::Mat& rvec, const cv::Mat& tvec, const mirvane_sim::Pose& truth) {
    ++posed;
    rotation = std::max(rotation, rotationErrorDeg(rvec, truth.rotation));
    translation = std::max(translation, translationErrorPct(tvec, truth.translation));
  }
  // An RMS of -1 means that no centre was found, since 0 would read as a perfect result. The pose
  // errors stay 0 when no board was posed, so read them together with boards_posed.
  void report(benchmark::State& state, int boards) const {
    state.counters["markers"] = markers;
    state.counters["detected_pct"] = markers ? 100.0 * found / markers : 0.0;
    state.counters["centre_rms_px"] = found ? std::sqrt(sumSq / found) : -1.0;
    state.counters["boards_posed"] = posed;
    state.counters["boards"] = boards;
    state.counters["rot_err_deg"] = rotation;
    state.counters["trans_err_pct"] = translation;
  }
};

// Ours: one joint detection, then the boards' poses and uncoded markers.
Score ours(const Scene& s, Orvo::MultiBoardDetection& multi) {
  const auto result = multi.detect(s.mixed.image, false, false, false);
  Score score;
  const auto detectors = multi.getBoardDetectors();
  for (size_t b = 0; b < s.boards.size(); ++b) {
    // A board absent from the result leaves centres empty: its markers still count as missed and
    // it gets no pose.
    const auto it = result.find(static_cast<int>(b) + 1);
    std::vector<cv::Point2f> centres;
    if (it != result.end())
      for (const auto& entry : it->second) centres.push_back(entry.second.ellipse.center);
    score.addCentres(s, b, centres);
    cv::Mat rvec, tvec;
    if (it != result.end() && detectors.at(static_cast<int>(b) + 1)->getOrientation(rvec, tvec))
      score.addPose(rvec, tvec, s.poses[b]);
  }
  return score;
}

// The OpenCV road: the dot grid of each board's region, then its pose (correspondences by the
// truth, as a user who knows the grid's orientation would have them).
Score reference(const Scene& s, const Condition& c) {
  Score score;
  const cv::Matx33d K(s.camera.fx, 0, s.camera.cx, 0, s.camera.fy, s.camera.cy, 0, 0, 1);
  for (size_t b = 0; b < s.boards.size(); ++b) {
    // findCirclesGrid returns one grid per call, so several boards have to be separated before the
    // search.
    const cv::Rect region = s.boards.size() == 1 ? cv::Rect(0, 0, c.width, c.height) : s.regions[b];
    std::vector<cv::Point2f> centres;
    // OpenCV's own blob detector; the clustering search when the plain one fails.
    const cv::Mat part = s.plain.image(region);
    // cv::Size takes columns first. The clustering search runs only after the plain one fails, and
    // if both fail, any centres left behind are cleared so that the board scores as missed.
    if (!cv::findCirclesGrid(part, cv::Size(c.cols, c.rows), centres, cv::CALIB_CB_SYMMETRIC_GRID) &&
        !cv::findCirclesGrid(part, cv::Size(c.cols, c.rows), centres,
                             cv::CALIB_CB_SYMMETRIC_GRID | cv::CALIB_CB_CLUSTERING))
      centres.clear();
    // Moves the centres from the region back to the full image, where the truth and K apply: (10,
    // 20) in a region at (300, 40) becomes (310, 60).
    for (cv::Point2f& p : centres) p += cv::Point2f(static_cast<float>(region.x), static_cast<float>(region.y));
    score.addCentres(s, b, centres);
    const Found f = pairWithTruth(s, b, centres);
    cv::Mat rvec, tvec;
    if (f.image.size() >= 4 && cv::solvePnP(f.object, f.image, K, cv::noArray(), rvec, tvec))
      score.addPose(rvec, tvec, s.poses[b]);
  }
  return score;
}

// The scene and the detector are built before the loop, so neither is timed. One untimed pass
// supplies the score that is reported at the end; the passes in the loop are checked for posed
// boards and otherwise discarded.
void boardDetection(benchmark::State& state, const Condition& c, int threads, bool isOurs) {
  const Scene& s = scene(c);
  setThreads(threads);
  Orvo::MultiBoardDetection multi(s.moduleCamera, s.files);
  const Score score = isOurs ? ours(s, multi) : reference(s, c);
  for (auto _ : state) {
    const Score again = isOurs ? ours(s, multi) : reference(s, c);
    // Ours must find every board; the reference is measured as it is.
    if (isOurs && again.posed != static_cast<int>(s.boards.size())) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("a board was not found");
      break;
    }
    benchmark::DoNotOptimize(again.found);
  }
  score.report(state, static_cast<int>(s.boards.size()));
  // The thread settings outlive this function, and the pose benchmarks do not set their own.
  setThreads(omp_get_num_procs());
}

// Exact projections of a 7 x 9 board with 0.02 px noise, correspondences known.
struct PoseScene {
  mirvane_sim::Camera camera;
  mirvane_sim::Pose pose = mirvane_sim::lookAtBoard(400.0, 35.0, 20.0, 10.0);
  // The same 63 points in two forms: parallel vectors for OpenCV, and maps keyed by marker id for
  // our detector.
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  std::map<int, cv::Point3f> coded;
  std::map<int, CircularMarker> markers;

  PoseScene() {
    // The fixed seed repeats the same noise in each run.
    cv::RNG rng(3);
    for (int r = 0; r < 7; ++r) {
      for (int k = 0; k < 9; ++k) {
        // The board is centred on the origin with a pitch of 20: x runs from -80 to 80 and y from
        // -60 to 60.
        const cv::Point3f p(static_cast<float>((k - 4) * 20.0), static_cast<float>((r - 3) * 20.0), 0.f);
        const cv::Point2d px = camera.project(pose.apply(cv::Point3d(p.x, p.y, p.z)));
        const cv::Point2f noisy(static_cast<float>(px.x + rng.gaussian(0.02)),
                                static_cast<float>(px.y + rng.gaussian(0.02)));
        // Ids run row by row from 1001 to 1063; row 2, column 3 is 1022.
        const int id = 1001 + r * 9 + k;
        object.push_back(p);
        image.push_back(noisy);
        coded[id] = p;
        CircularMarker m;
        m.ellipse = cv::RotatedRect(noisy, cv::Size2f(10, 10), 0);
        m.quality = 1.0;
        markers[id] = m;
      }
    }
  }
};

// Times the pose step without an image, as the markers are handed to the detector directly. On the
// OpenCV side removeOutlier chooses solvePnPRansac over solvePnP; on ours it is passed to the
// calculation.
void calcOrientation(benchmark::State& state, bool isOurs, bool removeOutlier) {
  static const PoseScene s;
  const cv::Matx33d K(s.camera.fx, 0, s.camera.cx, 0, s.camera.fy, s.camera.cy, 0, 0, 1);
  const CameraPtr camera(
      new Orvo::SingleCameraCalibration(cv::Mat(K), cv::Mat::zeros(5, 1, CV_64F), cv::Mat(), cv::Mat()));
  Orvo::BoardDetector detector(camera, false, 1, -1, -1, -1, s.coded, {});
  for (const auto& [id, m] : s.markers) detector.setDetectedMarkerCoordinate(id, m);
  cv::Mat rvec, tvec;
  for (auto _ : state) {
    bool ok = false;
    if (isOurs) {
      ok = detector.calcOrientation(removeOutlier);
      // Timed along with the calculation, because solvePnP also delivers rvec and tvec within its
      // call.
      detector.getOrientation(rvec, tvec);
    } else if (removeOutlier) {
      ok = cv::solvePnPRansac(s.object, s.image, K, cv::noArray(), rvec, tvec);
    } else {
      ok = cv::solvePnP(s.object, s.image, K, cv::noArray(), rvec, tvec);
    }
    if (!ok) {
      state.SkipWithError("no pose");
      break;
    }
    benchmark::DoNotOptimize(rvec.data);
  }
  // rvec is still empty when the first attempt failed. Otherwise the last pose is checked, and
  // more than 0.05 degrees off fails the benchmark.
  if (!rvec.empty()) {
    const double error = rotationErrorDeg(rvec, s.pose.rotation);
    state.counters["rot_err_deg"] = error;
    if (error > 0.05) state.SkipWithError("pose off");
  }
}

// Registers at run time because one of the thread counts is known only then. Four conditions, two
// thread counts and two sides make 16 detection benchmarks; the pose adds 4.
void registerAll() {
  const int all = omp_get_num_procs();
  for (const Condition& c : conditions()) {
    for (int threads : {1, all}) {
      const std::string suffix = "/" + c.name + "/threads:" + std::to_string(threads);
      for (bool isOurs : {true, false}) {
        // The lambda copies what it captures, since it runs after this function has returned. Real
        // time is used because the main thread's CPU time would leave out the work of the other
        // threads.
        benchmark::RegisterBenchmark(
            (std::string("BM_BoardDetection/") + (isOurs ? "Ours" : "Reference") + suffix).c_str(),
            [c, threads, isOurs](benchmark::State& st) { boardDetection(st, c, threads, isOurs); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  for (bool removeOutlier : {false, true}) {
    const std::string name = removeOutlier ? "BM_PoseWithOutlierCheck" : "BM_Pose";
    for (bool isOurs : {true, false}) {
      benchmark::RegisterBenchmark(
          (name + (isOurs ? "/Ours" : "/Reference") + "/63_markers").c_str(),
          [isOurs, removeOutlier](benchmark::State& st) { calcOrientation(st, isOurs, removeOutlier); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

// Registration has to precede RunSpecifiedBenchmarks, which runs what is registered by then.
int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
