/*
 * Calibrates a camera rig from folders of PNG images, or refits a stored calibration, and writes
 * the results with a JSON summary. For images, folder and file names become camera and frame ids,
 * boards are detected in parallel, and the identified markers and leftover blobs are gathered into
 * one CalibrationInput; the stored form reads that input from a file instead. Both paths meet in
 * calibrateAndRefine, which fits once and, given a positive limit, uses that fit to identify blobs
 * and update the observations before fitting again. Observation records are held by shared
 * pointers, so the refinement changes the caller's input too. Progress and errors go to err,
 * results to out.
 */
#include "host/CalibrateImages.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <set>
#include <stdexcept>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/Persistence.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "TeskMirvane/detection/EllipseDetectionDistortionCorrection.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"
#include "host/CommandInputs.h"
#include "host/ModuleSession.h"

namespace mirvane_host {

namespace {

namespace fs = std::filesystem;
using Orvo::CameraCalibrationFit;
using Tesk_1_1::SmartPtr;

// True for classes derived from the projector class as well. The marker size estimate and the
// summary both leave such cameras out.
bool isProjectorCamera(const Orvo::CameraSensor& camera) {
  return camera.getClassType()->isDerivedFrom(Orvo::ProjectorQuasiCamera::Class());
}

// Null entries count as not deactivated.
int deactivatedCount(const std::vector<SmartPtr<Orvo::Observation>>& list) {
  int n = 0;
  for (const auto& o : list) n += o && o->Deactivated();
  return n;
}

// Half the median real radius (board units) of the fit's markers: depth times normed diameter of
// each observed ellipse, halved. 0 when there is none.
double leastMarkerRadius(const CalibrationOutcome& fit) {
  // Collects one radius per marker observation, so a marker seen in ten views counts ten times in
  // the median.
  std::vector<double> radii;
  for (const auto& [frameId, byCamera] : fit.problem->getObservations().measurements) {
    const Orvo::Trafo& framePose = fit.frames->getFramePosition(frameId);
    for (const auto& [cameraId, byBoard] : byCamera) {
      const CameraPtr camera = fit.cams->getCalibration(cameraId);
      if (isProjectorCamera(*camera)) continue;
      Orvo::EllipseDetectionDistortionCorrection sizes(cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F),
                                                       camera);
      for (const auto& [boardId, leaf] : byBoard) {
        // The ellipses are passed as one list per board view, and index k has to mean the same
        // marker in leaf.markers, leaf.markerIDs and normed.
        std::vector<cv::RotatedRect> ellipses;
        for (const CircularMarker& m : leaf.markers) ellipses.push_back(m.ellipse);
        const std::vector<double> normed = sizes.getNormedRealWorldDiameters(ellipses);
        for (size_t k = 0; k < leaf.markerIDs.size(); ++k) {
          const cv::Point3d p = fit.boards->getMarkerPosition(boardId, leaf.markerIDs[k]);
          // The marker goes from board coordinates through the frame pose into the rig, then
          // through the camera's own pose; the z that comes out is its depth before that camera.
          const cv::Vec3d inRig = framePose.getMat4() * cv::Vec3d(p.x, p.y, p.z);
          const double depth = camera->to(cv::Point3d(inRig[0], inRig[1], inRig[2])).z;
          // A normed diameter is the size at depth 1, so depth scales it to board units: depth
          // 1000 and normed diameter 0.01 give a diameter of 10 and a radius of 5. Points behind
          // the camera and non-finite sizes are dropped.
          if (std::isfinite(normed[k]) && depth > 0) radii.push_back(0.5 * depth * normed[k]);
        }
      }
    }
  }
  if (radii.empty()) return 0.0;
  // Only the middle element needs its sorted place. With an even count this is the upper of the
  // two middle values: for 4 radii, index 2. A median radius of 5 then returns 2.5.
  std::nth_element(radii.begin(), radii.begin() + radii.size() / 2, radii.end());
  return 0.5 * radii[radii.size() / 2];
}

}  // namespace

