/*
 * Runs the calibrate command: it turns photographs of boards, or a stored input, into a
 * CalibrationInput, fits it and writes the results. For photographs, findImages gives the files
 * camera and frame ids, detectImage runs on them in parallel with detections handed out by the
 * shared, locked Detections, and imagesInput gathers the observations in file order.
 * calibrateAndRefine then fits and, when asked and when the first fit holds up, changes the shared
 * observation records and fits again. calibrateCommandBody drives all this in a fixed order:
 * options and output paths are checked before any input is read, and files are staged first and
 * committed only after the report has reached stdout. Trouble with the input travels as Refusal,
 * trouble with the options as UsageError, up to the guard in runCalibrate.
 */
#include "host/commands/CalibrateImages.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include <tuple>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/Persistence.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "TeskMirvane/detection/DruAmblerBlobDetector.h"
#include "TeskMirvane/detection/EllipseDetectionDistortionCorrection.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"
#include "host/commands/BlobSettings.h"
#include "host/commands/CommandInputs.h"
#include "host/commands/CommandLine.h"
#include "host/commands/Commands.h"
#include "host/commands/ModuleSession.h"
#include "host/commands/OutputFiles.h"

namespace mirvane_host {

namespace {

namespace fs = std::filesystem;
using Orvo::CameraCalibrationFit;
using Tesk_1_1::SmartPtr;

// A null entry counts as not deactivated: the && tests the pointer before it is followed, and the
// resulting bool adds 0 or 1.
int deactivatedCount(const std::vector<SmartPtr<Orvo::Observation>>& list) {
  int n = 0;
  for (const auto& o : list) n += o && o->Deactivated();
  return n;
}

// Half the median real radius (board units) of the fit's markers: depth times normed diameter of
// each observed ellipse, halved. 0 when there is none.
double leastMarkerRadius(const CalibrationOutcome& fit) {
  // Walks the fit's measurements frame by frame, then camera, then board, so that the frame pose
  // and the camera are looked up once per group and not once per marker. The result becomes the
  // smallest marker radius that the identification in calibrateAndRefine is given.
  std::vector<double> radii;
  for (const auto& [frameId, byCamera] : fit.problem->getObservations().measurements) {
    const Orvo::Trafo& framePose = fit.frames->getFramePosition(frameId);
    for (const auto& [cameraId, byBoard] : byCamera) {
      const CameraPtr camera = fit.cams->getCalibration(cameraId);
      if (isProjector(*camera)) continue;
      Orvo::EllipseDetectionDistortionCorrection sizes(cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F),
                                                       camera);
      for (const auto& [boardId, leaf] : byBoard) {
        std::vector<cv::RotatedRect> ellipses;
        for (const CircularMarker& m : leaf.markers) ellipses.push_back(m.ellipse);
        const std::vector<double> normed = sizes.getNormedRealWorldDiameters(ellipses);
        // The ellipses, the normed diameters and the marker ids are read in step: index k must
        // mean the same marker in all three, so neither list may be filtered or sorted on its own.
        for (size_t k = 0; k < leaf.markerIDs.size(); ++k) {
          const cv::Point3d p = fit.boards->getMarkerPosition(boardId, leaf.markerIDs[k]);
          const cv::Vec3d inRig = framePose.getMat4() * cv::Vec3d(p.x, p.y, p.z);
          // The frame pose takes the marker from the boards' coordinates into the rig's, and the
          // camera takes it from there into its own, where z is the distance along the viewing
          // axis.
          const double depth = camera->to(cv::Point3d(inRig[0], inRig[1], inRig[2])).z;
          // A diameter at unit depth grows with the depth: a normed diameter of 0.01 seen at depth
          // 1000 is 10 board units across, so the radius 5 is stored. Markers at or behind the
          // camera plane, and diameters that are not finite, would spoil the median and are left
          // out.
          if (std::isfinite(normed[k]) && depth > 0) radii.push_back(0.5 * depth * normed[k]);
        }
      }
    }
  }
  // This must stay ahead of the median: with no radii, the element read below would not exist.
  if (radii.empty()) return 0.0;
  // Only the middle element has to be in its place, so a full sort is not needed. For an even
  // count this is the upper of the two middle values: of 4, 5, 6 and 9 it picks 6, and the
  // function returns 3.
  std::nth_element(radii.begin(), radii.begin() + radii.size() / 2, radii.end());
  return 0.5 * radii[radii.size() / 2];
}

// Short text for messages: %g drops trailing zeros, so a limit of 2 reads "2" and 0.75 reads
// "0.75", where std::to_string would print six decimals.
std::string numberText(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}

}  // namespace

