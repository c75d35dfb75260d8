/*
 * Splits one joint marker detection among several boards and finds a pose for each. The
 * constructors fill the per-board detectors and then merge their marker definitions into the joint
 * detector, which is the only one that gets the image. detect() hands each active board its
 * decoded markers and the blobs without a code, and lets it compute its pose twice, before and
 * after naming its uncoded markers. The per-board detectors are working state that detect()
 * overwrites, so calls on one object must not overlap.
 */
#include "TeskMirvane/detection/MultiBoardDetection.h"

#include <vector>

#include "OrvoLib/Exceptions.h"

namespace Orvo {

namespace {

// Runs inside the initialiser lists, so a null camera throws before the joint detector is built
// from the member.
Tesk_1_1::SmartPtr<const CameraSensor> checkedCamera(Tesk_1_1::SmartPtr<const CameraSensor> camera) {
  if (!camera) ORVO_THROW("No camera.");
  return camera;
}

}  // namespace

MultiBoardDetection::MultiBoardDetection(Tesk_1_1::SmartPtr<const CameraSensor> cameraIn,
                                         std::map<int, Tesk_1_1::SmartPtr<const Tesk_1_1::File>> files)
    : camera(checkedCamera(std::move(cameraIn))), jointDetector(camera, true) {
  for (const auto& [boardId, file] : files) {
    // A file that does not load leaves the loader empty: the board then has no markers.
    BoardDetectorLoader loader(true);
    loader.readFile(file, 10001);
    boardDetectors[boardId] = std::make_shared<BoardDetector>(loader.createDetector(camera, false));
  }
  buildJointDetector();
}

MultiBoardDetection::MultiBoardDetection(Tesk_1_1::SmartPtr<const CameraSensor> cameraIn,
                                         std::map<int, std::shared_ptr<BoardDetector>> detectors)
    : camera(checkedCamera(std::move(cameraIn))), boardDetectors(std::move(detectors)), jointDetector(camera, true) {
  // Must come before buildJointDetector(), which dereferences every detector.
  for (const auto& [boardId, detector] : boardDetectors)
    if (!detector) ORVO_THROW(Tesk_1_1::String("Board without detector: ") << boardId);
  buildJointDetector();
}

// The board detectors are cloned because detect() changes them; with shared pointers, two copies
// would overwrite each other's markers.
MultiBoardDetection::MultiBoardDetection(const MultiBoardDetection& other)
    : camera(other.camera), jointDetector(other.jointDetector), deactivatedBoards(other.deactivatedBoards) {
  for (const auto& [boardId, detector] : other.boardDetectors)
    boardDetectors[boardId] = std::make_shared<BoardDetector>(*detector);
}

MultiBoardDetection::~MultiBoardDetection() = default;

void MultiBoardDetection::buildJointDetector() {
  std::map<int, cv::Point3f> coded;
  std::vector<cv::Point3f> uncoded;
  for (const auto& [boardId, detector] : boardDetectors) {
    const std::map<int, cv::Point3f> boardCoded = detector->getCodedMarkerCoordinates();
    // Checked before the insert, since std::map::insert would silently keep the first board's
    // point for a repeated id.
    for (const auto& entry : boardCoded)
      if (coded.count(entry.first)) ORVO_THROW("Marker already present from another board.");
    coded.insert(boardCoded.begin(), boardCoded.end());
    for (const auto& entry : detector->getUncodedMarkerCoordinates()) uncoded.push_back(entry.second);
  }
  for (const auto& [id, p] : coded) jointDetector.addCodedMarker(id, p);
  // Numbering runs on across boards: with two uncoded markers on the first board and three on the
  // second, the second gets 10003 to 10005.
  for (size_t i = 0; i < uncoded.size(); ++i) jointDetector.addUncodedMarker(10001 + static_cast<int>(i), uncoded[i]);
}

std::map<int, std::map<int, CircularMarker>> MultiBoardDetection::detect(const cv::Mat& image, bool flag, bool refine,
                                                                         bool reverseCode, const int* minT,
                                                                         const int* maxT, const int* step) {
  jointDetector.detect(image, flag, refine, reverseCode, minT, maxT, step);
  std::map<int, CircularMarker> coded;
  jointDetector.getMarkerCoordinates(coded);
  // Taken into a separate vector first, because the next call clears the detector's own list.
  const std::vector<CircularMarker> blobs = jointDetector.getDetectedMarkersWithoutID();
  jointDetector.clearDetectedMarkersWithoutID();

  std::map<int, std::map<int, CircularMarker>> result;
  for (const auto& [boardId, detector] : boardDetectors) {
    if (deactivatedBoards.count(boardId)) continue;
    detector->reset();
    const std::map<int, cv::Point3f> defined = detector->getAllMarkerCoordinates();
    // A decoded id that no active board defines is dropped here and does not reach the result.
    for (const auto& [id, marker] : coded)
      if (defined.count(id)) detector->setDetectedMarkerCoordinate(id, marker);
    detector->setDetectedMarkersWithoutID(blobs);
    // This first pose rests on the coded markers and must exist before the blobs can be matched to
    // the board's uncoded markers. Without it the board is reset and gets no entry.
    if (!detector->calcOrientation(true)) {
      detector->reset();
      continue;
    }
    // Each board is offered the full blob list, whatever earlier boards have identified.
    detector->assignIDsToDetectedMarkers(blobs);
    if (!detector->calcOrientation(true)) continue;
    // result[boardId] is created only here, so a board without a pose is absent from the result,
    // not present with an empty map.
    detector->getMarkerCoordinates(result[boardId]);
  }
  return result;
}

std::map<int, std::map<int, cv::Point3d>> MultiBoardDetection::getBoards() const {
  std::map<int, std::map<int, cv::Point3d>> boards;
  for (const auto& [boardId, detector] : boardDetectors) {
    // Created before the loop, so a board without markers still appears, with an empty map.
    std::map<int, cv::Point3d>& markers = boards[boardId];
    for (const auto& [id, p] : detector->getAllMarkerCoordinates()) markers[id] = cv::Point3d(p.x, p.y, p.z);
  }
  return boards;
}

}  // namespace Orvo