// Fits, refines the observations with that fit, then fits again. The input is not const because
// the refinement works on its observation records; its cameras and board states stay as given,
// since the second fit runs on a copy.
RefinedCalibration calibrateAndRefine(CalibrationInput& input, const RefinementSettings& settings,
                                      const FitOptions& options) {
  RefinedCalibration result;
  result.first = calibrate(input, options);
  // Written as a negation so that a NaN limit also means no refinement. An unusable first fit is
  // returned as it is, because its poses could not be used for projecting markers.
  if (!(settings.limit > 0) || !result.first.fit.usable) return result;

  const CalibrationOutcome& first = result.first;
  const double inf = std::numeric_limits<double>::infinity();
  CameraCalibrationFit::MarkerIdentificationParams params;
  params.maxImageDistance = settings.limit;
  params.minMarkerRadius = leastMarkerRadius(first);
  // Twice half the diagonal: every detection of an image, wherever its principal point lies.
  params.searchRadiusFactor = 2.0;
  // A size of 0 means unknown and becomes infinity, so it sets no bound.
  params.imageWidth = settings.imageWidth > 0 ? settings.imageWidth : inf;
  params.imageHeight = settings.imageHeight > 0 ? settings.imageHeight : inf;
  // Must be counted before the refinement calls, as the reported number is the difference. It is a
  // net change over the whole input, including records that were deactivated from the start.
  const int before = deactivatedCount(input.observations);
  // Detections in a frame or of a camera that the fit does not hold (a view in which no board was
  // posed) have no pose to be projected with: they keep what they have. The records are shared,
  // so the refinement of the others reaches the input.
  const Orvo::CamSystemPositioner::FrameMap framesHeld = first.frames->getAllFrames();
  const Orvo::CamsModifier::CameraMap camerasHeld = first.cams->getAllCalibs();
  std::vector<SmartPtr<Orvo::Observation>> refinable;
  for (const SmartPtr<Orvo::Observation>& o : input.observations)
    if (o && framesHeld.count(o->FrameID()) && camerasHeld.count(o->CameraID())) refinable.push_back(o);
  // Identification runs first so that the observations it has just given an id also pass through
  // the correction and the limit that follow.
  result.identified =
      CameraCalibrationFit::identifyUncodedMarker(refinable, first.cams, first.frames, first.boards, params);
  CameraCalibrationFit::updateEllipseCorrections(refinable, first.cams, first.frames, first.boards, settings.limit);
  result.deactivated = deactivatedCount(input.observations) - before;

  // The second fit starts from the first one's cameras and boards.
  CalibrationInput next = input;
  // The copied input still points to the same observation records, so the second fit sees the new
  // ids and deactivations. Targets are carried over unchanged.
  next.cameras = first.cams->getAllCalibs();
  next.boardStates = first.boards->getAsContainer();
  result.second = calibrate(next, options);
  result.refined = true;
  return result;
}

nlohmann::json summaryOf(const RefinedCalibration& calibration) {
  const CalibrationOutcome& fit = calibration.last();
  nlohmann::json cameras = nlohmann::json::array();
  for (const auto& [id, camera] : fit.cams->getAllCalibs()) {
    if (isProjectorCamera(*camera)) continue;
    // K is a 4 x 4 matrix stored row by row, so element (row, column) is m[4 * row + column]: m[5]
    // is (1, 1) and m[6] is (1, 2).
    Tesk_1_1::Mat4d<double> K;
    std::vector<double> distortion;
    camera->getSFMCameraParams(K, distortion);
    // Gives every camera exactly five coefficients in the summary: shorter lists are filled with
    // zeros, longer ones are cut.
    distortion.resize(5, 0.0);
    // The six values are the rotation vector followed by the translation, which is how they are
    // split into rvec and tvec below.
    const std::vector<double> pose = Orvo::Trafo(camera).serialized();
    cameras.push_back({{"id", id},
                       {"fx", K.m[0]},
                       {"fy", K.m[5]},
                       {"cx", K.m[2]},
                       {"cy", K.m[6]},
                       {"distortion", distortion},
                       {"rvec", {pose[0], pose[1], pose[2]}},
                       {"tvec", {pose[3], pose[4], pose[5]}}});
  }
  return {{"rms", fit.rms},
          {"frames", fit.problem->getObservations().measurements.size()},
          {"observations", fit.usedObservations},
          {"identified", calibration.identified},
          {"deactivated", calibration.deactivated},
          {"cameras", cameras}};
}

// ---- the command ---------------------------------------------------------------------------