// Fits once, and with a limit above 0 refines the observations and fits a second time. The input
// is taken by non-const reference because the refinement changes its observation records in place;
// the caller must not count on them being as they were. Each early return leaves the result with
// the first fit alone.
RefinedCalibration calibrateAndRefine(CalibrationInput& input, const RefinementSettings& settings,
                                      const FitOptions& options) {
  RefinedCalibration result;
  result.first = calibrate(input, options);
  // Written as a negation so that a limit that is not a number also means no refinement. An
  // unusable fit returns here before firstReasons is filled, so the caller has to test the fit
  // itself for that case.
  if (!(settings.limit > 0) || !result.first.fit.usable) return result;
  // A model not to be trusted would identify and switch off observations by its own errors.
  result.firstReasons = untrustedReasons(result.first, settings.maxRms);
  if (!result.firstReasons.empty()) return result;

  const CalibrationOutcome& first = result.first;
  const double inf = std::numeric_limits<double>::infinity();
  CameraCalibrationFit::MarkerIdentificationParams params;
  params.maxImageDistance = settings.limit;
  params.minMarkerRadius = leastMarkerRadius(first);
  // Twice half the diagonal: every detection of an image, wherever its principal point lies.
  params.searchRadiusFactor = 2.0;
  // A width or height that is not above 0 means the image size is unknown, as with a stored input,
  // which brings no images. Infinity then takes the place of the bound, where 0 would describe an
  // image without any area.
  params.imageWidth = settings.imageWidth > 0 ? settings.imageWidth : inf;
  params.imageHeight = settings.imageHeight > 0 ? settings.imageHeight : inf;
  // Taken before the records are touched, so that observations that arrived switched off are not
  // credited to the refinement. With 5 off before and 12 after, 7 are reported.
  const int before = deactivatedCount(input.observations);
  // Detections in a frame or of a camera that the fit does not hold (a view in which no board was
  // posed) have no pose to be projected with: they keep what they have. The records are shared,
  // so the refinement of the others reaches the input.
  const Orvo::CamSystemPositioner::FrameMap framesHeld = first.frames->getAllFrames();
  const Orvo::CamsModifier::CameraMap camerasHeld = first.cams->getAllCalibs();
  std::vector<SmartPtr<Orvo::Observation>> refinable;
  for (const SmartPtr<Orvo::Observation>& o : input.observations)
    if (o && framesHeld.count(o->FrameID()) && camerasHeld.count(o->CameraID())) refinable.push_back(o);
  // The identification goes first: the records it gives a marker to are in the same list, so the
  // correction step below meets them with their ids. Both steps project with the first fit's
  // cameras, frame poses and boards, which therefore must not change in between.
  result.identified =
      CameraCalibrationFit::identifyUncodedMarker(refinable, first.cams, first.frames, first.boards, params);
  CameraCalibrationFit::updateEllipseCorrections(refinable, first.cams, first.frames, first.boards, settings.limit);
  result.deactivated = deactivatedCount(input.observations) - before;

  // The second fit starts from the first one's cameras and boards.
  CalibrationInput next = input;
  // The copy above holds pointers to the same observation records, so the second fit sees the
  // refined ones. The cameras and board states are replaced in the copy alone; the caller's input
  // keeps its own start values.
  next.cameras = first.cams->getAllCalibs();
  next.boardStates = first.boards->getAsContainer();
  try {
    result.second = calibrate(next, options);
  } catch (const Refusal& e) {
    // The same refusal from the second fit would read as a complaint about the data the user
    // supplied, although the refinement changed them. The added counts and limit show that, say, a
    // camera lost its observations to a limit that is too tight. Other exceptions pass through as
    // they are.
    throw Refusal("after the refinement (" + std::to_string(result.identified) + " observations identified, " +
                  std::to_string(result.deactivated) + " switched off as farther than " + numberText(settings.limit) +
                  " px from their projection): " + e.what());
  }
  // Set only once the second fit has returned, so a true value means that the second outcome is
  // filled.
  result.refined = true;
  return result;
}

// Builds the content of summary.json from the fit that counts, with the verdict and the camera
// reports. The ordered JSON type keeps the keys in the order written here, which keeps the file
// readable and comparable between runs.
nlohmann::ordered_json summaryOf(const RefinedCalibration& calibration, const RunVerdict& verdict,
                                 const std::vector<CameraReport>& cameras) {
  const CalibrationOutcome& fit = calibration.last();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CameraReport& c : cameras) list.push_back(cameraJson(c));
  // JSON has no way to write NaN or infinity, and a poor fit can yield either, so such a number is
  // stored as null. A reader of the summary must expect null in the fields that pass through here.
  const auto finite = [](double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
  };
  // A braced list becomes a JSON object only if each of its elements is a pair that begins with a
  // string. One entry of another shape would turn the whole summary into an array without a
  // compile error.
  nlohmann::ordered_json summary = {{"status", verdict.status},
                                    {"reasons", verdict.reasons},
                                    {"warnings", verdict.warnings},
                                    {"termination", fit.fit.termination},
                                    {"iterations", fit.fit.iterations},
                                    {"max_rms", verdict.maxRms},
                                    {"rms", finite(fit.rms)},
                                    {"noise_estimate", finite(fit.deviation)},
                                    {"largest_error",
                                     {{"error", finite(fit.largest.error)},
                                      {"frame", fit.largest.frameId},
                                      {"camera", fit.largest.cameraId},
                                      {"board", fit.largest.boardId},
                                      {"marker", fit.largest.markerId}}},
                                    {"frames", fit.problem->getObservations().measurements.size()},
                                    {"observations", fit.usedObservations},
                                    {"identified_markers", fit.identifiedObservations},
                                    {"blobs_without_id", fit.blobsWithoutId},
                                    {"refined", calibration.refined},
                                    {"identified", calibration.identified},
                                    {"deactivated", calibration.deactivated},
                                    {"cameras", list}};
  // This key exists only after a refinement, so its absence, not a zero or null, says that there
  // was one fit.
  if (calibration.refined) summary["rms_before_refinement"] = finite(calibration.first.rms);
  return summary;
}

// ---- the command ---------------------------------------------------------------------------

