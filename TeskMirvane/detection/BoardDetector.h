#pragma once
// One calibration board in one camera image: the board's definition (board coordinates of its
// ring-coded and uncoded markers, origin / X / Y marker ids, board id, outline), the camera it
// is seen through, and the result of the last detection (working image, identified markers,
// blobs without id, board pose, outline in camera coordinates).
//
// The board pose (rvec, tvec) maps board coordinates into the camera frame, p_cam = R·p + t,
// with R = Rodrigues(rvec); it is the pose CameraSensor::solvePnP gives, so predicted image
// points are projected without the camera's extrinsics. Marker ids: coded = decoded code + 1000;
// uncoded ids come from the board definition. The record of an identified uncoded marker keeps
// the blob detector's `id` value; its marker id is the map key.
//
// BoardDetectorLoader reads a board definition file (OpenCV file storage, YAML or XML) and
// builds a BoardDetector from it.
//
// A detector is a value; copies share the camera. It takes no lock: one detector must not be
// used by two threads at once.

#include <map>
#include <opencv2/core.hpp>
#include <set>
#include <utility>
#include <vector>

#include "TeskBase/File.h"
#include "TeskBase/SmartPtr.h"
#include "TeskBase/Types.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/detection/CircularMarker.h"
#include "TeskMirvane/detection/StatisticVal.h"

namespace Orvo {

class BoardDetector {
 public:
  // No definition; ids and board id -1. A null camera raises InternalErrorException.
  BoardDetector(Tesk_1_1::SmartPtr<const CameraSensor> camera, bool detectMarkersOnly);
  BoardDetector(Tesk_1_1::SmartPtr<const CameraSensor> camera, bool detectMarkersOnly, int boardID, int idOrigin,
                int idX, int idY, const std::map<int, cv::Point3f>& coded, const std::map<int, cv::Point3f>& uncoded);
  // Copies every field (pixel data of the pose and the image included) except the blobs without
  // id: a copy starts with none, an assignment keeps the target's own.
  BoardDetector(const BoardDetector& other);
  BoardDetector& operator=(const BoardDetector& other);
  ~BoardDetector();

  // Detection pipeline: blobs over a grey-level sweep, ring codes, then (unless markers-only)
  // uncoded markers by homography, pose, centre-bias corrections, pose again, the search for
  // missed coded markers when `refine`, pose once more. `image`: 8-bit, one or three channels
  // (three: the green channel). `flag` has no effect; `reverseCode` reads the codes clockwise.
  // A non-null threshold overrides the stored one for this call (normal mode only).
  // Returns the number of identified markers (markers-only: coded markers of this board found),
  // or -1 when no board pose is found. Images OpenCV's filters refuse raise cv::Exception.
  int detect(const cv::Mat& image, bool flag, bool refine, bool reverseCode, const int* minThreshold = nullptr,
             const int* maxThreshold = nullptr, const int* thresholdStep = nullptr);
  // On-site blob settings: one adaptive-threshold pass, area limits by image size.
  void setOnsiteCalibrationMode(bool onsite);

  // Identification and pose.
  // Uncoded markers among `blobs`: a blob whose corrected centre lies within 1 px of the
  // homography image (from the identified coded markers, at least four) of an uncoded marker
  // is stored under that marker's id. Collinear coded markers identify nothing.
  void assignIDsToDetectedMarkers(std::vector<CircularMarker> blobs);
  // The same over a copy of the blobs without id.
  void assignIDsToDetectedMarkers();
  // Pose from the identified markers of quality >= 0 (at least four; three when an uncoded
  // marker can be predicted from them within 3 px of a blob). With removeOutlier and five or
  // more markers, the one whose removal lowers the mean reprojection distance more than fifty
  // times is dropped. Returns whether a pose holds; collinear markers give false.
  bool calcOrientation(bool removeOutlier);
  // Copies of the pose into the arguments; returns whether it holds.
  bool getOrientation(cv::Mat& rvec, cv::Mat& tvec) const;
  // R·p + t of marker id's board coordinates (coded or uncoded). An unknown id raises
  // std::out_of_range; no pose yet raises InternalErrorException.
  Tesk_1_1::Vec3d<double> frameCoordinates(int id) const;