namespace {

void imagesUsage(std::ostream& err) {
  err << "usage: mirvane calibrate --board FILE... --images DIR [--camera FILE]... [--refine PX] [--out DIR]\n"
         "       mirvane calibrate --in FILE --refine PX [--out DIR]\n";
}

// An empty string means the option was not given, and refine 0 means a single fit. The --camera
// files are matched to cameras by position, so their order matters.
struct Arguments {
  std::vector<std::string> boards, cameras;
  std::string images, in, out = "mirvane-calibration";
  double refine = 0;
};

// The whole text has to be a number: "1.5" passes, while "1.5px", "0", "-2" and "inf" fail. On
// failure value may already have been overwritten, so the caller must not use it.
bool parsePositive(const std::string& text, double& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && std::isfinite(value) && value > 0;
}

// False makes the caller print the usage. Of a repeated single-valued option the last one counts,
// while boards and cameras accumulate.
bool parseArguments(const std::vector<std::string>& args, Arguments& a, std::ostream& err) {
  bool refineGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option that needs a value but stands last matches none of the branches asking for
    // hasValue and ends in the final else, as an unknown option does.
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--board") {
      if (!takeFileList(args, i, a.boards)) return false;
    } else if (args[i] == "--images" && hasValue) {
      a.images = args[++i];
    } else if (args[i] == "--camera" && hasValue) {
      a.cameras.push_back(args[++i]);
    } else if (args[i] == "--in" && hasValue) {
      a.in = args[++i];
    } else if (args[i] == "--out" && hasValue) {
      a.out = args[++i];
    } else if (args[i] == "--refine" && hasValue) {
      if (!parsePositive(args[++i], a.refine)) {
        // The index has already moved on, so args[i] is the rejected value and not the option.
        err << "mirvane calibrate: --refine needs a distance in pixels above 0, not '" << args[i] << "'\n";
        return false;
      }
      refineGiven = true;
    } else {
      return false;
    }
  }
  // The stored form takes its boards and cameras from the file, so it excludes the image options,
  // and it requires --refine.
  if (!a.in.empty()) return a.images.empty() && a.boards.empty() && a.cameras.empty() && refineGiven;
  return !a.images.empty() && !a.boards.empty();
}

// Ids for names: the names themselves when all are distinct whole numbers, else their positions.
std::map<std::string, int> idsOf(const std::set<std::string>& names) {
  // "1", "2", "10" keep their numbers; "left", "right" become 0, 1. "01" and "1" are both 1, so
  // that set falls back to positions as well. Positions follow text order, which puts "cam10"
  // before "cam2".
  std::map<std::string, int> ids;
  std::set<int> seen;
  bool numbers = true;
  for (const std::string& n : names) {
    int v = 0;
    const auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // The checks run left to right, so a value enters seen only if the whole name was a
    // non-negative number that fits an int.
    if (ec != std::errc() || ptr != n.data() + n.size() || v < 0 || !seen.insert(v).second) numbers = false;
    ids[n] = v;
  }
  // One unsuitable name renumbers all of them; mixing real numbers with positions could give two
  // names the same id.
  if (!numbers) {
    int k = 0;
    for (const std::string& n : names) ids[n] = k++;
  }
  return ids;
}

bool isPng(const fs::path& p) {
  std::string ext = p.extension().string();
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".png";
}

// Looks only at the folder itself, not below it. Names that differ just in the case of the
// extension collapse to one stem.
std::set<std::string> pngStems(const fs::path& dir) {
  std::set<std::string> stems;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && isPng(e.path())) stems.insert(e.path().stem().string());
  return stems;
}

struct ImageFile {
  int camera = 0, frame = 0;
  fs::path path;
};