namespace {

// How calibrate --images matches its images across cameras (see momentIds).
constexpr const char* kImageMatchingRule =
    "frames are matched by image name without its extension, names that are whole numbers by value "
    "(017.png and 17.jpg are one moment) and other names as they are (right_000.png and 000.png are not)";

// Image files by extension: what cv::imread reads.
bool isImage(const fs::path& p) {
  static const std::set<std::string> extensions = {".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".bmp",
                                                   ".dib", ".pgm", ".ppm",  ".pbm", ".pnm", ".webp", ".jp2",
                                                   ".sr",  ".ras", ".exr",  ".hdr", ".pic", ".pxm",  ".pfm"};
  // The extension carries its dot and is compared in lower case: IMG_1.JPG gives ".jpg" and is
  // taken. A file named just ".png" has an empty extension by the rules of std::filesystem and is
  // passed over.
  std::string ext = p.extension().string();
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for letters outside ASCII.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return extensions.count(ext) > 0;
}

// The entries of a folder; an entry whose kind cannot be told (a link to itself, say) counts as a
// file, to be named when it cannot be read.
struct FolderEntries {
  std::vector<fs::path> folders, images;
};
FolderEntries listFolder(const fs::path& dir) {
  FolderEntries entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) throw Refusal("cannot read the folder " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw Refusal("cannot read the folder " + dir.string() + ": " + ec.message());
    std::error_code kind;
    if (it->is_directory(kind))
      entries.folders.push_back(it->path());
    else if (isImage(it->path()))
      entries.images.push_back(it->path());
  }
  // A directory iterator gives entries in no set order. Sorting makes runs repeatable.
  std::sort(entries.folders.begin(), entries.folders.end());
  std::sort(entries.images.begin(), entries.images.end());
  return entries;
}

// Ids for names: the names themselves when all are distinct whole numbers, else their positions.
std::map<std::string, int> idsOf(const std::set<std::string>& names) {
  // The loop fills in the parsed values and at the same time tests whether they can serve as ids:
  // a name that does not parse, a negative value or a value met before rules them out for all
  // names, not just for that one.
  std::map<std::string, int> ids;
  std::set<int> seen;
  bool numbers = true;
  for (const std::string& n : names) {
    int v = 0;
    if (!parseWholeNumber(n, v) || v < 0 || !seen.insert(v).second) numbers = false;
    ids[n] = v;
  }
  // Positions replace the values filled in above, in the text order of the set: "10", "2" and
  // "left" become 0, 1 and 2. A single folder with a word for a name thus renumbers the numeric
  // ones too.
  if (!numbers) {
    int k = 0;
    for (const std::string& n : names) ids[n] = k++;
  }
  return ids;
}

// Frame ids for image names (without extension), one id per moment: names that are whole numbers
// name a moment by their value (017 and 17 are one), other names by themselves. When every name is
// a whole number the ids are the values, else the moments' positions in order (numbers by value,
// then the other names).
std::map<std::string, int> momentIds(const std::set<std::string>& names) {
  using Moment = std::pair<long long, std::string>;  // (value, "") for a number, (max, name) otherwise
  // Numbers are read into an int, so no number can reach this value. It keeps names apart from
  // numbers and sorts them behind.
  constexpr long long kName = std::numeric_limits<long long>::max();
  std::map<std::string, Moment> momentOf;
  bool allNumbers = true;
  for (const std::string& n : names) {
    int v = 0;
    // The digit test keeps out signs and blanks, so "-3" stays a name. The empty name needs its
    // own test, since std::all_of is true for an empty range.
    const bool number = !n.empty() &&
                        std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); }) &&
                        parseWholeNumber(n, v);
    momentOf[n] = number ? Moment(v, std::string()) : Moment(kName, n);
    allNumbers = allNumbers && number;
  }
  // Equal moments fall together here, and the map's order then gives the positions. For "017",
  // "17" and "a" there are two moments, so both numbers get 0 and "a" gets 1. Without "a" all
  // names are numbers, and both get 17.
  std::map<Moment, int> idOf;
  for (const auto& [name, moment] : momentOf) idOf.emplace(moment, 0);
  int k = 0;
  for (auto& [moment, id] : idOf) id = allNumbers ? static_cast<int>(moment.first) : k++;
  std::map<std::string, int> ids;
  for (const auto& [name, moment] : momentOf) ids[name] = idOf.at(moment);
  return ids;
}

// One view to detect. The ids come from idsOf and momentIds, so equal frame values in two cameras
// mean the same moment.
struct ImageFile {
  int camera = 0, frame = 0;
  fs::path path;
};

