// `mirvane detect --board FILE... --image FILE [--camera FILE] [--max-board-rms PX] [--json OUT]
// [--draw OUT.png]`: multi-board detection of the boards of the given board definition files in one
// image; each board's pose, mean reprojection distance and identified markers go out as JSON.
#include "host/commands/DetectBoards.h"

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "TeskBase/File.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "TeskMirvane/detection/MultiBoardDetection.h"
#include "host/commands/CommandInputs.h"
#include "host/commands/OutputFiles.h"

namespace mirvane_host {

namespace {

using Tesk_1_1::SmartPtr;

// Converting first lets at<double> read a vector of any depth; the single index works for a row or
// a column of three.
nlohmann::json vector3(const cv::Mat& v) {
  cv::Mat d;
  v.convertTo(d, CV_64F);
  return {d.at<double>(0), d.at<double>(1), d.at<double>(2)};
}

// Default stream formatting gives up to six significant digits, so 10.0 reads "10 px" and not
// "10.000000 px" as std::to_string would have it.
std::string pixels(double value) {
  std::ostringstream os;
  os << value << " px";
  return os.str();
}

}  // namespace

// The text starts just right of the ellipse: a width of 20 moves it 12 px, and widths below 6
// count as 6, so the gap is at least 3.6 px. A centre that is not finite has no pixel to draw at.
void drawId(cv::Mat& image, const CircularMarker& marker, int id) {
  const cv::Point2f at = marker.ellipse.center + cv::Point2f(0.6f * std::max(marker.ellipse.size.width, 6.0f), 4.0f);
  if (std::isfinite(at.x) && std::isfinite(at.y))
    cv::putText(image, std::to_string(id), at, cv::FONT_HERSHEY_SIMPLEX, 0.4, kIdColour, 1, cv::LINE_AA);
}

void drawCross(cv::Mat& image, const cv::Point2f& centre, const cv::Scalar& colour) {
  if (!std::isfinite(centre.x) || !std::isfinite(centre.y)) return;
  const cv::Point2f dx(3.f, 0.f), dy(0.f, 3.f);
  cv::line(image, centre - dx, centre + dx, colour, 1, cv::LINE_AA);
  cv::line(image, centre - dy, centre + dy, colour, 1, cv::LINE_AA);
}

// An empty path means no drawing was asked for and passes. Called before the image is read, so a
// wrong extension costs no detection and ends as a usage error.
void checkDrawPath(const std::string& path) {
  if (!path.empty() && !isWritableImagePath(path))
    throw UsageError(
        "--draw needs a file name whose extension names an image format (.png, .jpg, .tif, .bmp, ...), "
        "not '" +
        path + "'");
}

// Checks the options, reads image, camera and boards, detects once for all boards, then builds the
// JSON and the drawing board by board and writes them last. Problems in the arguments throw
// UsageError and bad inputs throw Refusal, both before any output is staged.
int detectBoards(const ParsedArguments& args, std::ostream& out, std::ostream& err) {
  const std::string imagePath = args.value("--image"), cameraPath = args.value("--camera");
  const std::string jsonPath = args.value("--json"), drawPath = args.value("--draw");
  double maxBoardRms = 10.0;
  // The number is parsed straight into maxBoardRms, which keeps its 10 px when the option is
  // absent. The finite test is needed because the parser accepts "inf" and "nan", and an infinite
  // limit would accept any finite distance.
  if (args.has("--max-board-rms") && (!parseWholeNumber(args.value("--max-board-rms"), maxBoardRms) ||
                                      !std::isfinite(maxBoardRms) || maxBoardRms <= 0))
    throw UsageError("--max-board-rms needs a distance in pixels above 0, not '" + args.value("--max-board-rms") + "'");
  checkDrawPath(drawPath);

  const cv::Mat image = readImage(imagePath, cv::IMREAD_COLOR);
  std::string cameraDescription;
  CameraPtr camera;
  if (cameraPath.empty()) {
    std::ostringstream os;
    // Pixel centres count from 0, hence the minus one: a 640 x 480 image has its centre at (319.5,
    // 239.5). This text must stay in step with defaultCamera, since it is also written to the JSON
    // as the camera.
    os << "default pinhole camera: focal length " << image.cols << " px, principal point (" << (image.cols - 1) / 2.0
       << ", " << (image.rows - 1) / 2.0 << "), no distortion";
    cameraDescription = os.str();
    camera = defaultCamera(image.size());
  } else {
    std::string kind;
    camera = loadCameraFile(cameraPath, &kind);
    cameraDescription = kind + " " + cameraPath;
  }
  // Progress goes to `err` because `out` may carry the JSON, which has to stay parseable.
  err << "mirvane detect: " << image.cols << " x " << image.rows << " pixels, " << cameraDescription << "\n";

  BoardFiles boardFiles;
  if (const std::string problem = readBoardFiles(args.values("--board"), boardFiles); !problem.empty())
    throw Refusal(problem);

  std::map<int, std::map<int, CircularMarker>> found;
  std::unique_ptr<Orvo::MultiBoardDetection> multi;
  // Construction and detection share the try, so a library exception from either becomes a Refusal
  // that names the image.
  try {
    multi = std::make_unique<Orvo::MultiBoardDetection>(camera, boardFiles.files);
    found = multi->detect(image, false, false, false);
  } catch (const std::exception& e) {
    throw Refusal("the detection failed on " + imagePath + ": " + describeError(e));
  }

  nlohmann::json boards = nlohmann::json::array();
  cv::Mat drawn = image.clone();
  const auto detectors = multi->getBoardDetectors();
  // Boards are reported in the order their files were given, not by id: files with ids 7 and 2
  // come out as 7, 2.
  for (int id : boardFiles.order) {
    const Orvo::BoardDetector& detector = *detectors.at(id);
    const std::string& file = boardFiles.paths.at(id);
    // Starts with nulls and an empty marker list, so a board that is not found has the same keys
    // as one that is. Only a rejected board gains "rejected".
    nlohmann::json board = {{"id", id},        {"file", file},   {"rvec", nullptr},
                            {"tvec", nullptr}, {"rms", nullptr}, {"markers", nlohmann::json::array()}};
    const auto it = found.find(id);
    cv::Mat rvec, tvec;
    // Detected markers alone are not enough; the detector must also give a pose. A board missing
    // here is reported and skipped, and the exit status stays kDone.
    if (it == found.end() || !detector.getOrientation(rvec, tvec)) {
      err << "mirvane detect: board " << id << " (" << file << "): not found\n";
      boards.push_back(board);
      continue;
    }
    const double rms = detector.getRMS();
    // JSON has no NaN or infinity. A NaN distance also compares false against the limit below, so
    // that board gets no pose.
    board["rms"] = std::isfinite(rms) ? nlohmann::json(rms) : nlohmann::json(nullptr);
    // A pose whose markers lie far from its projections is no pose of this board (another board
    // sharing a few ids, coordinates of the wrong scale): its markers are kept, its pose is not.
    const bool accepted = rms <= maxBoardRms;
    // Filled only for an accepted board, and read only under the same condition; at() throws if a
    // marker has no entry.
    std::map<int, cv::Vec2f> corrections;
    if (accepted) {
      board["rvec"] = vector3(rvec);
      board["tvec"] = vector3(tvec);
      // This road leaves the centre-bias corrections zero: predict them from the pose.
      corrections = Orvo::predictCentreCorrections(camera, rvec, tvec, it->second, detector.getAllMarkerCoordinates());
    } else {
      board["rejected"] = "mean reprojection distance " + pixels(rms) + " exceeds --max-board-rms " +
                          pixels(maxBoardRms) + ": the markers do not fit this board's geometry";
    }
    for (const auto& [markerId, m] : it->second) {
      nlohmann::json marker = {{"id", markerId},
                               {"center", {m.ellipse.center.x, m.ellipse.center.y}},
                               {"corrected", nullptr},
                               {"width", m.ellipse.size.width},
                               {"height", m.ellipse.size.height},
                               {"angle", m.ellipse.angle}};
      if (accepted) {
        CircularMarker corrected = m;
        // Exactly zero is taken as "no correction yet"; one that the detector has already set is
        // kept. The change is made on a copy, so the detection result stays as it was.
        if (corrected.correction == cv::Vec2f(0.f, 0.f)) corrected.correction = corrections.at(markerId);
        const cv::Point2f c = corrected.correctedCenter();
        marker["corrected"] = {c.x, c.y};
      } else {
        // A rejected board's markers are outlined here, in the rejection colour, since
        // drawDetectionResult is called only for accepted boards.
        cv::ellipse(drawn, m.ellipse, kRejectedColour, 1, cv::LINE_AA);
      }
      drawId(drawn, m, markerId);
      board["markers"].push_back(marker);
    }
    if (accepted) detector.drawDetectionResult(drawn);
    // The map is ordered by id, so the label sits 20 px above the marker with the lowest id.
    const cv::Point2f label = it->second.begin()->second.ellipse.center;
    cv::putText(drawn, "board " + std::to_string(id) + (accepted ? "" : " rejected"), label + cv::Point2f(0.f, -20.f),
                cv::FONT_HERSHEY_SIMPLEX, 0.6, kRejectedColour, 1, cv::LINE_AA);
    err << "mirvane detect: board " << id << " (" << file << "): " << it->second.size()
        << " markers, mean reprojection distance " << rms << " px";
    if (!accepted) err << ", rejected: above --max-board-rms " << maxBoardRms << " px, so no pose";
    err << "\n";
    boards.push_back(board);
  }

  const nlohmann::json result = {{"camera", cameraDescription}, {"boards", boards}};
  // Paths need not be UTF-8: bytes that are not go out as U+FFFD.
  const std::string text = result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  OutputFiles files;
  // Both outputs are staged before either is committed, so a failure while staging the drawing
  // comes before the JSON file is put in place.
  if (!jsonPath.empty()) files.stage(jsonPath, text);
  if (!drawPath.empty()) files.stageImage(drawPath, drawn);
  // The result reaches stdout before any file moves: a stdout that fails leaves the files as they were.
  if (jsonPath.empty() && !(out << text).flush()) return kFailed;
  files.commit();
  // Boards not found or rejected do not change the status; a caller has to look at the null poses
  // in the JSON.
  return kDone;
}

}  // namespace mirvane_host