  // Quality and plane.
  // Mean reprojection distance (pixels) of the identified markers; -1.0 without a pose.
  double getRMS() const;
  // Distance (board units) between the mean board point of the 8 leftmost of at least 15
  // identified markers under the pose of those 8 and under the pose of the rest; -1.0 when it
  // cannot be formed.
  double getOrientationTestQuality() const;
  // Least-squares plane of the coded markers' board coordinates in camera coordinates, normal
  // facing the camera; returns its offset -(n·p). Without a pose or a plane nothing is written
  // and -1.0 comes back.
  double detectColorPlane(Tesk_1_1::Vec3d<double>& point, Tesk_1_1::Vec3d<double>& normal);
  // Signed distance of p (camera frame) from that plane; NaN before a plane was fitted.
  double getDistance(const cv::Point3f& p) const;
  // Indices, in input order, of the points whose |getDistance| is below tolerance.
  void getPtsOnBoard(const std::vector<cv::Point3f>& points, std::vector<int>& indices, double tolerance) const;
  // Draws each identified marker's corrected ellipse and the start of its ring code.
  void drawDetectionResult(cv::Mat& image) const;

  // Definition and results.
  const std::map<int, cv::Point3f> getCodedMarkerCoordinates() const { return codedMarkers; }
  const std::map<int, cv::Point3f> getMarkerCoordinatesInFile() const { return codedMarkers; }
  const std::map<int, cv::Point3f> getUncodedMarkerCoordinates() const { return uncodedMarkers; }
  // Coded then uncoded markers; an id in both keeps its coded entry.
  std::map<int, cv::Point3f> getAllMarkerCoordinates() const;
  bool getCodedMarker(int id, Tesk_1_1::Vec3d<double>& p) const;
  bool getMarker(int id, Tesk_1_1::Vec3d<double>& p) const;
  // Coded markers' coordinates in id order; returns their count.
  int getMarkerPositions3d(std::vector<cv::Point3f>& points) const;
  // Id and coded coordinates of the origin, X and Y markers; an id that is not coded raises
  // std::out_of_range.
  std::pair<int, cv::Point3f> getOrigin() const;
  std::pair<int, cv::Point3f> getX() const;
  std::pair<int, cv::Point3f> getY() const;
  std::vector<cv::Vec3f> getPlaneContourPts() const { return outline; }
  std::vector<cv::Point3f> getCurrentContourPts() const { return currentOutline; }
  // markers = a copy of the identified markers; returns 0.
  int getMarkerCoordinates(std::map<int, CircularMarker>& markers) const;
  std::vector<CircularMarker> getDetectedMarkersWithoutID() const { return unidentifiedMarkers; }
  // The working image of the last detection (shares its pixels).
  cv::Mat getImage() const { return image; }
  int boardID() const { return boardId; }
  int numUnkownMarker() const { return numUnknownMarkers; }
  void addCodedMarker(int id, const cv::Point3f& p) { codedMarkers[id] = p; }
  void addUncodedMarker(int id, const cv::Point3f& p) { uncodedMarkers[id] = p; }
  void setPlaneContour(const std::vector<cv::Vec3f>& contour) { outline = contour; }
  void setDetectedMarkerCoordinate(int id, CircularMarker m) { identifiedMarkers[id] = m; }
  void setDetectedMarkersWithoutID(const std::vector<CircularMarker>& markers) { unidentifiedMarkers = markers; }
  void clearDetectedMarkersWithoutID() { unidentifiedMarkers.clear(); }
  // Forgets the identified markers and the pose's validity.
  void reset();

 private:
  friend class BoardDetectorTestAccess;

  // Working image: the green channel of an 8-bit colour image (else the input), stretched to
  // 0..255 and bilateral-filtered.
  void setImage(const cv::Mat& input);
  // Three identified markers completed by affine prediction of uncoded markers near blobs.
  bool identifyUncodedMarkerToReach4DetectedMarkers();
  // Board coordinates of a coded, else an uncoded marker; std::out_of_range for neither.
  const cv::Point3f& coordinatesOf(int id) const;
  // Board and image points of the markers of quality >= 0, in id order. Ids without
  // coordinates raise std::out_of_range.
  struct Correspondences {
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
  };
  Correspondences usableCorrespondences(const std::map<int, CircularMarker>& markers) const;
  // Pose through the camera; false when fewer than four points are in general position or the
  // camera finds none.
  bool solvePose(const Correspondences& c, cv::Mat& rvec, cv::Mat& tvec) const;
  // Image points of board points under a pose (camera frame, no extrinsics).
  std::vector<cv::Point2f> project(const std::vector<cv::Point3f>& points, const cv::Mat& rvec,
                                   const cv::Mat& tvec) const;
  // Mean distance of the image points from the projections of their board points.
  double meanDistance(const Correspondences& c, const cv::Mat& rvec, const cv::Mat& tvec) const;
  // Pose from the markers of quality >= 0 (solvePose of their correspondences).
  bool solvePosition(const std::map<int, CircularMarker>& markers, cv::Mat& rvec, cv::Mat& tvec) const;
  // Image points of the markers' board coordinates under the pose.
  std::map<int, cv::Point2f> getCalculatedCenters(const std::map<int, CircularMarker>& markers, const cv::Mat& rvec,
                                                  const cv::Mat& tvec) const;
  StatisticVal<double> getStats() const;