// Camera folders (or the one folder) and their images, cameras and frames ascending. Of two
// images of one camera with the same name but for the extension (or its case), the first in name
// order is taken and the other named on err.
std::vector<ImageFile> findImages(const fs::path& dir, std::map<int, fs::path>& cameraFolders, std::ostream& err) {
  // A subfolder counts as a camera only if it holds images, so an output folder or notes beside
  // the photographs do no harm. As soon as there is one such subfolder, images lying directly in
  // dir are not read.
  std::map<std::string, std::vector<fs::path>> imagesOf;  // folder name -> its images
  for (const fs::path& folder : listFolder(dir).folders) {
    std::vector<fs::path> images = listFolder(folder).images;
    if (!images.empty()) imagesOf[folder.filename().string()] = std::move(images);
  }
  std::map<std::string, fs::path> folderPaths;
  // Without camera folders dir itself becomes camera 0. Its list may be empty too; the function
  // then returns no views, and the caller has to refuse that.
  if (imagesOf.empty()) {
    imagesOf["0"] = listFolder(dir).images;
    folderPaths["0"] = dir;
  } else {
    for (const auto& [name, images] : imagesOf) folderPaths[name] = dir / name;
  }
  // The stems of all cameras go into one set because frame ids must agree between cameras.
  // Numbered folder by folder, with "a" and "b" in one and only "b" in the other, "b" would be
  // frame 1 here and frame 0 there.
  std::set<std::string> folders, allStems;
  for (const auto& [name, images] : imagesOf) {
    folders.insert(name);
    for (const fs::path& p : images) allStems.insert(p.stem().string());
  }
  const std::map<std::string, int> cameraIds = idsOf(folders), frameIds = momentIds(allStems);
  std::vector<ImageFile> images;
  for (const auto& [name, paths] : imagesOf) {
    cameraFolders[cameraIds.at(name)] = folderPaths.at(name);
    for (const fs::path& p : paths) images.push_back({cameraIds.at(name), frameIds.at(p.stem().string()), p});
  }
  // The path is the last key so that the choice between two images of one view does not depend on
  // chance: of 017.png and 17.jpg in one folder, 017.png comes first and is kept.
  std::sort(images.begin(), images.end(), [](const ImageFile& a, const ImageFile& b) {
    return std::tie(a.camera, a.frame, a.path) < std::tie(b.camera, b.frame, b.path);
  });
  // Each view once: a second image would count its observations twice.
  std::vector<ImageFile> views;
  // Comparing with the last view kept is enough, because the sort has put images with the same
  // camera and frame next to each other.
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

// What one image gave: its size, the boards' identified markers and the blobs no board took.
struct ImageResult {
  // Three outcomes are told apart by size and usable. An image that could not be read or whose
  // detection threw has an empty size; one that was read but shows no board has its size and a
  // problem; a usable one has boards as well. The size of an image without a board still counts
  // when imagesInput settles the camera's size.
  bool usable = false;
  std::string problem;
  cv::Size size;
  std::map<int, std::map<int, CircularMarker>> boards;
  std::vector<CircularMarker> blobs;
};

// The detections of the board files, one per camera and image size (the default camera depends on
// the size), made when first asked for.
class Detections {
 public:
  // Only references are kept, so the board files and the start cameras must outlive this object,
  // and the camera map must be complete before the first task asks for a detection.
  Detections(const BoardFiles& boards, const std::map<int, CameraPtr>& given) : boards_(boards), given_(given) {}

  // The boards as every detection holds them (board id -> marker id -> board coordinates); empty
  // before the first detection is made.
  std::map<int, std::map<int, cv::Point3d>> boards() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return made_.empty() ? std::map<int, std::map<int, cv::Point3d>>{} : made_.begin()->second->getBoards();
  }

  Orvo::MultiBoardDetection forView(int camera, const cv::Size& size) {
    // The lock is held while a detection is made and while it is copied. Two tasks asking for the
    // same camera and size therefore do not build it twice, and no task copies an entry that is
    // still being made.
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_tuple(camera, size.width, size.height);
    auto it = made_.find(key);
    if (it == made_.end()) {
      const auto g = given_.find(camera);
      // A start camera given by the user is taken for each image size of that camera; only the
      // default one is made to fit the size.
      const CameraPtr c = g != given_.end() ? g->second : defaultCamera(size);
      it = made_.emplace(key, std::make_unique<Orvo::MultiBoardDetection>(c, boards_.files)).first;
    }
    return *it->second;  // a copy: each task detects with its own
  }

 private:
  const BoardFiles& boards_;
  const std::map<int, CameraPtr>& given_;
  std::mutex mutex_;
  std::map<std::tuple<int, int, int>, std::unique_ptr<Orvo::MultiBoardDetection>> made_;
};

// Reading problems and images without a board are reported in the result, not thrown. Other
// exceptions leave this function, and the parallel loop in imagesInput catches them.
ImageResult detectImage(const ImageFile& file, Detections& detections) {
  ImageResult result;
  cv::Mat image;
  try {
    image = readImage(file.path.string(), cv::IMREAD_COLOR);
  } catch (const Refusal& e) {
    // "cannot read an image from PATH[: why]": the why is what this line adds to the path.
    const std::string text = e.what();
    // The search starts behind the path, because the path may itself contain a colon and a blank.
    // For a file "a: b.png" and the reason "empty file", a search from the start would cut inside
    // the name; this one finds ": empty file".
    const size_t colon = text.find(": ", std::string("cannot read an image from ").size() + file.path.string().size());
    result.problem = "cannot be read" + (colon == std::string::npos ? std::string() : text.substr(colon));
    return result;
  }
  result.size = image.size();
  Orvo::MultiBoardDetection detection = detections.forView(file.camera, image.size());
  result.boards = detection.detect(image, false, false, false);
  if (result.boards.empty()) {
    result.problem = "holds no board";
    return result;
  }
  result.usable = true;
  // Blobs every board left, once each: candidates for the identification by projection.
  std::set<std::pair<float, float>> taken;
  for (const auto& [board, markers] : result.boards)
    for (const auto& [id, m] : markers) taken.insert({m.ellipse.center.x, m.ellipse.center.y});
  // The centres of the identified markers are in the set already, so a dot that one board left
  // over but another identified is dropped here. A blob left by two detectors is inserted once,
  // and the second insertion fails. The comparison is of exact coordinates, with no tolerance.
  for (const auto& [board, detector] : detection.getBoardDetectors())
    for (const CircularMarker& m : detector->getDetectedMarkersWithoutID())
      if (taken.insert({m.ellipse.center.x, m.ellipse.center.y}).second) result.blobs.push_back(m);
  return result;
}

std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + " x " + std::to_string(s.height); }

// "1001–1040, 1077" for ascending ids.
std::string idRanges(const std::set<int>& ids) {
  std::string text;
  // Each round takes one run of consecutive ids and jumps behind it. For 5, 6, 7 and 9 the first
  // round ends with last at 7 and writes "5–7", the second writes "9" alone. An empty set gives an
  // empty text.
  for (auto it = ids.begin(); it != ids.end();) {
    auto last = it;
    while (std::next(last) != ids.end() && *std::next(last) == *last + 1) ++last;
    text += (text.empty() ? "" : ", ") + std::to_string(*it) + (last == it ? "" : "–" + std::to_string(*last));
    it = std::next(last);
  }
  return text;
}

