#pragma once
// Several calibration boards seen by one camera in one image. A markers-only joint detector that
// knows the coded markers of every board finds and decodes the markers once per image; each
// board then takes its own coded markers, computes its pose and identifies its uncoded markers
// among the blobs left over, and computes its pose again.
//
// Invariants: a coded marker id belongs to at most one board. The joint detector's uncoded
// markers are every board's uncoded markers, in board id order and within a board in id order,
// numbered 10001, 10002, ... (they only make it keep blobs without a code). The board id is the
// key given to the constructor. Markers returned carry their raw ellipses and the blob
// detector's correction (zero): no centre-bias prediction on this road.

#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <set>

#include "TeskBase/File.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/detection/BoardDetector.h"

namespace Orvo {

class MultiBoardDetection {
 public:
  // One detector per file, read with coordinate-system definition and id offset 10001; a file
  // that cannot be read gives a board without markers. A coded id on two boards raises
  // InternalErrorException "Marker already present from another board."; so does a null camera.
  MultiBoardDetection(Tesk_1_1::SmartPtr<const CameraSensor> camera,
                      std::map<int, Tesk_1_1::SmartPtr<const Tesk_1_1::File>> files);
  // The given detectors, shared with the caller; a null detector raises InternalErrorException.
  MultiBoardDetection(Tesk_1_1::SmartPtr<const CameraSensor> camera,
                      std::map<int, std::shared_ptr<BoardDetector>> detectors);
  // Independent copies of the per-board detectors; the camera shared.
  MultiBoardDetection(const MultiBoardDetection& other);
  ~MultiBoardDetection();

  // Board id -> (marker id -> marker) for every active board whose pose was found. Arguments
  // as BoardDetector::detect. Within a board, the record of an uncoded marker keeps the blob
  // detector's id: take the marker id from the key.
  std::map<int, std::map<int, CircularMarker>> detect(const cv::Mat& image, bool flag, bool refine, bool reverseCode,
                                                      const int* minThreshold = nullptr,
                                                      const int* maxThreshold = nullptr,
                                                      const int* thresholdStep = nullptr);

  // Every board (deactivated ones too): marker id -> board coordinates, coded and uncoded.
  std::map<int, std::map<int, cv::Point3d>> getBoards() const;
  const std::map<int, std::shared_ptr<BoardDetector>> getBoardDetectors() const { return boardDetectors; }
  Tesk_1_1::SmartPtr<const CameraSensor> getCalib() const { return camera; }
  void addDeactivated(int boardId) { deactivatedBoards.insert(boardId); }
  // Brings every deactivated board back.
  void reset() { deactivatedBoards.clear(); }

 private:
  friend class MultiBoardDetectionTestAccess;

  // The joint detector from the boards' definitions; throws on a coded id on two boards.
  void buildJointDetector();

  Tesk_1_1::SmartPtr<const CameraSensor> camera;
  std::map<int, std::shared_ptr<BoardDetector>> boardDetectors;
  BoardDetector jointDetector;
  std::set<int> deactivatedBoards;
};

}  // namespace Orvo