// Camera folders (or the one folder) and their images, cameras and frames ascending. Of two
// images of one camera with the same name but for the case of ".png", the first in path order is
// taken and the other named on err.
std::vector<ImageFile> findImages(const fs::path& dir, std::map<int, fs::path>& cameraFolders, std::ostream& err) {
  // Only direct subfolders that hold a PNG count as cameras. If there is at least one, images
  // lying loose in dir are not used; if there is none, dir itself is camera 0.
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory() && !pngStems(e.path()).empty()) folders.insert(e.path().filename().string());
  std::map<std::string, fs::path> folderPaths;
  if (folders.empty()) {
    folderPaths["0"] = dir;
    folders.insert("0");
  } else {
    for (const std::string& f : folders) folderPaths[f] = dir / f;
  }
  const std::map<std::string, int> cameraIds = idsOf(folders);
  std::set<std::string> allStems;
  std::map<std::string, std::set<std::string>> stemsOf;
  for (const auto& [name, path] : folderPaths) {
    stemsOf[name] = pngStems(path);
    allStems.insert(stemsOf[name].begin(), stemsOf[name].end());
  }
  // Frame ids come from the stems of all cameras together, so equal names mean the same frame:
  // left/007.png and right/007.png are both frame 7. A single non-numeric stem in one folder
  // switches every camera to positions.
  const std::map<std::string, int> frameIds = idsOf(allStems);
  std::vector<ImageFile> images;
  for (const auto& [name, path] : folderPaths) {
    cameraFolders[cameraIds.at(name)] = path;
    for (const auto& e : fs::directory_iterator(path))
      if (e.is_regular_file() && isPng(e.path()))
        images.push_back({cameraIds.at(name), frameIds.at(e.path().stem().string()), e.path()});
  }
  // Sorting by camera, frame and then path puts duplicates side by side, which the loop below
  // relies on, and makes the choice between them independent of directory order.
  std::sort(images.begin(), images.end(), [](const ImageFile& a, const ImageFile& b) {
    return std::tie(a.camera, a.frame, a.path) < std::tie(b.camera, b.frame, b.path);
  });
  // Each view once: a second image would count its observations twice.
  std::vector<ImageFile> views;
  for (const ImageFile& f : images) {
    if (!views.empty() && views.back().camera == f.camera && views.back().frame == f.frame) {
      err << "mirvane calibrate: " << f.path.string() << " skipped: " << views.back().path.string() << " is camera "
          << f.camera << ", frame " << f.frame << " already\n";
      continue;
    }
    views.push_back(f);
  }
  return views;
}

// A stored calibration (JSON, as calibrate writes camera_<id>.json) or a binary camera record.
CameraPtr readStartCamera(const std::string& path) {
  // Both failures throw, and runCalibrateImages turns them into a message and exit code 1.
  const CameraFile file = readCameraFile(path);
  if (!file.opened) throw std::runtime_error("cannot open " + path);
  const CameraPtr camera = cameraOf(file);
  if (!camera) throw std::runtime_error(path + " holds no stored calibration or camera record");
  return camera;
}

// What one image gave: the boards' identified markers and the blobs no board took.
struct ImageResult {
  // When false, problem holds the reason and the image adds nothing to the fit.
  bool usable = false;
  std::string problem;
  // Board id, then marker id, to the detected marker.
  std::map<int, std::map<int, CircularMarker>> boards;
  std::vector<CircularMarker> blobs;
};

// Failures are reported in the result's problem text. The detection is taken by value, so the
// caller's object is not the one that detect is called on.
ImageResult detectImage(const ImageFile& file, const cv::Size& size, Orvo::MultiBoardDetection detection) {
  ImageResult result;
  const cv::Mat image = cv::imread(file.path.string(), cv::IMREAD_COLOR);
  if (image.empty()) {
    result.problem = "cannot be read";
    return result;
  }
  // All images of a camera share one set of intrinsics in pixels, so an image of another size
  // cannot be fitted with them.
  if (image.size() != size) {
    result.problem = "is " + std::to_string(image.cols) + " x " + std::to_string(image.rows) + " pixels, not " +
                     std::to_string(size.width) + " x " + std::to_string(size.height) + " as its camera's first image";
    return result;
  }
  result.boards = detection.detect(image, false, false, false);
  if (result.boards.empty()) {
    result.problem = "holds no board";
    return result;
  }
  result.usable = true;
  // Blobs every board left, once each: candidates for the identification by projection.
  std::set<std::pair<float, float>> taken;
  // Centres are compared exactly, as float pairs. They serve as the identity of a blob across the
  // boards' detectors.
  for (const auto& [board, markers] : result.boards)
    for (const auto& [id, m] : markers) taken.insert({m.ellipse.center.x, m.ellipse.center.y});
  // Each detector lists the blobs it could not identify itself, which can include markers of
  // another board. The insert both tests and records the centre, so a blob left over by several
  // detectors is added once.
  for (const auto& [board, detector] : detection.getBoardDetectors())
    for (const CircularMarker& m : detector->getDetectedMarkersWithoutID())
      if (taken.insert({m.ellipse.center.x, m.ellipse.center.y}).second) result.blobs.push_back(m);
  return result;
}