// Why no image showed a board, as far as codes tell: the coded ids a markers-only detection
// reads in the first few readable images beside those the board files list.
std::string codedIdsSeen(const std::vector<ImageFile>& images, const std::vector<ImageResult>& results,
                         const BoardFiles& boards, Detections& detections) {
  constexpr size_t kLooked = 4;
  std::set<int> seen, listed;
  size_t looked = 0;
  for (size_t i = 0; i < images.size() && looked < kLooked; ++i) {
    // The results must be parallel to the images. An image without a size failed before and is
    // passed over without using up one of the few looks.
    if (results[i].size.area() == 0) continue;
    try {
      std::vector<CircularMarker> markers;
      DruAmblerBlobDetector(boardDetectionParams())
          .detect(readImage(images[i].path.string(), cv::IMREAD_GRAYSCALE), markers);
      for (const CircularMarker& m : markers)
        if (m.id > 1000) seen.insert(m.id);
      // Counted only after reading and detection have both succeeded, so the number in the message
      // is that of the images actually examined.
      ++looked;
    } catch (const std::exception&) {
      // An image that read before and not now says nothing here.
    }
  }
  std::map<int, std::map<int, cv::Point3d>> geometry = detections.boards();
  if (geometry.empty())
    geometry = Orvo::MultiBoardDetection(defaultCamera(cv::Size(1000, 1000)), boards.files).getBoards();
  for (const auto& [board, markers] : geometry)
    for (const auto& [id, p] : markers)
      if (id < 10001) listed.insert(id);
  // With no image examined, the message gets no addition: "no coded marker" would claim something
  // that was not looked at.
  if (looked == 0) return {};
  return "; the first " + std::to_string(looked) + " readable images show " +
         (seen.empty() ? std::string("no coded marker") : "coded ids " + idRanges(seen)) +
         ", the board files list coded ids " + idRanges(listed) +
         " (a coded marker's id is its code + 1000; the markers-only form of mirvane detect lists an image's codes)";
}