  bool orientationValid = false;
  cv::Mat rvec;
  cv::Mat tvec;
  Tesk_1_1::SmartPtr<const CameraSensor> camera;
  cv::Mat image;
  Tesk_1_1::Vec3d<double> planePoint;
  Tesk_1_1::Vec3d<double> planeNormal;
  std::map<int, cv::Point3f> codedMarkers;
  std::map<int, cv::Point3f> uncodedMarkers;
  std::map<int, CircularMarker> identifiedMarkers;
  std::vector<CircularMarker> unidentifiedMarkers;
  std::vector<cv::Vec3f> outline;
  std::vector<cv::Point3f> currentOutline;
  int idOrigin = -1;
  int idX = -1;
  int idY = -1;
  int minThreshold;
  int maxThreshold;
  int thresholdStep;
  int boardId = -1;
  int numUnknownMarkers = 0;
  bool detectMarkersOnly = false;
  bool onsiteCalibrationMode = false;
};

// Centre-bias corrections (pixels, to add to the raw centres) of identified markers under a
// board pose in the camera frame (as solvePnP gives it). Each marker is taken as a circle at its
// board coordinates in the plane z = 0, its diameter estimated from its ellipse and depth.
// `coordinates` must hold every marker id (else std::out_of_range). `meanDiameter`, when not
// null, receives the mean of the estimated diameters weighted by the markers' sizeFactor.
std::map<int, cv::Vec2f> predictCentreCorrections(const Tesk_1_1::SmartPtr<const CameraSensor>& camera,
                                                  const cv::Mat& rvec, const cv::Mat& tvec,
                                                  const std::map<int, CircularMarker>& markers,
                                                  const std::map<int, cv::Point3f>& coordinates,
                                                  double* meanDiameter = nullptr);

// Reader of a board definition file. Keys: "projectorPlanePts" (N x 4: coded id, x, y, z),
// "additionalMarkerCoordinates" (M x 3, optional: uncoded markers, id = offset + row),
// "coordinateSystemDefinition" (3 rows: origin, X and Y marker ids, optional), "boardID"
// (integer, optional; else parsed from the 8 characters before a 4-character extension of the
// file name), "projectorPlaneContour" (K x 3: outline). Reading adds to the maps.
class BoardDetectorLoader {
 public:
  explicit BoardDetectorLoader(bool useCoordinateSystemDefinition = true);

  // 0, or -1 with the loader unchanged: the file cannot be opened or parsed; a table that is
  // missing (outline, coded markers), empty, no matrix or too narrow; an id or coordinate that
  // is not finite (ids: not an int); no usable coordinate system (with the flag set: neither
  // the file's definition, three coded markers spanning a plane, nor the automatic choice
  // spans one). Numeric matrices of any element type are read by value. Nothing is thrown.
  int readFile(const Tesk_1_1::SmartPtr<const Tesk_1_1::File>& file, int idOffset);
  // A full-constructor detector of the board, with a copy of the outline.
  BoardDetector createDetector(Tesk_1_1::SmartPtr<const CameraSensor> camera, bool detectMarkersOnly) const;

  const std::map<int, cv::Point3f>& codedMarkerCoordinates() const { return state.codedMarkers; }
  const std::map<int, cv::Point3f>& uncodedMarkerCoordinates() const { return state.uncodedMarkers; }
  int boardID() const { return state.boardId; }
  int originID() const { return state.idOrigin; }
  int xID() const { return state.idX; }
  int yID() const { return state.idY; }
  const std::vector<cv::Vec3f>& planeContour() const { return state.outline; }

 private:
  // The loader's state, built aside while a file is read and taken over when it succeeds.
  struct State {
    std::map<int, cv::Point3f> codedMarkers;
    std::map<int, cv::Point3f> uncodedMarkers;
    int boardId = -1;
    int idOrigin = -1, idX = -1, idY = -1;
    std::vector<cv::Vec3f> outline;
  };
  int readInto(const Tesk_1_1::SmartPtr<const Tesk_1_1::File>& file, int idOffset, State& next) const;
  // Origin, X and Y among the coded markers: the ends of the farthest pair and of the farthest
  // pair without the origin. False when no such three markers span a plane.
  static bool updateOXZ(State& state);
  // Re-expresses every marker in the frame of origin, X and Y. False (nothing changed) when the
  // three do not span a plane.
  static bool redefineCoordinateSystemOXY(State& state);

  State state;
  bool useCoordinateSystemDefinition;
};

}  // namespace Orvo
