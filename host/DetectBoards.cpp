// `mirvane detect --board FILE... --image FILE [--camera FILE] [--json OUT] [--draw OUT.png]`:
// multi-board detection of the boards of the given board definition files in one image; each
// board's pose, mean reprojection distance and identified markers go out as JSON.
#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/Persistence.h"
#include "TeskBase/File.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"
#include "TeskMirvane/persistence/ModuleEntry.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskPlatform/ModuleLoader.h"
#include "host/CommandInputs.h"
#include "host/Demo.h"

namespace mirvane_host {

namespace {

using Tesk_1_1::SmartPtr;

// Looks for the given boards in one image and reports a pose and markers for each. runDetectBoards
// reads the image first, because without a camera file the camera is derived from the image size,
// and then passes camera and board files to MultiBoardDetection. The markers it returns and the
// poses kept by its detectors are joined into one JSON entry per board and drawn on a copy of the
// image. Messages go to `err`, which leaves `out` to the JSON. The result is 2 for bad arguments,
// 1 for failed input, detection or output, and 0 otherwise, even if a board was not found.
void boardsUsage(std::ostream& err) {
  err << "usage: mirvane detect --board FILE... --image FILE [--camera FILE] [--json OUT] [--draw OUT.png]\n";
}

// An empty string means that the option was not given.
struct Arguments {
  std::vector<std::string> boards;
  std::string image, camera, json, draw;
};

// An option that comes last without its value matches no branch with hasValue and ends in the
// final else, as an unknown option does. If --image, --camera, --json or --draw is repeated, the
// last value counts.
bool parseArguments(const std::vector<std::string>& args, Arguments& a) {
  for (size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--board") {
      if (!takeFileList(args, i, a.boards)) return false;
    } else if (args[i] == "--image" && hasValue) {
      a.image = args[++i];
    } else if (args[i] == "--camera" && hasValue) {
      a.camera = args[++i];
    } else if (args[i] == "--json" && hasValue) {
      a.json = args[++i];
    } else if (args[i] == "--draw" && hasValue) {
      a.draw = args[++i];
    } else {
      return false;
    }
  }
  return !a.boards.empty() && !a.image.empty();
}

// Stored calibrations are containers, whose tables the module builds when a host loads it.
bool moduleLoaded(std::ostream& err) {
  // A local static, so the module is loaded at most once per process and later calls return the
  // first outcome without a new message. The lambda runs during that first call, while the
  // captured `err` is still valid.
  static const bool loaded = [&err] {
    Dl_info info{};
    // Asks the dynamic linker which binary contains DllMain, so the module's path need not be
    // configured.
    if (dladdr(reinterpret_cast<void*>(&DllMain), &info) == 0 || !info.dli_fname) return false;
    const Tesk_1_1::ModuleLoader::Result result = Tesk_1_1::ModuleLoader::load(info.dli_fname);
    if (!result) err << "mirvane detect: cannot load the module: " << result.error << "\n";
    return static_cast<bool>(result);
  }();
  return loaded;
}

// A stored calibration (JSON) or a binary camera record; null when the file holds neither.
CameraPtr readCamera(const std::string& path, std::string& kind, std::ostream& err) {
  // `kind` is set as soon as the form is known, before the camera is built, so it can be filled
  // although the result is null.
  const CameraFile file = readCameraFile(path);
  if (!file.opened) return CameraPtr();
  if (!file.stored) {
    kind = "binary camera record";
    return cameraOf(file);
  }
  kind = "stored calibration";
  // Needed only for the stored form, and before cameraOf builds a camera from the container; a
  // binary record returns above without the module.
  if (!moduleLoaded(err)) return CameraPtr();
  try {
    return cameraOf(file);
  } catch (const Orvo::InternalErrorException& e) {
    err << "mirvane detect: " << path << ": " << e.what() << "\n";
    return CameraPtr();
  }
}

// The default camera: distortion-free pinhole, focal length the image width, principal point
// at the image centre.
CameraPtr defaultCamera(const cv::Size& size, std::string& description) {
  // These numbers serve only the description; the camera comes from the shared function below, and
  // the two have to agree. For 1280 x 1024 pixels the text gives focal length 1280 and principal
  // point (639.5, 511.5), the centre when pixel centres have whole coordinates.
  const double f = size.width, cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
  std::ostringstream os;
  os << "default pinhole camera: focal length " << f << " px, principal point (" << cx << ", " << cy
     << "), no distortion";
  description = os.str();
  // The qualification is required: inside this unnamed namespace the plain name finds the
  // two-argument function and hides the outer one.
  return mirvane_host::defaultCamera(size);
}

// Takes three elements of another depth too, since at<double> is valid only after the conversion.
nlohmann::json vector3(const cv::Mat& v) {
  cv::Mat d;
  v.convertTo(d, CV_64F);
  return {d.at<double>(0), d.at<double>(1), d.at<double>(2)};
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // A file that could not be opened leaves the stream failed, so this one test covers opening as
  // well as writing.
  return static_cast<bool>(file);
}

}  // namespace