// The calibration input of the images in a.images; `sizes` receives each camera's image size.
CalibrationInput imagesInput(const ParsedArguments& a, std::map<int, cv::Size>& sizes, std::ostream& err) {
  // Works in stages: find the files, read the boards and start cameras, detect in parallel, settle
  // one size per camera, then collect observations one after the other. Only the detection runs in
  // parallel, so the order of the observations does not depend on the scheduling.
  const std::string imagesDir = a.value("--images");
  std::error_code ec;
  if (!fs::is_directory(imagesDir, ec)) throw Refusal("no such folder: " + imagesDir);
  std::map<int, fs::path> folders;
  const std::vector<ImageFile> images = findImages(imagesDir, folders, err);
  if (images.empty())
    throw Refusal("no images in " + imagesDir + " or its folders (png, jpg, jpeg, tif, tiff, bmp, pgm, ppm, ...)");
  const std::vector<std::string> cameraFiles = a.values("--camera");
  if (cameraFiles.size() > folders.size())
    throw UsageError(std::to_string(cameraFiles.size()) + " --camera files for " + std::to_string(folders.size()) +
                     " camera(s)");

  BoardFiles boards;
  if (const std::string problem = readBoardFiles(a.values("--board"), boards); !problem.empty()) throw Refusal(problem);

  // Start cameras from files, by position.
  std::map<int, CameraPtr> given;
  // The files follow the cameras in ascending id: with folders 3 and 7 and one file, camera 3 gets
  // it and camera 7 starts from the default. Having fewer files than cameras is allowed; having
  // more was refused above.
  size_t position = 0;
  for (const auto& [cameraId, folder] : folders) {
    if (position < cameraFiles.size()) given[cameraId] = loadCameraFile(cameraFiles[position]);
    ++position;
  }

  // Every image, in parallel.
  Detections detections(boards, given);
  // Sized before the loop starts, with one slot per image. Each task writes only its own slot, so
  // the results need no lock.
  std::vector<ImageResult> results(images.size());
  std::mutex& progress = standardErrorMutex();  // image reading silences standard error under it
  std::atomic<int> done{0};
  tbb::parallel_for(size_t(0), images.size(), [&](size_t i) {
    const ImageFile& f = images[i];
    // An exception that left the task would cancel the whole parallel loop and end the command.
    // Caught here, it costs one image, which is then treated as unreadable.
    try {
      results[i] = detectImage(f, detections);
    } catch (const std::exception& e) {
      results[i] = {};
      results[i].problem = "detection failed: " + describeError(e);
    }
    // Taken only after the detection, so the slow part runs in parallel while each progress line
    // is written whole. The counter is raised under the lock too, so the printed numbers ascend.
    const std::lock_guard<std::mutex> lock(progress);
    err << "[" << ++done << "/" << images.size() << "] camera " << f.camera << ", frame " << f.frame << " ("
        << f.path.string() << "): ";
    if (!results[i].usable) {
      err << results[i].problem << ", skipped\n";
      return;
    }
    for (const auto& [board, markers] : results[i].boards)
      err << "board " << board << " " << markers.size() << " markers; ";
    err << results[i].blobs.size() << " blobs without an id\n";
  });

  // A camera's size is the one most of its readable images share (the first in name order among
  // equals); the others are skipped.
  std::map<int, std::vector<std::pair<cv::Size, int>>> sizeCounts;  // camera -> (size, count), first seen first
  for (size_t i = 0; i < images.size(); ++i) {
    // An empty size marks an image that gave nothing, and it must not win the count.
    if (results[i].size.area() == 0) continue;
    auto& counts = sizeCounts[images[i].camera];
    const auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == results[i].size; });
    if (it == counts.end())
      counts.emplace_back(results[i].size, 1);
    else
      ++it->second;
  }
  for (const auto& [camera, counts] : sizeCounts) {
    // std::max_element returns the first of equal maxima, and the sizes stand in the order they
    // were first seen. With two images of 4000 x 3000 followed by two of 3000 x 4000, the
    // landscape size wins.
    const auto best = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& x, const auto& y) { return x.second < y.second; });
    sizes[camera] = best->first;
  }

  CalibrationInput input;
  input.matching = {"images", kImageMatchingRule};
  std::map<int, std::set<int>> usableOf;  // camera -> frames of its usable images
  int usable = 0, identified = 0, blobs = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const ImageFile& f = images[i];
    if (!results[i].usable) continue;
    // The lookup cannot fail: a usable image has a size, so the count above has made an entry for
    // its camera.
    const cv::Size size = sizes.at(f.camera);
    if (results[i].size != size) {
      err << "mirvane calibrate: camera " << f.camera << ", frame " << f.frame << " (" << f.path.string()
          << "): " << sizeText(results[i].size) << " pixels, not " << sizeText(size)
          << " as most of the camera's images; skipped\n";
      continue;
    }
    ++usable;
    // Entered only after the size check, so a camera whose usable images were all skipped for
    // their size would be missing here and refused below.
    usableOf[f.camera].insert(f.frame);
    for (const auto& [board, markers] : results[i].boards)
      for (const auto& [id, m] : markers) {
        CameraCalibrationFit::addObservation(input.observations, m, f.camera, board, id, f.frame);
        ++identified;
      }
    for (const CircularMarker& m : results[i].blobs) {
      // The two -1 values mark an observation without board and marker. It takes no part in the
      // first fit, but is a candidate for the identification when a refinement is asked for.
      CameraCalibrationFit::addObservation(input.observations, m, f.camera, -1, -1, f.frame);
      ++blobs;
    }
  }
  if (usable == 0)
    throw Refusal("no usable image: none of the " + std::to_string(images.size()) + " shows a board" +
                  codedIdsSeen(images, results, boards, detections));
  // This relies on the refusal above: with no usable image the map would be empty and have no
  // first entry. Its first key is the lowest camera id, the one the fit holds fixed.
  const std::set<int>& referenceFrames = usableOf.begin()->second;
  for (const auto& [cameraId, folder] : folders) {
    // This may be the end iterator for a camera without a readable image. The refusal that follows
    // must stay ahead of the first use of size->second.
    const auto size = sizes.find(cameraId);
    if (!usableOf.count(cameraId))
      throw Refusal("camera " + std::to_string(cameraId) + " (" + folder.string() +
                    "): none of its images shows a board, so nothing determines it");
    const auto g = given.find(cameraId);
    input.cameras[cameraId] = g != given.end() ? g->second : defaultCamera(size->second);
    err << "mirvane calibrate: camera " << cameraId << " (" << folder.string() << "): " << sizeText(size->second)
        << " pixels, start "
        << (g != given.end() ? cameraFiles[std::distance(folders.begin(), folders.find(cameraId))]
                             : std::string("pinhole with focal length = image width"));
    const std::set<int>& frames = usableOf.at(cameraId);
    if (cameraId == usableOf.begin()->first) {
      err << ", " << frames.size() << " images used, the reference camera\n";
    } else {
      // Frame ids stand for moments across all cameras, so equal ids can simply be counted. A
      // count of 0 is no error here: the camera may still be tied to the reference through a third
      // one, which prepareCalibration finds out.
      const auto shared = std::count_if(frames.begin(), frames.end(), [&](int f) { return referenceFrames.count(f); });
      err << ", " << frames.size() << " images used, " << shared << " of them at moments camera "
          << usableOf.begin()->first << " has\n";
    }
  }
  // The boards' geometry: every detection holds the same.
  for (const auto& [board, markers] : detections.boards())
    input.targets[board] = SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(markers));
  err << "mirvane calibrate: " << usable << " of " << images.size() << " images used: " << identified
      << " identified markers, " << blobs << " blobs without an id\n";
  return input;
}

CalibrationInput storedCalibrationInput(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw Refusal("no such file: " + path);
  attachModule();
  SmartPtr<Orvo::AttrContainer> stored;
  // Loading and interpreting have separate handlers so that the message tells a file that cannot
  // be loaded from one that loads but lacks cameras, boards or observations.
  try {
    stored = Orvo::loadJsonFile(path);
  } catch (const std::exception& e) {
    throw Refusal("cannot read " + path + ": " + describeError(e));
  }
  try {
    return readCalibrationInput(*stored);
  } catch (const std::exception& e) {
    throw Refusal(path + ": " + describeError(e));
  }
}

// The callback keeps a reference to err, so the stream must live as long as the returned options
// are in use.
FitOptions progressOptions(std::ostream& err) {
  FitOptions options;
  options.progress = [&err](const IterationReport& r) {
    char line[160];
    // An observation has two image coordinates, so an RMS per coordinate times the square root of
    // 2 is the RMS of the error lengths: 0.3 px per coordinate prints as 0.424264. This makes the
    // lines comparable with the RMS of the final report. A line too long for the buffer is cut,
    // not written past its end.
    std::snprintf(line, sizeof(line), "iteration %3d: RMS %.6f px per observation, cost change %.3e, step %.3e%s\n",
                  r.iteration, r.rms * std::sqrt(2.0), r.costChange, r.stepNorm,
                  r.stepSuccessful ? "" : " (step refused)");
    err << line << std::flush;
  };
  return options;
}