// Returns the exit code. The residuals are printed even for a failed fit, but then no file is
// written.
int writeOutputs(const RefinedCalibration& calibration, const CalibrationInput& input, const fs::path& outDir,
                 std::ostream& out, std::ostream& err) {
  const CalibrationOutcome& last = calibration.last();
  printResidualSummary(last, out);
  if (!last.fit.usable) {
    err << "mirvane calibrate: the fit failed: " << last.fit.message << "\n";
    return 1;
  }
  if (calibration.refined)
    out << "refinement: " << calibration.identified << " observations identified, " << calibration.deactivated
        << " deactivated; RMS " << calibration.first.rms << " px before, " << last.rms << " px after\n";
  for (const auto& file : writeCalibrationResults(last, input, outDir)) out << "wrote " << file.string() << "\n";
  const fs::path summary = outDir / "summary.json";
  // An output stream creates no folders, so outDir has to exist by now; the result files are
  // written into it first.
  std::ofstream file(summary);
  file << summaryOf(calibration).dump(2) << "\n";
  if (!file) {
    err << "mirvane calibrate: cannot write " << summary.string() << "\n";
    return 1;
  }
  out << "wrote " << summary.string() << "\n";
  return 0;
}

// The callback keeps a reference to err, so the stream must outlive the returned options.
FitOptions progressOptions(std::ostream& err) {
  FitOptions options;
  options.progress = [&err](const IterationReport& r) {
    char line[120];
    // The reported RMS is per image coordinate and an observation has two, hence the factor
    // sqrt(2): 0.1 per coordinate prints as 0.141421.
    std::snprintf(line, sizeof(line), "iteration %3d: RMS %.6f px per observation%s\n", r.iteration,
                  r.rms * std::sqrt(2.0), r.stepSuccessful ? "" : " (step refused)");
    err << line << std::flush;
  };
  return options;
}