int runDetectBoards(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Arguments a;
  if (!parseArguments(args, a)) {
    boardsUsage(err);
    return 2;
  }
  // Read in colour because the same image is the base of the overlay.
  const cv::Mat image = cv::imread(a.image, cv::IMREAD_COLOR);
  if (image.empty()) {
    err << "mirvane detect: cannot read an image from " << a.image << "\n";
    return 1;
  }
  std::string cameraDescription;
  CameraPtr camera;
  if (a.camera.empty()) {
    camera = defaultCamera(image.size(), cameraDescription);
  } else {
    std::string kind;
    camera = readCamera(a.camera, kind, err);
    if (!camera) {
      err << "mirvane detect: cannot read a camera from " << a.camera << "\n";
      return 1;
    }
    cameraDescription = kind + " " + a.camera;
  }
  err << "mirvane detect: " << image.cols << " x " << image.rows << " pixels, " << cameraDescription << "\n";

  BoardFiles boardFiles;
  // An empty string means success; otherwise the text says what was wrong.
  if (const std::string problem = readBoardFiles(a.boards, boardFiles); !problem.empty()) {
    err << "mirvane detect: " << problem << "\n";
    return 1;
  }
  const std::map<int, SmartPtr<const Tesk_1_1::File>>& files = boardFiles.files;
  const std::map<int, std::string>& fileOfBoard = boardFiles.paths;
  const std::vector<int>& order = boardFiles.order;

  // Board id to marker id to marker.
  std::map<int, std::map<int, CircularMarker>> found;
  // Declared outside the try block because the detectors, which hold the poses, are read after
  // detection.
  std::unique_ptr<Orvo::MultiBoardDetection> multi;
  try {
    // Construction and detection share the handler, so an InternalErrorException from either ends
    // the command with 1.
    multi = std::make_unique<Orvo::MultiBoardDetection>(camera, files);
    found = multi->detect(image, false, false, false);
  } catch (const Orvo::InternalErrorException& e) {
    err << "mirvane detect: " << e.what() << "\n";
    return 1;
  }

  nlohmann::json boards = nlohmann::json::array();
  cv::Mat drawn = image.clone();
  const auto detectors = multi->getBoardDetectors();
  for (int id : order) {
    const Orvo::BoardDetector& detector = *detectors.at(id);
    // Pose and RMS start as null and markers as an empty list, so a board that is not found still
    // appears in the output with the same keys.
    nlohmann::json board = {{"id", id},       {"file", fileOfBoard.at(id)},        {"rvec", nullptr}, {"tvec", nullptr},
                            {"rms", nullptr}, {"markers", nlohmann::json::array()}};
    const auto it = found.find(id);
    cv::Mat rvec, tvec;
    // Markers alone are not enough: without an orientation there is no pose to report or to
    // predict corrections from, and the board counts as not found.
    if (it != found.end() && detector.getOrientation(rvec, tvec)) {
      board["rvec"] = vector3(rvec);
      board["tvec"] = vector3(tvec);
      board["rms"] = detector.getRMS();
      // This road leaves the centre-bias corrections zero: predict them from the pose.
      const std::map<int, cv::Vec2f> corrections =
          Orvo::predictCentreCorrections(camera, rvec, tvec, it->second, detector.getAllMarkerCoordinates());
      for (const auto& [markerId, m] : it->second) {
        CircularMarker corrected = m;
        // Only a correction of exactly zero is replaced; a marker that brings its own keeps it.
        // at() throws if the prediction has no entry for the marker. In the JSON, "center" remains
        // the measured value and "corrected" includes the correction.
        if (corrected.correction == cv::Vec2f(0.f, 0.f)) corrected.correction = corrections.at(markerId);
        const cv::Point2f c = corrected.correctedCenter();
        board["markers"].push_back({{"id", markerId},
                                    {"center", {m.ellipse.center.x, m.ellipse.center.y}},
                                    {"corrected", {c.x, c.y}},
                                    {"width", m.ellipse.size.width},
                                    {"height", m.ellipse.size.height},
                                    {"angle", m.ellipse.angle}});
      }
      detector.drawDetectionResult(drawn);
      // The map is sorted, so the label sits 20 px above the centre of the marker with the lowest
      // id. This relies on a found board having at least one marker.
      const cv::Point2f label = it->second.begin()->second.ellipse.center;
      cv::putText(drawn, "board " + std::to_string(id), label + cv::Point2f(0.f, -20.f), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                  cv::Scalar(0, 0, 255), 1, cv::LINE_AA);
      err << "mirvane detect: board " << id << " (" << fileOfBoard.at(id) << "): " << it->second.size()
          << " markers, mean reprojection distance " << detector.getRMS() << " px\n";
    } else {
      err << "mirvane detect: board " << id << " (" << fileOfBoard.at(id) << "): not found\n";
    }
    boards.push_back(board);
  }

  const nlohmann::json result = {{"camera", cameraDescription}, {"boards", boards}};
  if (a.json.empty()) {
    out << result.dump(2) << "\n";
  } else if (!writeText(a.json, result.dump(2) + "\n")) {
    err << "mirvane detect: cannot write " << a.json << "\n";
    return 1;
  }
  // Comes after the JSON, which has therefore been delivered even if drawing fails.
  if (!a.draw.empty()) {
    bool written = false;
    try {
      // imwrite throws for an extension it has no writer for and returns false for other failures;
      // both end in the same message.
      written = cv::imwrite(a.draw, drawn);
    } catch (const cv::Exception&) {
      written = false;
    }
    if (!written) {
      err << "mirvane detect: cannot write " << a.draw << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace mirvane_host