double positiveOption(const ParsedArguments& a, const std::string& option, double fallback) {
  // The fallback is returned unchecked. That is how --refine can fall back to 0, meaning no
  // refinement, although a user who types 0 gets the usage error.
  if (!a.has(option)) return fallback;
  double value = 0;
  if (!parseWholeNumber(a.value(option), value) || !std::isfinite(value) || value <= 0)
    throw UsageError(option + " needs a distance in pixels above 0, not '" + a.value(option) + "'");
  return value;
}

// Removes repeats wherever they stand and keeps the first of each, in order; std::unique would
// remove only neighbours. Both fits can note the same dropped frame, with other notes in between.
// The search is quadratic, which suits short lists of messages.
void unique(std::vector<std::string>& list) {
  std::vector<std::string> seen;
  for (const std::string& s : list)
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  list = seen;
}

// How the frames of a stored input tie its cameras to the reference camera (the image road says so
// as it reads the images).
void printMoments(const std::map<int, CameraMoments>& moments, std::ostream& err) {
  // Without this return, the first entry read below would not exist.
  if (moments.empty()) return;
  const int reference = moments.begin()->first;
  for (const auto& [id, m] : moments) {
    err << "mirvane calibrate: camera " << id << ": " << m.frames << " frames used";
    if (id == reference)
      err << ", the reference camera\n";
    else
      err << ", " << m.shared << " of them at moments camera " << reference << " has\n";
  }
}

// Throws UsageError when a file calibrate may replace is one it reads, or --out is a folder whose
// images it reads (--images, or a camera folder in it); before anything is read. The camera ids
// are known only from the input: every camera_<id>.json already in the folder counts as an output.
void refuseOutputsOnInputs(const ParsedArguments& a, const fs::path& outDir) {
  std::vector<RunPath> inputs, outputs = {{"--out", outDir / "result.json"}, {"--out", outDir / "summary.json"}};
  for (const char* option : {"--in", "--board", "--camera", "--images"})
    for (const std::string& path : a.values(option)) inputs.push_back({option, path});
  std::error_code ec;
  // If the output folder does not exist yet, the error code is set and the loop does not run:
  // there is nothing in it to replace.
  for (fs::directory_iterator it(outDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 7 characters of "camera_" and the 5 of ".json" make the 12. From camera_12.json, 14
    // characters long, this cuts the 2 characters "12"; camera_.json leaves an empty id and is no
    // output. For other names the cut is meaningless, which the tests on prefix and suffix below
    // catch.
    const std::string id = name.size() > 12 ? name.substr(7, name.size() - 12) : "";
    if (name.starts_with("camera_") && name.ends_with(".json") && !id.empty() &&
        std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); }))
      outputs.push_back({"--out", it->path()});
  }
  refuseClashingPaths(inputs, outputs);
  std::vector<RunPath> imageFolders;
  // A missing --images folder is passed over here, and imagesInput refuses it with its own
  // message.
  if (a.has("--images") && fs::is_directory(a.value("--images"), ec)) {
    imageFolders.push_back({"--images", a.value("--images")});
    for (const fs::path& folder : listFolder(a.value("--images")).folders)
      if (!listFolder(folder).images.empty()) imageFolders.push_back({"--images", folder});
  }
  // Only the --images folder itself and the subfolders with images are on the list. An output
  // folder of an earlier run that lies inside --images and holds just JSON files can therefore be
  // used again.
  refuseFolderAmongInputFolders({"--out", outDir}, imageFolders);
}

// Returns the verdict's status, or kFailed when stdout cannot be written. A fit that is not to be
// trusted still writes its files and differs only in the status and the messages; a fit that
// failed outright writes none.
int calibrateCommandBody(const ParsedArguments& a, std::ostream& out, std::ostream& err) {
  const bool stored = a.has("--in");
  if (stored && (a.has("--images") || a.has("--board") || a.has("--camera")))
    throw UsageError("--in takes its cameras, boards and observations from its file: no --images, --board or --camera");
  // The case with neither option is tested first, so that the two messages after it can name the
  // one option that is missing.
  if (!stored && !a.has("--images") && !a.has("--board")) throw UsageError("--in FILE or --board and --images needed");
  if (!stored && !a.has("--images")) throw UsageError("--images DIR is needed with --board");
  if (!stored && !a.has("--board")) throw UsageError("--board FILE... is needed with --images");
  RefinementSettings settings;
  // The 0 switches the refinement off, see calibrateAndRefine.
  settings.limit = positiveOption(a, "--refine", 0.0);
  settings.maxRms = positiveOption(a, "--max-rms", 1.0);
  const fs::path outDir = a.value("--out", "mirvane-calibration");
  refuseOutputsOnInputs(a, outDir);

  attachModule();
  std::map<int, cv::Size> sizes;
  CalibrationInput input = stored ? storedCalibrationInput(a.value("--in")) : imagesInput(a, sizes, err);
  // One bound serves all cameras, so width and height are each the largest found: 4000 x 3000 and
  // 3000 x 4000 give 4000 x 4000. A stored input leaves sizes empty and the settings as they are.
  for (const auto& [id, size] : sizes) {
    settings.imageWidth = std::max<double>(settings.imageWidth, size.width);
    settings.imageHeight = std::max<double>(settings.imageHeight, size.height);
  }
  // After this call the observations in input carry the refinement, and this same input goes into
  // the stored results below.
  const RefinedCalibration calibration = calibrateAndRefine(input, settings, progressOptions(err));
  const CalibrationOutcome& last = calibration.last();
  if (stored) printMoments(calibration.first.moments, err);
  // Has to come before the verdict and the staging: an unusable fit ends the command with nothing
  // written.
  if (!last.fit.usable) throw Refusal("the fit failed: " + last.fit.message);

  RunVerdict verdict;
  verdict.maxRms = settings.maxRms;
  verdict.reasons = untrustedReasons(last, settings.maxRms);
  // The reasons of the first fit are filled only when a refinement was asked for, so the warning
  // does not appear in runs without --refine.
  if (!calibration.firstReasons.empty())
    verdict.warnings.push_back("no refinement: the first fit is not to be trusted");
  verdict.warnings.insert(verdict.warnings.end(), calibration.first.notes.begin(), calibration.first.notes.end());
  if (calibration.refined)
    verdict.warnings.insert(verdict.warnings.end(), calibration.second.notes.begin(), calibration.second.notes.end());
  const std::vector<CameraReport> cameras = reportCameras(last, sizes);
  const std::vector<std::string> determination = determinationWarnings(cameras);
  verdict.warnings.insert(verdict.warnings.end(), determination.begin(), determination.end());
  // Must follow the last insertion into the warnings and precede summaryOf, so that the file and
  // the messages on err hold the same list.
  unique(verdict.warnings);
  verdict.status = verdict.reasons.empty() ? kDone : kUntrusted;

  // Up to the commit the files are only staged. An exception in building a result or the summary
  // thus does not leave a new result.json beside an old summary.json.
  OutputFiles files;
  stageCalibrationResults(last, input, outDir, files);
  files.stage(outDir / "summary.json", summaryOf(calibration, verdict, cameras).dump(2) + "\n");

  printResidualSummary(last, out);
  if (calibration.refined)
    out << "refinement: " << calibration.identified << " observations identified, " << calibration.deactivated
        << " deactivated; RMS " << calibration.first.rms << " px before, " << last.rms << " px after\n";
  printCameraTable(cameras, out);
  // The result reaches stdout before any file moves: a stdout that fails leaves the files as they were.
  if (!out.flush()) return kFailed;
  for (const fs::path& file : files.commit()) err << "wrote " << file.string() << "\n";
  for (const std::string& w : verdict.warnings) err << "mirvane calibrate: warning: " << w << "\n";
  for (const std::string& r : verdict.reasons) err << "mirvane calibrate: not to be trusted: " << r << "\n";
  return verdict.status;
}

}  // namespace