// Returns 1 for unusable images or boards, 2 for too many --camera files, else what writeOutputs
// returns. A start camera that cannot be read throws.
int calibrateImages(const Arguments& a, std::ostream& out, std::ostream& err) {
  if (!fs::is_directory(a.images)) {
    err << "mirvane calibrate: no such folder: " << a.images << "\n";
    return 1;
  }
  std::map<int, fs::path> folders;
  const std::vector<ImageFile> images = findImages(a.images, folders, err);
  if (images.empty()) {
    err << "mirvane calibrate: no .png images in " << a.images << " or its folders\n";
    return 1;
  }
  if (a.cameras.size() > folders.size()) {
    err << "mirvane calibrate: " << a.cameras.size() << " --camera files for " << folders.size() << " camera(s)\n";
    return 2;
  }

  BoardFiles boards;
  if (const std::string problem = readBoardFiles(a.boards, boards); !problem.empty()) {
    err << "mirvane calibrate: " << problem << "\n";
    return 1;
  }

  // Start cameras and each camera's image size (its first readable image).
  CalibrationInput input;
  std::map<int, cv::Size> sizes;
  std::map<int, std::unique_ptr<Orvo::MultiBoardDetection>> detections;
  // Counts every camera folder in ascending id order, including those without a readable image, so
  // the --camera files stay aligned: if the second of three cameras is unreadable, the third file
  // still goes to the third camera.
  size_t position = 0;
  for (const auto& [cameraId, folder] : folders) {
    for (const ImageFile& f : images) {
      if (f.camera != cameraId) continue;
      // Images are sorted by frame, so the lowest readable frame sets the size that the camera's
      // other images must have.
      const cv::Mat first = cv::imread(f.path.string(), cv::IMREAD_COLOR);
      if (!first.empty()) {
        sizes[cameraId] = first.size();
        break;
      }
    }
    const auto size = sizes.find(cameraId);
    const bool given = position < a.cameras.size();
    if (size == sizes.end()) {
      err << "mirvane calibrate: camera " << cameraId << " (" << folder.string() << "): no readable image\n";
    } else {
      input.cameras[cameraId] = given ? readStartCamera(a.cameras[position]) : defaultCamera(size->second);
      err << "mirvane calibrate: camera " << cameraId << " (" << folder.string() << "): " << size->second.width << " x "
          << size->second.height << " pixels, start "
          << (given ? a.cameras[position] : "pinhole with focal length = image width") << "\n";
      detections[cameraId] = std::make_unique<Orvo::MultiBoardDetection>(input.cameras[cameraId], boards.files);
    }
    ++position;
  }

  // Every image, in parallel; each task detects with its own copy of its camera's detection.
  std::vector<ImageResult> results(images.size());
  std::mutex progress;
  std::atomic<int> done{0};
  tbb::parallel_for(size_t(0), images.size(), [&](size_t i) {
    const ImageFile& f = images[i];
    // Uses find because operator[] could insert into a map that other tasks are reading.
    const auto d = detections.find(f.camera);
    if (d == detections.end()) {
      results[i].problem = "cannot be read";
    } else {
      // An exception leaving the task would cancel the loop and lose the remaining images, so it
      // is turned into this image's problem text.
      try {
        results[i] = detectImage(f, sizes.at(f.camera), *d->second);
      } catch (const std::exception& e) {
        results[i].problem = std::string("detection failed: ") + e.what();
      }
    }
    // Held until the task ends, so that the several writes making up one progress line are not
    // mixed with another task's. The count follows the order of completion, not of the images.
    const std::lock_guard<std::mutex> lock(progress);
    err << "[" << ++done << "/" << images.size() << "] camera " << f.camera << ", frame " << f.frame << " ("
        << f.path.string() << "): ";
    if (!results[i].usable) {
      err << results[i].problem << ", skipped\n";
      return;
    }
    for (const auto& [board, markers] : results[i].boards)
      err << "board " << board << " " << markers.size() << " markers; ";
    err << results[i].blobs.size() << " blobs without id\n";
  });

  // The observations are added after the parallel part and in image order, so their order does not
  // depend on how the tasks were scheduled.
  int usable = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    if (!results[i].usable) continue;
    ++usable;
    for (const auto& [board, markers] : results[i].boards)
      for (const auto& [id, m] : markers)
        CameraCalibrationFit::addObservation(input.observations, m, images[i].camera, board, id, images[i].frame);
    // Board and marker -1 stand for a blob without an id; calibrateAndRefine may identify it by
    // projection.
    for (const CircularMarker& m : results[i].blobs)
      CameraCalibrationFit::addObservation(input.observations, m, images[i].camera, -1, -1, images[i].frame);
  }
  if (usable == 0) {
    err << "mirvane calibrate: no usable image\n";
    return 1;
  }
  // There is at least one detection here, since a usable image requires one. All were built from
  // the same board files, so the first can supply the targets for every camera.
  for (const auto& [board, markers] : detections.begin()->second->getBoards())
    input.targets[board] = SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(markers));
  // Cameras without a usable image have nothing to fit.
  std::set<int> seen;
  for (const auto& o : input.observations) seen.insert(o->CameraID());
  // erase returns the following element, so the loop advances either way without touching a
  // removed iterator.
  for (auto it = input.cameras.begin(); it != input.cameras.end();)
    it = seen.count(it->first) ? std::next(it) : input.cameras.erase(it);
  err << "mirvane calibrate: " << usable << " of " << images.size() << " images used, " << input.observations.size()
      << " observations\n";

  RefinementSettings settings;
  settings.limit = a.refine;
  // One bound serves all cameras, taking width and height separately: 1920 x 1080 and 1200 x 1600
  // together give 1920 x 1600.
  for (const auto& [id, size] : sizes) {
    settings.imageWidth = std::max<double>(settings.imageWidth, size.width);
    settings.imageHeight = std::max<double>(settings.imageHeight, size.height);
  }
  const RefinedCalibration calibration = calibrateAndRefine(input, settings, progressOptions(err));
  return writeOutputs(calibration, input, a.out, out, err);
}

// Runs the same refinement without images. No image size is set here, as the input is read without
// one.
int refineStored(const Arguments& a, std::ostream& out, std::ostream& err) {
  if (!fs::is_regular_file(a.in)) {
    err << "mirvane calibrate: no such file: " << a.in << "\n";
    return 1;
  }
  CalibrationInput input = readCalibrationInput(*Orvo::loadJsonFile(a.in));
  RefinementSettings settings;
  settings.limit = a.refine;
  const RefinedCalibration calibration = calibrateAndRefine(input, settings, progressOptions(err));
  return writeOutputs(calibration, input, a.out, out, err);
}

}  // namespace

// Exit codes: 0 done, 1 failed, 2 wrong usage. Exceptions from attaching the module, reading files
// or fitting end here as a message and code 1.
int runCalibrateImages(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Arguments a;
  if (!parseArguments(args, a, err)) {
    imagesUsage(err);
    return 2;
  }
  try {
    attachModule();
    return a.in.empty() ? calibrateImages(a, out, err) : refineStored(a, out, err);
  } catch (const std::exception& e) {
    err << "mirvane calibrate: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace mirvane_host