// The specification is built on the first call and lives until the program ends, so the reference
// stays valid. The defaults named in the texts are words only: the values in force are set in
// calibrateCommandBody, and the 4 observations per frame in kLeastFrameObservations. A change in
// one place needs the same change in the other.
const CommandSpec& calibrateCommand() {
  static const CommandSpec spec{
      "calibrate",
      "Calibrates a rig of cameras: from a stored input (start cameras, boards, observations), or from\n"
      "photographs of boards. Fits the cameras, one pose per frame and the boards' relative poses (Ceres),\n"
      "prints the RMS and each camera's values with their standard deviations, and writes OUT/result.json,\n"
      "OUT/camera_<id>.json and OUT/summary.json.",
      {"calibrate --in FILE [--refine PX] [--max-rms PX] [--out DIR]",
       "calibrate --board FILE... --images DIR [--camera FILE]... [--refine PX] [--max-rms PX] [--out DIR]"},
      {{"--in", "FILE", OptionSpec::Single,
        "a stored OptimizationResult (JSON) with \"Cameras\" (start cameras, \"channel\" = camera id), \"Boards\" "
        "and \"Observations\"",
        ""},
       {"--board", "FILE", OptionSpec::List, "board definition files (YAML, XML or JSON) of the boards in the images",
        ""},
       {"--images", "DIR", OptionSpec::Single,
        "photographs in DIR/<camera id>/<frame id>.<ext>, or one folder of images for one camera (png, jpg, tif, "
        "bmp, pgm, ppm, ... any case)",
        ""},
       {"--camera", "FILE", OptionSpec::Repeated,
        "a start camera (stored calibration JSON or binary camera record), for the camera folders in order",
        "a pinhole without distortion, focal length = image width in px"},
       {"--refine", "PX", OptionSpec::Single,
        "after the first fit, identify blobs without an id within PX pixels of a projected marker, refresh the "
        "centre corrections, switch off observations farther than PX from their projection, and fit again",
        "no refinement"},
       {"--max-rms", "PX", OptionSpec::Single,
        "a fit whose RMS (pixels per observation) exceeds this is reported as not to be trusted (exit status 3)", "1"},
       {"--out", "DIR", OptionSpec::Single, "the output folder", "mirvane-calibration"}},
      {"A fit is not to be trusted (exit status 3, results written) when the optimiser ends in anything but",
       "convergence, the final cost is not finite, or the RMS exceeds --max-rms. Warnings name values the data",
       "barely determine: a focal length whose deviation exceeds 1 % of it, a principal point coordinate whose",
       "deviation exceeds 1 % of the focal length. A frame with fewer than 4 used observations is left out and",
       "named; a camera without any, or fewer residuals than free parameters, is refused (exit status 1).",
       "Frames are matched across cameras by image name without its extension, names that are whole numbers",
       "by value (017.png and 17.jpg are one moment). A camera that no chain of moments in which two cameras",
       "see a board ties to the reference camera (the lowest id) is refused, and so is a board tied to no other.",
       "Counts: identified markers are observations with a board and marker id; blobs without an id are the",
       "other detections (plain dots not yet identified, pieces of rings and code bands).", kBoardFileChecks}};
  return spec;
}

// The arguments are parsed inside the guarded function, so a mistake in them is reported in the
// same way as an error thrown by the command itself.
int runCalibrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return runGuarded(calibrateCommand(), err,
                    [&] { return calibrateCommandBody(parseArguments(calibrateCommand(), args), out, err); });
}

}  // namespace mirvane_host
