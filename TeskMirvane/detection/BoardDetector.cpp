/*
 * Finds circular markers in a camera image, names them by ring code or by position, and solves the
 * pose of the marker board relative to the camera. The loader part reads a board definition into a
 * state of its own, may move the markers into a new coordinate system, and hands the result to a
 * new detector. A detection run then goes from blobs to codes, from codes to ids, and from ids to
 * a pose, which is solved again once centre corrections and further markers are known. The steps
 * share the map of identified markers and the stored pose with its validity flag, so the queries
 * on pose, statistics and plane make sense only after a successful run. Failures to find a pose
 * are mostly reported by false or -1, while unknown marker ids and malformed poses raise
 * exceptions.
 */
#include "TeskMirvane/detection/BoardDetector.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/PlaneFit.h"
#include "TeskMirvane/detection/DruAmblerBlobDetector.h"
#include "TeskMirvane/detection/EllipseDetectionDistortionCorrection.h"
#include "TeskMirvane/detection/EllipseFitOptimizer.h"
#include "TeskMirvane/detection/RingCodeDecoder.h"

namespace Orvo {

namespace {

// Maps board coordinates into the camera frame: a point is first rotated by R and then shifted by
// t, so t is where the board's zero point lands.
struct Pose {
  cv::Matx33d R;
  cv::Vec3d t;
  cv::Vec3d apply(const cv::Point3f& p) const { return R * cv::Vec3d(p.x, p.y, p.z) + t; }
};

// The pose as fixed-size values; a rotation of nine values is a matrix, else a rotation vector.
Pose poseOf(const cv::Mat& rvec, const cv::Mat& tvec) {
  // A detector that has not solved a pose holds no three or nine values here, so asking for its
  // pose raises instead of reading past the end of the data.
  if (rvec.total() != 3 && rvec.total() != 9) ORVO_THROW("No board pose.");
  if (tvec.total() != 3) ORVO_THROW("No board pose.");
  Pose pose;
  cv::Mat r, t;
  rvec.convertTo(r, CV_64F);
  tvec.convertTo(t, CV_64F);
  // Nine values are taken row by row as the matrix itself, whatever the shape they arrive in.
  // Three values are made a column and go through Rodrigues.
  if (r.total() == 9) {
    pose.R = cv::Matx33d(r.reshape(1, 3));
  } else {
    cv::Mat R;
    cv::Rodrigues(r.reshape(1, 3), R);
    pose.R = cv::Matx33d(R);
  }
  pose.t = cv::Vec3d(t.ptr<double>()[0], t.ptr<double>()[1], t.ptr<double>()[2]);
  return pose;
}

// Whether points lie on one line (or one point) up to float rounding of their coordinates.
bool collinear(const std::vector<cv::Point3d>& points) {
  if (points.size() < 3) return true;
  cv::Point3d mean(0, 0, 0);
  for (const cv::Point3d& p : points) mean += p;
  mean *= 1.0 / static_cast<double>(points.size());
  cv::Matx33d scatter = cv::Matx33d::zeros();
  for (const cv::Point3d& p : points) {
    const cv::Vec3d d(p.x - mean.x, p.y - mean.y, p.z - mean.z);
    scatter += d * d.t();
  }
  cv::Vec3d values;
  // The eigenvalues come back in descending order, so values[0] is the spread along the best line
  // and values[1] the largest spread across it. The negated comparisons below also count NaN as
  // collinear.
  cv::eigen(scatter, values);
  // Eigenvalues are squared spreads: the second spread below 1e-6 of the first is a line.
  return !(values[0] > 0.0) || !(values[1] > 1e-12 * values[0]);
}

// Whether fewer than four of the points are in general position: all of them, or all but one,
// on one line (or coincident). A homography or a pose of a plane needs four with no three on a
// line. Among any three points at most one lies off such a line, so the lines through two of
// the first three are the only candidates.
bool degenerateForPlane(const std::vector<cv::Point3d>& points) {
  if (points.size() < 4) return true;
  double extent = 0.0;
  for (const cv::Point3d& p : points) extent = std::max(extent, cv::norm(p - points[0]));
  if (!(extent > 0.0)) return true;
  // The tolerance scales with the board, so the test does not depend on the unit: for points
  // reaching 500 from the first one, a point counts as off the line beyond 0.0005.
  const double tolerance = 1e-6 * extent;
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& pair : pairs) {
    const cv::Point3d a = points[pair[0]], d = points[pair[1]] - a;
    const double length = cv::norm(d);
    // Two coincident points give no direction and would make the division by length below
    // meaningless, so this pair is passed over.
    if (!(length > tolerance)) continue;
    // The length of the cross product divided by the length of d is the distance of p from the
    // line through the pair. Counting stops at the second point off the line, since that already
    // rules this line out.
    size_t off = 0;
    for (const cv::Point3d& p : points)
      if (cv::norm((p - a).cross(d)) / length > tolerance && ++off > 1) break;
    if (off <= 1) return true;
  }
  return false;
}

// The differences are formed in float, the precision the coordinates are stored in, and only
// squared and summed in double.
double lengthOf(const cv::Point3f& a, const cv::Point3f& b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy + static_cast<double>(dz) * dz);
}

double distanceOf(const cv::Point2f& a, const cv::Point2f& b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
}

// The board coordinates of a marker id; an id the map lacks raises std::out_of_range
// "invalid map<K, T> key", the message callers of the detector are given.
const cv::Point3f& lookUp(const std::map<int, cv::Point3f>& markers, int id) {
  // A plain find with a throw is used because operator[] would need a mutable map and would
  // silently add a marker at the zero point.
  const auto it = markers.find(id);
  if (it == markers.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

// Accepts only a three-value rotation, unlike poseOf, which also takes a matrix of nine.
// checkRange rejects NaN and infinity.
bool finitePose(const cv::Mat& rvec, const cv::Mat& tvec) {
  return rvec.total() == 3 && tvec.total() == 3 && cv::checkRange(rvec) && cv::checkRange(tvec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and copying

BoardDetector::BoardDetector(Tesk_1_1::SmartPtr<const CameraSensor> cameraIn, bool markersOnly)
    : camera(std::move(cameraIn)), detectMarkersOnly(markersOnly) {
  if (!camera) ORVO_THROW("No camera.");
  // The threshold range starts from the blob detector's own defaults and is used by detect where
  // the caller passes no values.
  const DruAmblerBlobDetector::Params defaults;
  minThreshold = defaults.minThreshold;
  maxThreshold = defaults.maxThreshold;
  thresholdStep = defaults.thresholdStep;
  // The plane stays NaN until detectColorPlane succeeds. Distances to it are then NaN as well, and
  // as comparisons with NaN are false, getPtsOnBoard selects no point.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  planePoint = planeNormal = Tesk_1_1::Vec3d<double>(nan, nan, nan);
}

BoardDetector::BoardDetector(Tesk_1_1::SmartPtr<const CameraSensor> cameraIn, bool markersOnly, int boardIDIn,
                             int idOriginIn, int idXIn, int idYIn, const std::map<int, cv::Point3f>& coded,
                             const std::map<int, cv::Point3f>& uncoded)
    : BoardDetector(std::move(cameraIn), markersOnly) {
  // The delegated constructor has already checked the camera and set the defaults, so only the
  // board definition is left to fill in.
  boardId = boardIDIn;
  idOrigin = idOriginIn;
  idX = idXIn;
  idY = idYIn;
  codedMarkers = coded;
  uncodedMarkers = uncoded;
}

// Copying a cv::Mat shares its data, so pose and image are cloned; otherwise a change made in
// place through one detector would show in the other. A new member has to be added here and in the
// assignment operator by hand.
BoardDetector::BoardDetector(const BoardDetector& other)
    : orientationValid(other.orientationValid),
      rvec(other.rvec.clone()),
      tvec(other.tvec.clone()),
      camera(other.camera),
      image(other.image.clone()),
      planePoint(other.planePoint),
      planeNormal(other.planeNormal),
      codedMarkers(other.codedMarkers),
      uncodedMarkers(other.uncodedMarkers),
      identifiedMarkers(other.identifiedMarkers),
      outline(other.outline),
      currentOutline(other.currentOutline),
      idOrigin(other.idOrigin),
      idX(other.idX),
      idY(other.idY),
      minThreshold(other.minThreshold),
      maxThreshold(other.maxThreshold),
      thresholdStep(other.thresholdStep),
      boardId(other.boardId),
      numUnknownMarkers(other.numUnknownMarkers),
      detectMarkersOnly(other.detectMarkersOnly),
      onsiteCalibrationMode(other.onsiteCalibrationMode) {}

BoardDetector& BoardDetector::operator=(const BoardDetector& other) {
  // Assigning a detector to itself returns early and saves cloning the matrices onto themselves.
  if (this == &other) return *this;
  orientationValid = other.orientationValid;
  rvec = other.rvec.clone();
  tvec = other.tvec.clone();
  camera = other.camera;
  image = other.image.clone();
  planePoint = other.planePoint;
  planeNormal = other.planeNormal;
  codedMarkers = other.codedMarkers;
  uncodedMarkers = other.uncodedMarkers;
  identifiedMarkers = other.identifiedMarkers;
  outline = other.outline;
  currentOutline = other.currentOutline;
  idOrigin = other.idOrigin;
  idX = other.idX;
  idY = other.idY;
  minThreshold = other.minThreshold;
  maxThreshold = other.maxThreshold;
  thresholdStep = other.thresholdStep;
  boardId = other.boardId;
  numUnknownMarkers = other.numUnknownMarkers;
  detectMarkersOnly = other.detectMarkersOnly;
  onsiteCalibrationMode = other.onsiteCalibrationMode;
  return *this;
}

BoardDetector::~BoardDetector() = default;

void BoardDetector::setOnsiteCalibrationMode(bool onsite) { onsiteCalibrationMode = onsite; }

// ---------------------------------------------------------------------------------------------
// Detection pipeline

void BoardDetector::setImage(const cv::Mat& input) {
  cv::Mat grey;
  // Of three channels only the middle one is used, which is green in both BGR and RGB order. Other
  // input is cloned because the normalisation below works in place and would otherwise alter the
  // caller's image.
  if (input.channels() == 3) {
    cv::extractChannel(input, grey, 1);
  } else {
    grey = input.clone();
  }
  // An empty image is stored as it is, since the normalisation and the filter need pixels to work
  // on.
  if (grey.empty()) {
    image = grey;
    return;
  }
  // Stretches the grey values to the full range, so that the thresholds mean the same in dark and
  // bright images. With values from 50 to 150, a pixel of 75 becomes 63.75, stored as 64 in an
  // 8-bit image.
  cv::normalize(grey, grey, 0, 255, cv::NORM_MINMAX, -1, cv::noArray());
  cv::Mat filtered;
  // The bilateral filter smooths noise but keeps the marker edges sharp. It cannot work in place,
  // hence the second matrix.
  cv::bilateralFilter(grey, filtered, 3, 40.0, 40.0);
  image = filtered;
}

// Runs the whole pipeline and returns the number of identified markers, or -1 when no pose could
// be solved. In markers-only mode it stops after reading the codes, and the result may then be 0
// but not -1.
int BoardDetector::detect(const cv::Mat& input, bool /*flag*/, bool refine, bool reverseCode, const int* minT,
                          const int* maxT, const int* step) {
  setImage(input);
  identifiedMarkers.clear();
  numUnknownMarkers = 0;
  // The pose goes with the markers it came from, also when a step below throws.
  if (!detectMarkersOnly) orientationValid = false;

  DruAmblerBlobDetector::Params params;
  params.numRefinementPasses = 1;
  // On-site mode uses fixed thresholds and ignores those passed in or stored, and it chooses the
  // area limits by image size. An image of 640 by 480 has exactly 307200 pixels and still counts
  // as small. The product is formed in double so that it cannot overflow an int.
  if (onsiteCalibrationMode) {
    const bool small = static_cast<double>(image.rows) * image.cols <= 307200.0;
    params.minArea = small ? 15.0f : 50.0f;
    params.maxArea = small ? 2500.0f : 10000.0f;
    params.minRepeatability = 1;
    params.minThreshold = 0;
    params.maxThreshold = 1;
    params.thresholdStep = 10;
  } else {
    params.minArea = 10.0f;
    params.maxArea = 10000.0f;
    params.minRepeatability = 2;
    // A null pointer means that the caller leaves this value to the detector's stored setting; the
    // three can be overridden one by one.
    params.minThreshold = minT ? *minT : minThreshold;
    params.maxThreshold = maxT ? *maxT : maxThreshold;
    params.thresholdStep = step ? *step : thresholdStep;
  }
  std::vector<CircularMarker> blobs;
  DruAmblerBlobDetector(params).detect(image, blobs);

  // Codes are read in parallel into one slot per blob and stored in blob order, so the result
  // does not depend on the number of threads.
  struct Reading {
    // A code of -1 marks a blob on which no ring code was read; the loop after the parallel part
    // relies on this default.
    int code = -1;
    double factor = 1.0, angle = 0.0;
  };
  std::vector<Reading> readings(blobs.size());
  if (!blobs.empty()) {
    const RingCodeDecoder decoder(image, 6.0f, 12, reverseCode);
    // An exception must not leave an OpenMP parallel region, as that would end the program. One of
    // them is kept here under the critical section and raised again after the loop.
    std::exception_ptr failure;
    const int count = static_cast<int>(blobs.size());
#pragma omp parallel for schedule(dynamic, 8)
    for (int i = 0; i < count; ++i) {
      try {
        double factor = 1.0, angle = 0.0, third = 0.0;
        const int code = decoder.getId(blobs[i].ellipse, &factor, &angle, &third);
        // Each iteration writes only the slot of its own blob, so the threads need no lock for the
        // results.
        if (code >= 0) readings[i] = {code, factor, angle};
      } catch (...) {
#pragma omp critical
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  // Blobs without a code are of use only if the board defines plain markers they could stand for;
  // otherwise they are dropped at once.
  const bool keepUncoded = !uncodedMarkers.empty();
  for (size_t i = 0; i < blobs.size(); ++i) {
    CircularMarker& blob = blobs[i];
    const Reading& r = readings[i];
    blob.sizeFactor = 1.0;
    if (r.code < 0) {
      blob.codeRadiusFactor = 1.0;
      blob.codeAngle = 0.0;
      if (!keepUncoded) continue;
    } else {
      blob.codeRadiusFactor = r.factor;
      blob.codeAngle = r.angle;
      // Marker ids are the ring code plus 1000, so code 7 is marker 1007. A code the board does
      // not list is counted as unknown and dropped, and this happens before the quality check, so
      // poor blobs count too.
      blob.id = r.code + 1000;
      if (codedMarkers.count(blob.id) == 0) {
        ++numUnknownMarkers;
        continue;
      }
    }
    // Written as a negation so that a NaN quality is dropped along with zero and negative ones.
    if (!(blob.quality > 0.0)) continue;
    if (r.code >= 0) {
      // If two blobs read the same code, the later one in blob order replaces the earlier.
      identifiedMarkers[blob.id] = blob;
    } else {
      unidentifiedMarkers.push_back(blob);
    }
  }
  // No pose is wanted in this mode, so the stored pose and its flag are left as they were.
  if (detectMarkersOnly) return static_cast<int>(identifiedMarkers.size());

  // Plain markers can be named only now, because their expected image positions are derived from
  // the coded markers found above.
  assignIDsToDetectedMarkers(unidentifiedMarkers);
  // The three-marker completion of the pose step still needs the blobs; they go afterwards.
  const bool posed = calcOrientation(false);
  unidentifiedMarkers.clear();
  if (!posed) return -1;

  double meanDiameter = 0.0;
  const std::map<int, cv::Point3f> coordinates = getAllMarkerCoordinates();
  // The centre of a projected circle is not the projection of its centre, and the offset depends
  // on the pose. So a first pose is solved from the measured centres, the corrections are
  // predicted from it, and the pose is solved again with them applied.
  const std::map<int, cv::Vec2f> corrections =
      predictCentreCorrections(camera, rvec, tvec, identifiedMarkers, coordinates, &meanDiameter);
  for (auto& [id, marker] : identifiedMarkers) marker.correction = corrections.at(id);
  if (!calcOrientation(false)) return -1;

  // Looks for coded markers the blob search missed. The pose tells where they should appear and
  // the mean diameter how large, so without a usable diameter there is nothing to predict.
  if (refine && std::isfinite(meanDiameter) && meanDiameter > 0.0) {
    EllipseFitOptimizer optimizer(image);
    const EllipseDetectionDistortionCorrection prediction =
        EllipseDetectionDistortionCorrection::forCameraFramePose(rvec, tvec, camera);
    std::vector<int> candidates;
    std::vector<EllipseDetectionDistortionCorrection::Circle> circles;
    for (const auto& [id, p] : codedMarkers) {
      if (identifiedMarkers.count(id)) continue;
      candidates.push_back(id);
      // The circles are taken to lie in the board's xy plane, hence the normal along z. All get
      // half the mean diameter as radius, since the true size of a missed marker was not measured.
      circles.push_back({cv::Point3d(p.x, p.y, p.z), cv::Vec3d(0, 0, 1), static_cast<float>(0.5 * meanDiameter)});
    }
    std::vector<cv::RotatedRect> predicted;
    if (!circles.empty()) prediction.getCorrections(circles, nullptr, &predicted);
    const RingCodeDecoder decoder(image, 6.0f, 12, reverseCode);
    // candidates, circles and predicted run in parallel, so index k means the same marker in all
    // three.
    for (size_t k = 0; k < candidates.size(); ++k) {
      const int id = candidates[k];
      const cv::RotatedRect fitted = optimizer.optimize(predicted[k], 0.0, {}, nullptr, nullptr);
      if (!optimizer.success()) continue;
      double factor = 1.0, angle = 0.0, third = 0.0;
      const int code = decoder.getId(fitted, &factor, &angle, &third);
      // The fit is accepted only if the ring code read from it gives exactly the expected marker:
      // for marker 1007 the code must be 7. This keeps a fit that slid onto a neighbour or onto
      // clutter out of the pose.
      if (code < 0 || code + 1000 != id) continue;
      CircularMarker found;
      found.ellipse = fitted;
      found.codeAngle = angle;
      found.quality = 1.0;
      found.id = id;
      found.codeRadiusFactor = 1.0;
      // The correction is computed per map of markers, so the single new marker is wrapped in a
      // map of one entry.
      std::map<int, CircularMarker> one{{id, found}};
      found.correction = predictCentreCorrections(camera, rvec, tvec, one, coordinates).at(id);
      identifiedMarkers[id] = found;
    }
  }
  // Solves once more so that the pose also rests on the markers added by the refinement.
  if (!calcOrientation(false)) return -1;

  const Pose pose = poseOf(rvec, tvec);
  currentOutline.clear();
  for (const cv::Vec3f& p : outline) {
    // The outline is defined in board coordinates; the current outline is the same polygon carried
    // into the camera frame by the final pose.
    const cv::Vec3d q = pose.apply(cv::Point3f(p[0], p[1], p[2]));
    currentOutline.emplace_back(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]));
  }
  return static_cast<int>(identifiedMarkers.size());
}

// Predicts for each marker how far its ellipse centre lies from the projected circle centre. It
// needs a solved pose and raises std::out_of_range if a marker has no entry in coordinates. An
// empty marker map gives an empty result and a mean diameter of 0.
std::map<int, cv::Vec2f> predictCentreCorrections(const Tesk_1_1::SmartPtr<const CameraSensor>& camera,
                                                  const cv::Mat& rvec, const cv::Mat& tvec,
                                                  const std::map<int, CircularMarker>& markers,
                                                  const std::map<int, cv::Point3f>& coordinates, double* meanDiameter) {
  std::map<int, cv::Vec2f> out;
  if (meanDiameter) *meanDiameter = 0.0;
  if (markers.empty()) return out;
  const Pose pose = poseOf(rvec, tvec);
  EllipseDetectionDistortionCorrection prediction =
      EllipseDetectionDistortionCorrection::forCameraFramePose(rvec, tvec, camera);
  std::vector<cv::RotatedRect> ellipses;
  // The ellipses, diameters and corrections are plain lists without ids. They are matched up again
  // by walking the same map in the same ascending id order, which the counter i follows in both
  // loops below.
  for (const auto& [id, m] : markers) ellipses.push_back(m.ellipse);
  const std::vector<double> normed = prediction.getNormedRealWorldDiameters(ellipses);
  std::vector<EllipseDetectionDistortionCorrection::Circle> circles;
  double sum = 0.0;
  size_t i = 0;
  for (const auto& [id, m] : markers) {
    const cv::Point3f& p = lookUp(coordinates, id);
    const double z = pose.apply(p)[2];
    // The normed diameter is multiplied by the marker's depth in the camera frame to get the real
    // one: 0.01 at a depth of 800 gives a diameter of 8 and thus a radius of 4.
    const double diameter = normed[i++] * z;
    sum += diameter * m.sizeFactor;
    circles.push_back({cv::Point3d(p.x, p.y, p.z), cv::Vec3d(0, 0, 1), static_cast<float>(0.5 * diameter)});
  }
  if (meanDiameter) *meanDiameter = sum / static_cast<double>(markers.size());
  const std::vector<cv::Vec2d> corrections = prediction.getCorrections(circles);
  i = 0;
  for (const auto& entry : markers) {
    const cv::Vec2d& c = corrections[i++];
    out[entry.first] = cv::Vec2f(static_cast<float>(c[0]), static_cast<float>(c[1]));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Identification and pose

void BoardDetector::assignIDsToDetectedMarkers() { assignIDsToDetectedMarkers(unidentifiedMarkers); }

// Names plain blobs through a homography from the board plane to the image, fitted to the coded
// markers already identified. It returns without changes when those do not determine a homography.
// The blobs are taken by value, so the caller's list stays intact for the three-marker completion.
void BoardDetector::assignIDsToDetectedMarkers(std::vector<CircularMarker> blobs) {
  if (blobs.empty()) return;
  std::vector<cv::Point2d> source, target;
  std::vector<cv::Point3d> sourcePoints;
  for (const auto& [id, p] : codedMarkers) {
    const auto it = identifiedMarkers.find(id);
    if (it == identifiedMarkers.end()) continue;
    source.emplace_back(p.x, p.y);
    // The homography sees only x and y, so the degeneracy check has to judge the same flattened
    // points; a spread in z alone would not help.
    sourcePoints.emplace_back(p.x, p.y, 0.0);
    target.emplace_back(it->second.correctedCenter());
  }
  if (degenerateForPlane(sourcePoints)) return;
  cv::Mat H;
  try {
    // Method 0 is a least-squares fit over all the points. The threshold, iteration count and
    // confidence after it matter only to the robust methods.
    H = cv::findHomography(source, target, 0, 3.0, cv::noArray(), 2000, 0.995);
  } catch (const cv::Exception&) {
    return;
  }
  if (H.empty() || !cv::checkRange(H)) return;
  std::vector<int> ids;
  std::vector<cv::Point2f> board;
  for (const auto& [id, p] : uncodedMarkers) {
    ids.push_back(id);
    board.emplace_back(p.x, p.y);
  }
  if (board.empty()) return;
  std::vector<cv::Point2f> predicted;
  cv::perspectiveTransform(board, predicted, H);
  for (const CircularMarker& blob : blobs) {
    const cv::Point2f c = blob.correctedCenter();
    for (size_t k = 0; k < predicted.size(); ++k) {
      const float dx = predicted[k].x - c.x, dy = predicted[k].y - c.y;
      // The limit is one pixel, compared as a square to save the root: an offset of (0.6, 0.7)
      // gives 0.85 and matches, (0.8, 0.7) gives 1.13 and does not. The first marker in id order
      // within the limit is taken, not the nearest.
      if (dx * dx + dy * dy < 1.0f) {
        identifiedMarkers[ids[k]] = blob;
        break;
      }
    }
  }
}

// With exactly three usable markers a pose is still out of reach, so this predicts where the plain
// markers should appear and adopts nearby blobs. The three must be coded markers; another id among
// them raises std::out_of_range. It returns true when at least one blob was adopted.
bool BoardDetector::identifyUncodedMarkerToReach4DetectedMarkers() {
  std::vector<std::pair<int, const CircularMarker*>> usable;
  for (const auto& [id, m] : identifiedMarkers)
    if (m.quality >= 0.0) usable.emplace_back(id, &m);
  if (usable.size() != 3) return false;
  const cv::Point2f c0 = usable[0].second->ellipse.center;
  const cv::Point2f u = usable[1].second->ellipse.center - c0;
  const cv::Point2f v = usable[2].second->ellipse.center - c0;
  const cv::Point3f b0 = lookUp(codedMarkers, usable[0].first);
  const cv::Point3f b1 = lookUp(codedMarkers, usable[1].first);
  const cv::Point3f b2 = lookUp(codedMarkers, usable[2].first);
  // The columns are the board edges from the first marker to the second and third. Each plain
  // marker is written as s times one edge plus t times the other, and the same s and t are then
  // applied to the image edges u and v.
  Eigen::Matrix<float, 3, 2> A;
  A << b1.x - b0.x, b2.x - b0.x, b1.y - b0.y, b2.y - b0.y, b1.z - b0.z, b2.z - b0.z;
  const Eigen::ColPivHouseholderQR<Eigen::Matrix<float, 3, 2>> qr(A);
  // Three markers on one line predict nothing.
  if (qr.rank() < 2) return false;

  std::map<int, CircularMarker> candidates;
  for (const auto& [id, p] : uncodedMarkers) {
    const Eigen::Vector3f rhs(p.x - b0.x, p.y - b0.y, p.z - b0.z);
    const Eigen::Vector2f st = qr.solve(rhs);
    // Example: for board markers at (0,0), (100,0) and (0,100), a plain one at (50,50) gives s = t
    // = 0.5. With c0 = (300,300), u = (200,0) and v = (0,180) it is expected at (400,390).
    // Perspective is ignored, so this is an approximation.
    const cv::Point2f predicted(c0.x + static_cast<float>(static_cast<double>(st[0]) * u.x) +
                                    static_cast<float>(static_cast<double>(st[1]) * v.x),
                                c0.y + static_cast<float>(static_cast<double>(st[0]) * u.y) +
                                    static_cast<float>(static_cast<double>(st[1]) * v.y));
    const CircularMarker* nearest = nullptr;
    double best = 0.0;
    for (const CircularMarker& blob : unidentifiedMarkers) {
      const double dx = static_cast<double>(blob.ellipse.center.x) - predicted.x;
      const double dy = static_cast<double>(blob.ellipse.center.y) - predicted.y;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (!nearest || d < best) nearest = &blob, best = d;
    }
    // The blob must lie closer than 3 pixels, a wider limit than the one pixel used with the
    // homography, as the prediction here is coarser.
    if (nearest && best < 3.0) candidates[id] = *nearest;
  }
  if (candidates.empty()) return false;
  // Adopted blobs are added only after the search; usable holds pointers into this map, and the
  // predictions should rest on the three original markers alone.
  for (const auto& [id, blob] : candidates) identifiedMarkers[id] = blob;
  return true;
}

// A coded marker wins if an id is in both maps, the same precedence as in getAllMarkerCoordinates.
// An id in neither raises std::out_of_range. The reference points into the detector's own map.
const cv::Point3f& BoardDetector::coordinatesOf(int id) const {
  const auto coded = codedMarkers.find(id);
  return coded != codedMarkers.end() ? coded->second : lookUp(uncodedMarkers, id);
}

// Pairs board points with corrected image centres, index by index and in ascending id order.
// Markers with a negative or NaN quality are left out, and calcOrientation relies on both the
// order and this filter.
BoardDetector::Correspondences BoardDetector::usableCorrespondences(
    const std::map<int, CircularMarker>& markers) const {
  Correspondences c;
  for (const auto& [id, m] : markers) {
    if (!(m.quality >= 0.0)) continue;
    c.object.push_back(coordinatesOf(id));
    c.image.push_back(m.correctedCenter());
  }
  return c;
}

// Solves a pose from paired points and returns false if there is none. The outputs are written
// only after the checks have passed, so a failed attempt leaves the caller's matrices alone.
bool BoardDetector::solvePose(const Correspondences& c, cv::Mat& rvecOut, cv::Mat& tvecOut) const {
  std::vector<cv::Point3d> points;
  for (const cv::Point3f& p : c.object) points.emplace_back(p.x, p.y, p.z);
  // The camera's pose estimation throws or gives nonsense for these; they have no pose.
  if (degenerateForPlane(points)) return false;
  cv::Mat r, t;
  bool ok = false;
  try {
    ok = camera->solvePnP(c.object, c.image, r, t, false, 0);
  } catch (const cv::Exception&) {
    return false;
  }
  if (!ok || !finitePose(r, t)) return false;
  // Whatever type and shape the camera returns, the pose is kept as two double columns of three
  // values, which the rest of the class can then count on.
  r.convertTo(rvecOut, CV_64F);
  t.convertTo(tvecOut, CV_64F);
  rvecOut = rvecOut.reshape(1, 3);
  tvecOut = tvecOut.reshape(1, 3);
  return true;
}

std::vector<cv::Point2f> BoardDetector::project(const std::vector<cv::Point3f>& points, const cv::Mat& rvecIn,
                                                const cv::Mat& tvecIn) const {
  std::vector<cv::Point2f> out;
  // Returning before the pose is read means that an empty list needs no valid pose.
  if (points.empty()) return out;
  const Pose pose = poseOf(rvecIn, tvecIn);
  std::vector<cv::Point3d> inCamera;
  for (const cv::Point3f& p : points) {
    const cv::Vec3d q = pose.apply(p);
    inCamera.emplace_back(q[0], q[1], q[2]);
  }
  // The pose already ends in the camera frame: no extrinsics on top.
  std::vector<cv::Point2d> projected;
  camera->projectPoints(inCamera, projected, false, false);
  for (const cv::Point2d& q : projected) out.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y));
  return out;
}

// Mean distance in pixels between the measured centres and the board points projected with the
// given pose; the measure used to compare poses when looking for an outlier.
double BoardDetector::meanDistance(const Correspondences& c, const cv::Mat& r, const cv::Mat& t) const {
  if (c.object.empty()) return 0.0;
  const std::vector<cv::Point2f> predicted = project(c.object, r, t);
  double sum = 0.0;
  for (size_t i = 0; i < predicted.size(); ++i) sum += distanceOf(c.image[i], predicted[i]);
  return sum / static_cast<double>(predicted.size());
}

bool BoardDetector::solvePosition(const std::map<int, CircularMarker>& markers, cv::Mat& rvecOut,
                                  cv::Mat& tvecOut) const {
  return solvePose(usableCorrespondences(markers), rvecOut, tvecOut);
}

// Projects the board position of each given marker and returns the results by id. Only the ids are
// used, not the measured ellipses.
std::map<int, cv::Point2f> BoardDetector::getCalculatedCenters(const std::map<int, CircularMarker>& markers,
                                                               const cv::Mat& rvecIn, const cv::Mat& tvecIn) const {
  std::vector<cv::Point3f> points;
  for (const auto& entry : markers) points.push_back(coordinatesOf(entry.first));
  const std::vector<cv::Point2f> projected = project(points, rvecIn, tvecIn);
  std::map<int, cv::Point2f> out;
  size_t i = 0;
  for (const auto& entry : markers) out[entry.first] = projected[i++];
  return out;
}

// Solves the pose from the identified markers and stores it. The flag is cleared first, so that
// each early return reports an invalid pose even though the matrices may still hold an older one.
// With removeOutlier set, at most one marker is dropped per call.
bool BoardDetector::calcOrientation(bool removeOutlier) {
  orientationValid = false;
  auto usableCount = [this] {
    size_t n = 0;
    for (const auto& entry : identifiedMarkers) n += entry.second.quality >= 0.0;
    return n;
  };
  size_t n = usableCount();
  // Without plain markers on the board there is nothing that could complete a set of fewer than
  // four, so the attempt ends here.
  if (n < 4 && uncodedMarkers.empty()) return false;
  if (n == 3) {
    if (!identifyUncodedMarkerToReach4DetectedMarkers()) return false;
    n = usableCount();
  }
  if (n < 4) return false;
  const Correspondences all = usableCorrespondences(identifiedMarkers);
  cv::Mat r, t;
  if (!solvePose(all, r, t)) return false;
  rvec = r;
  tvec = t;
  orientationValid = true;
  // Leaving one marker out must still leave four for a pose, so the outlier search needs at least
  // five.
  if (!removeOutlier || n < 5) return true;

  // Leave each marker out in turn (ascending id); the subsets keep the others' order.
  const double meanError = meanDistance(all, rvec, tvec);
  std::vector<int> ids;
  for (const auto& [id, m] : identifiedMarkers)
    if (m.quality >= 0.0) ids.push_back(id);
  int best = -1;
  double bestError = 0.0;
  cv::Mat bestR, bestT;
  Correspondences subset;
  for (size_t k = 0; k < ids.size(); ++k) {
    // The subset is rebuilt from the full lists for each k. The position k in these lists belongs
    // to ids[k], because both were built from the same map with the same quality test.
    subset.object.assign(all.object.begin(), all.object.end());
    subset.image.assign(all.image.begin(), all.image.end());
    subset.object.erase(subset.object.begin() + static_cast<std::ptrdiff_t>(k));
    subset.image.erase(subset.image.begin() + static_cast<std::ptrdiff_t>(k));
    cv::Mat rk, tk;
    // A subset without a pose, for instance because the rest lie on one line, cannot nominate its
    // marker as the outlier.
    if (!solvePose(subset, rk, tk)) continue;
    const double error = meanDistance(subset, rk, tk);
    if (best < 0 || error < bestError) best = static_cast<int>(k), bestError = error, bestR = rk, bestT = tk;
  }
  // A marker goes only if the fit without it is more than 50 times better. With a mean error of
  // 10.2 pixels, a best error of 0.2 gives a limit of 10 and the marker is removed; 0.3 gives 15
  // and it stays.
  if (best >= 0 && meanError > 50.0 * bestError) {
    identifiedMarkers.erase(ids[static_cast<size_t>(best)]);
    // The pose of the winning subset is already known, so it is taken over without solving again.
    rvec = bestR;
    tvec = bestT;
    orientationValid = true;
  }
  return orientationValid;
}

// Hands out clones so that the caller cannot alter the stored pose. The outputs are filled even
// when the result is false, so the return value has to be checked.
bool BoardDetector::getOrientation(cv::Mat& rvecOut, cv::Mat& tvecOut) const {
  rvecOut = rvec.clone();
  tvecOut = tvec.clone();
  return orientationValid;
}

// Position of a marker in the camera frame. An id the board lacks raises std::out_of_range, and so
// does a missing pose through the check in poseOf, with its own exception.
Tesk_1_1::Vec3d<double> BoardDetector::frameCoordinates(int id) const {
  const cv::Point3f p = coordinatesOf(id);
  const cv::Vec3d q = poseOf(rvec, tvec).apply(p);
  return Tesk_1_1::Vec3d<double>(q[0], q[1], q[2]);
}

// ---------------------------------------------------------------------------------------------
// Quality and plane

StatisticVal<double> BoardDetector::getStats() const {
  // The prediction is made from the same marker map, so the lookup by id below finds an entry for
  // each marker. Markers of negative quality count here, although the pose leaves them out.
  const std::map<int, cv::Point2f> predicted = getCalculatedCenters(identifiedMarkers, rvec, tvec);
  StatisticValSet<double> set;
  for (const auto& [id, m] : identifiedMarkers) set.addValue(distanceOf(m.correctedCenter(), predicted.at(id)));
  set.finish();
  StatisticVal<double> out;
  out.mean = set.mean;
  out.minimum = set.minimum;
  out.maximum = set.maximum;
  out.deviation = set.deviation;
  return out;
}

double BoardDetector::getRMS() const {
  // The result is the mean reprojection distance in pixels, not a root of squares; -1 stands for
  // no valid pose, which a real distance cannot be.
  if (!orientationValid) return -1.0;
  return getStats().mean;
}

// Measures how well two independent poses agree. The eight leftmost markers in the image give one
// pose, the rest the other; the centre of the eight is carried into the camera frame by the first
// and back to the board by the second. The result is the shift in board units, 0 for perfect
// agreement, or -1 if the test cannot be made.
double BoardDetector::getOrientationTestQuality() const {
  // Fifteen markers split into eight and seven, which leaves both halves above the four a pose
  // needs.
  if (identifiedMarkers.size() < 15) return -1.0;
  std::vector<std::pair<int, CircularMarker>> sorted(identifiedMarkers.begin(), identifiedMarkers.end());
  // The stable sort keeps markers with equal x in ascending id order, so the split is the same on
  // each call.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.ellipse.center.x < b.second.ellipse.center.x; });
  // Both halves know the plain markers too, so that identified plain markers take part.
  BoardDetector left(camera, false, boardId, idOrigin, idX, idY, codedMarkers, uncodedMarkers);
  BoardDetector right(camera, false, boardId, idOrigin, idX, idY, codedMarkers, uncodedMarkers);
  for (size_t i = 0; i < sorted.size(); ++i)
    (i < 8 ? left : right).setDetectedMarkerCoordinate(sorted[i].first, sorted[i].second);
  if (!left.calcOrientation(false) || !right.calcOrientation(false)) return -1.0;

  const std::map<int, cv::Point3f> coordinates = getAllMarkerCoordinates();
  cv::Point3f m(0.f, 0.f, 0.f);
  for (size_t i = 0; i < 8; ++i) m += lookUp(coordinates, sorted[i].first);
  m *= 1.0f / 8.0f;
  const Pose a = poseOf(left.rvec, left.tvec);
  const Pose b = poseOf(right.rvec, right.tvec);
  const cv::Vec3d q = a.apply(m);
  const cv::Vec3f qf(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]));
  // For a rotation the transpose is the inverse, so this undoes the right half's pose: first the
  // shift, then the rotation.
  const cv::Vec3d back = b.R.t() * (cv::Vec3d(qf[0], qf[1], qf[2]) - b.t);
  const cv::Point3f mb(static_cast<float>(back[0]), static_cast<float>(back[1]), static_cast<float>(back[2]));
  return lengthOf(m, mb);
}

// Fits a plane to the coded markers in board coordinates and carries it into the camera frame with
// the current pose. The stored plane and the outputs change only on success; otherwise the result
// is -1.
double BoardDetector::detectColorPlane(Tesk_1_1::Vec3d<double>& point, Tesk_1_1::Vec3d<double>& normal) {
  if (!orientationValid || !finitePose(rvec, tvec)) return -1.0;
  std::vector<Tesk_1_1::Vec3d<double>> points;
  for (const auto& [id, p] : codedMarkers) points.emplace_back(p.x, p.y, p.z);
  const ScanPtListIterator iterator(points, 0, 0, 0, 0);
  ExtractPlaneParam plane;
  plane.setPtIterator(&iterator);
  if (!plane.calcPlaneParam(1)) return -1.0;
  const Pose pose = poseOf(rvec, tvec);
  const cv::Vec3d n(plane.normal().x, plane.normal().y, plane.normal().z);
  const cv::Vec3d c(plane.point().x, plane.point().y, plane.point().z);
  cv::Vec3d nCam = pose.R * n;
  // A fitted normal may point either way. It is turned so that its z is not positive, which makes
  // it point back towards the camera, as the view runs along positive z.
  if (nCam[2] > 0.0) nCam = -nCam;
  const cv::Vec3d pCam = pose.R * c + pose.t;
  planePoint = Tesk_1_1::Vec3d<double>(pCam[0], pCam[1], pCam[2]);
  planeNormal = Tesk_1_1::Vec3d<double>(nCam[0], nCam[1], nCam[2]);
  point = planePoint;
  normal = planeNormal;
  // Distance of the plane from the camera's zero point: with the normal (0,0,-1) and a plane point
  // at depth 500, the product is -500 and the result 500.
  return -nCam.dot(pCam);
}

// Signed distance in the camera frame, positive on the side the normal points to. The point must
// be given in camera coordinates, not board coordinates.
double BoardDetector::getDistance(const cv::Point3f& p) const {
  return (p.x - planePoint.x) * planeNormal.x + (p.y - planePoint.y) * planeNormal.y +
         (p.z - planePoint.z) * planeNormal.z;
}

// Collects the indices of points strictly closer to the plane than the tolerance, on either side;
// a tolerance of 0 therefore selects none.
void BoardDetector::getPtsOnBoard(const std::vector<cv::Point3f>& points, std::vector<int>& indices,
                                  double tolerance) const {
  indices.clear();
  for (size_t i = 0; i < points.size(); ++i)
    if (std::abs(getDistance(points[i])) < tolerance) indices.push_back(static_cast<int>(i));
}

void BoardDetector::drawDetectionResult(cv::Mat& target) const {
  for (const auto& [id, m] : identifiedMarkers) {
    cv::ellipse(target, m.correctedEllipse(), cv::Scalar(0, 255, 255), 1, 8);
    // The dot marks the code's start direction, with the angle in radians from straight up and
    // turning right. For a 20 by 20 ellipse and a factor of 1, an angle of 0 puts it 10 pixels
    // above the centre.
    const float dx = static_cast<float>(m.ellipse.size.width * std::sin(m.codeAngle) * 0.5 * m.codeRadiusFactor);
    const float dy = static_cast<float>(m.ellipse.size.height * std::cos(m.codeAngle) * 0.5 * m.codeRadiusFactor);
    const float x = m.ellipse.center.x + dx;
    const float y = m.ellipse.center.y - dy;
    // Rounding NaN or infinity to an int has no defined result, so such a dot is left out.
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    cv::circle(target, cv::Point(cvRound(x), cvRound(y)), 2, cv::Scalar(255, 255, 0), 1, 8, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Definition and results

std::map<int, cv::Point3f> BoardDetector::getAllMarkerCoordinates() const {
  std::map<int, cv::Point3f> all = codedMarkers;
  // insert does not overwrite, so a coded marker keeps its coordinates if a plain one has the same
  // id.
  all.insert(uncodedMarkers.begin(), uncodedMarkers.end());
  return all;
}

// Returns false and leaves p untouched if the id is not a coded marker; getMarker relies on this
// before it tries the plain ones.
bool BoardDetector::getCodedMarker(int id, Tesk_1_1::Vec3d<double>& p) const {
  const auto it = codedMarkers.find(id);
  if (it == codedMarkers.end()) return false;
  p = Tesk_1_1::Vec3d<double>(it->second.x, it->second.y, it->second.z);
  return true;
}

bool BoardDetector::getMarker(int id, Tesk_1_1::Vec3d<double>& p) const {
  if (getCodedMarker(id, p)) return true;
  const auto it = uncodedMarkers.find(id);
  if (it == uncodedMarkers.end()) return false;
  p = Tesk_1_1::Vec3d<double>(it->second.x, it->second.y, it->second.z);
  return true;
}

// Lists the coded markers only, in ascending id order, and returns their number.
int BoardDetector::getMarkerPositions3d(std::vector<cv::Point3f>& points) const {
  points.clear();
  for (const auto& entry : codedMarkers) points.push_back(entry.second);
  return static_cast<int>(points.size());
}

// The three axis markers must be coded markers of the board. If the id is not among them, as on a
// detector built without a definition, the lookup raises std::out_of_range.
std::pair<int, cv::Point3f> BoardDetector::getOrigin() const { return {idOrigin, lookUp(codedMarkers, idOrigin)}; }
std::pair<int, cv::Point3f> BoardDetector::getX() const { return {idX, lookUp(codedMarkers, idX)}; }
std::pair<int, cv::Point3f> BoardDetector::getY() const { return {idY, lookUp(codedMarkers, idY)}; }

int BoardDetector::getMarkerCoordinates(std::map<int, CircularMarker>& markers) const {
  markers = identifiedMarkers;
  return 0;
}

// Forgets the last detection but keeps the board definition, the thresholds and the pose matrices,
// which the cleared flag marks as not valid.
void BoardDetector::reset() {
  identifiedMarkers.clear();
  orientationValid = false;
}

// ---------------------------------------------------------------------------------------------
// Board definition file

namespace {

using Table = std::vector<std::vector<double>>;

// Absent is kept apart from bad because the plain markers are optional: a file may lack them, but
// must not give them malformed.
enum class TableRead { absent, ok, bad };

// The rows of a matrix node as doubles, read by value whatever the element type. Bad: not a
// matrix, data that do not match rows x cols x channels, a value that is no number, or rows
// narrower than minCols values.
TableRead readTable(const cv::FileNode& node, size_t minCols, Table& rows) {
  if (node.empty() || node.isNone()) return TableRead::absent;
  if (!node.isMap()) return TableRead::bad;
  const cv::FileNode r = node["rows"], c = node["cols"], dt = node["dt"], data = node["data"];
  if (!r.isInt() || !c.isInt() || !dt.isString()) return TableRead::bad;
  // Sizes are widened to long long before they are multiplied, so that large counts in a file
  // cannot overflow an int.
  const long long numRows = static_cast<int>(r), numCols = static_cast<int>(c);
  const std::string type = static_cast<std::string>(dt);
  size_t digits = 0;
  while (digits < type.size() && std::isdigit(static_cast<unsigned char>(type[digits]))) ++digits;
  // The type is an optional channel count followed by one letter: "d" has one channel, "3f" has
  // three. The length is tested first, so type[digits] is read only when that letter exists.
  if (type.size() != digits + 1 || std::string("ucwsifdh").find(type[digits]) == std::string::npos)
    return TableRead::bad;
  const long long channels = digits ? std::stoll(type.substr(0, digits)) : 1;
  if (numRows < 0 || numCols < 0 || channels < 1 || channels > 512) return TableRead::bad;
  // Channels count as values of a row, so one column of type "4d" serves as well as four columns
  // of type "d".
  const long long perRow = numCols * channels;
  // This guarantee lets the callers index the first minCols values of a row unchecked. A table
  // without rows passes, so callers that need data also test for empty.
  if (numRows > 0 && (perRow < static_cast<long long>(minCols))) return TableRead::bad;
  if (perRow > 0 && numRows > std::numeric_limits<long long>::max() / perRow) return TableRead::bad;
  const size_t expected = static_cast<size_t>(numRows * perRow);
  // A node that is no sequence but holds something counts as one value.
  const size_t available = data.isSeq() ? data.size() : (data.empty() || data.isNone() ? 0 : 1);
  if (available != expected) return TableRead::bad;
  rows.assign(static_cast<size_t>(numRows), {});
  size_t k = 0;
  for (cv::FileNodeIterator it = data.begin(); it != data.end() && k < expected; ++it, ++k) {
    const cv::FileNode value = *it;
    if (!value.isInt() && !value.isReal()) return TableRead::bad;
    // Values arrive in one flat list; with three per row, the value at index 7 goes to row 2.
    rows[k / perRow].push_back(static_cast<double>(value));
  }
  return k == expected ? TableRead::ok : TableRead::bad;
}

// Turns a number from the file into an id by cutting off the fraction, so 1007.9 becomes 1007. The
// range is tested before the cast, since casting a value that does not fit is undefined.
bool toId(double value, int& id) {
  if (!std::isfinite(value)) return false;
  const double truncated = std::trunc(value);
  if (truncated < std::numeric_limits<int>::min() || truncated > std::numeric_limits<int>::max()) return false;
  id = static_cast<int>(truncated);
  return true;
}

// Reads three coordinates starting at index first; the row must hold that many, which readTable
// has ensured. Values too large for a float are refused, as they could not be stored.
bool toPoint(const std::vector<double>& row, size_t first, cv::Point3f& p) {
  for (size_t i = first; i < first + 3; ++i)
    if (!std::isfinite(row[i]) || std::abs(row[i]) > std::numeric_limits<float>::max()) return false;
  p = cv::Point3f(static_cast<float>(row[first]), static_cast<float>(row[first + 1]),
                  static_cast<float>(row[first + 2]));
  return true;
}

// Whether O, X and Y span a plane (in the float coordinates the loader keeps).
bool spanPlane(const cv::Point3f& o, const cv::Point3f& x, const cv::Point3f& y) {
  return !collinear({cv::Point3d(o.x, o.y, o.z), cv::Point3d(x.x, x.y, x.z), cv::Point3d(y.x, y.y, y.z)});
}

// The board id in the eight characters before a four-character extension of the file name.
bool boardIdOfFileName(const std::string& name, int& id) {
  if (name.size() < 12) return false;
  std::istringstream in(name.substr(name.size() - 12, 8));
  int value = 0;
  in >> value;
  // The eight characters must be one positive number to the last: "board_00000042.xml" gives 42,
  // while "1234_567.xml" stops at the underscore and is refused.
  if (in.fail() || !in.eof() || value <= 0) return false;
  id = value;
  return true;
}

}  // namespace

BoardDetectorLoader::BoardDetectorLoader(bool useDefinition) : useCoordinateSystemDefinition(useDefinition) {}

// Works on a copy of the state and takes it over only on success, so a bad file leaves the loader
// as it was. Exceptions from parsing are turned into -1 as well. Since the copy starts from the
// current state, markers of an earlier file stay unless their ids are read again.
int BoardDetectorLoader::readFile(const Tesk_1_1::SmartPtr<const Tesk_1_1::File>& file, int idOffset) {
  State next = state;
  int result = -1;
  try {
    result = readInto(file, idOffset, next);
  } catch (const std::exception&) {
    result = -1;
  }
  if (result == 0) state = std::move(next);
  return result;
}

// Fills next step by step and returns -1 at the first fault, possibly with next half filled;
// readFile discards it then. Coded markers and the contour are required, plain markers and the
// board id are not.
int BoardDetectorLoader::readInto(const Tesk_1_1::SmartPtr<const Tesk_1_1::File>& file, int idOffset,
                                  State& next) const {
  if (!file) return -1;
  const std::string path = file->getFullPath().stringAnsi();
  // A file that cannot be read is refused before OpenCV logs its own complaint.
  if (!std::ifstream(path).good()) return -1;
  cv::FileStorage storage;
  if (!storage.open(path, cv::FileStorage::READ) || !storage.isOpened()) return -1;

  Table coded;
  // A row holds the id followed by three coordinates, hence at least four values. If an id occurs
  // twice, the later row wins.
  if (readTable(storage["projectorPlanePts"], 4, coded) != TableRead::ok || coded.empty()) return -1;
  for (const std::vector<double>& row : coded) {
    int id = 0;
    cv::Point3f p;
    if (!toId(row[0], id) || !toPoint(row, 1, p)) return -1;
    next.codedMarkers[id] = p;
  }

  Table uncoded;
  const TableRead uncodedRead = readTable(storage["additionalMarkerCoordinates"], 3, uncoded);
  if (uncodedRead == TableRead::bad) return -1;
  for (size_t i = 0; i < uncoded.size(); ++i) {
    cv::Point3f p;
    if (!toPoint(uncoded[i], 0, p)) return -1;
    // Plain markers have no id in the file and are numbered from the offset by row: with an offset
    // of 5000, the third row becomes 5002. The sum is formed in long long so that the check below
    // can see an overflow.
    const long long id = static_cast<long long>(idOffset) + static_cast<long long>(i);
    if (id > std::numeric_limits<int>::max()) return -1;
    next.uncodedMarkers[static_cast<int>(id)] = p;
  }

  if (useCoordinateSystemDefinition) {
    // The file's definition counts when it names three coded markers spanning a plane.
    Table definition;
    bool defined = false;
    // The three rows name the origin, the X marker and the Y marker in this order, by their first
    // value.
    if (readTable(storage["coordinateSystemDefinition"], 1, definition) == TableRead::ok && definition.size() == 3) {
      int ids[3];
      defined = toId(definition[0][0], ids[0]) && toId(definition[1][0], ids[1]) && toId(definition[2][0], ids[2]);
      for (int k = 0; k < 3 && defined; ++k) defined = next.codedMarkers.count(ids[k]) > 0;
      if (defined)
        defined = spanPlane(next.codedMarkers.at(ids[0]), next.codedMarkers.at(ids[1]), next.codedMarkers.at(ids[2]));
      if (defined) {
        next.idOrigin = ids[0];
        next.idX = ids[1];
        next.idY = ids[2];
      }
    }
    // Without a usable definition the axis markers are chosen from the geometry. This must come
    // after both marker tables are read, because the change of coordinates moves them together.
    if (!defined && !updateOXZ(next)) return -1;
    if (!redefineCoordinateSystemOXY(next)) return -1;
  }

  const cv::FileNode idNode = storage["boardID"];
  // An id in the file takes precedence over the one in the file name; if neither is there, the id
  // already in the state remains.
  if (idNode.isInt()) {
    next.boardId = static_cast<int>(idNode);
  } else {
    int id = -1;
    if (boardIdOfFileName(file->getFileName().stringAnsi(), id)) next.boardId = id;
  }

  Table contour;
  if (readTable(storage["projectorPlaneContour"], 3, contour) != TableRead::ok || contour.empty()) return -1;
  std::vector<cv::Vec3f> points;
  for (const std::vector<double>& row : contour) {
    cv::Point3f p;
    if (!toPoint(row, 0, p)) return -1;
    points.emplace_back(p.x, p.y, p.z);
  }
  next.outline = std::move(points);
  return 0;
}

// Picks origin, X and Y from the coded markers by distance. The first pass finds the farthest
// pair, whose first marker becomes the origin; the second finds the farthest pair without the
// origin. It fails, leaving the state alone, when the three would lie on one line.
bool BoardDetectorLoader::updateOXZ(State& s) {
  std::vector<std::pair<int, int>> chosen;
  int origin = 0;
  for (int pass = 0; pass < 2; ++pass) {
    double best = 0.0;
    std::pair<int, int> bestPair(0, 0);
    for (const auto& [a, pa] : s.codedMarkers) {
      for (const auto& [b, pb] : s.codedMarkers) {
        // The second pair must not hold the origin, or X or Y would be the origin itself.
        if (pass == 1 && (a == origin || b == origin)) continue;
        const double d = lengthOf(pa, pb);
        // Only a strictly larger distance replaces the best pair, so ties go to the pair met
        // first. As ids ascend, the lower id of the farthest pair becomes the origin.
        if (!(d > best)) continue;
        if (std::find(chosen.begin(), chosen.end(), std::make_pair(a, b)) != chosen.end() ||
            std::find(chosen.begin(), chosen.end(), std::make_pair(b, a)) != chosen.end())
          continue;
        best = d;
        bestPair = {a, b};
      }
    }
    if (!(best > 0.0)) return false;
    chosen.push_back(bestPair);
    if (pass == 0) origin = bestPair.first;
  }
  const cv::Point3f& o = s.codedMarkers.at(origin);
  const auto [a2, b2] = chosen[1];
  // The marker farther from the origin becomes X. On a 300 by 200 rectangle with 1 at (0,0), 2 at
  // (300,0), 3 at (0,200) and 4 at (300,200), the passes give 1-4 and 2-3, so 1 is the origin, 2
  // is X and 3 is Y.
  const bool aFarther = lengthOf(o, s.codedMarkers.at(a2)) > lengthOf(o, s.codedMarkers.at(b2));
  const int x = aFarther ? a2 : b2;
  const int y = aFarther ? b2 : a2;
  if (!spanPlane(o, s.codedMarkers.at(x), s.codedMarkers.at(y))) return false;
  s.idOrigin = origin;
  s.idX = x;
  s.idY = y;
  return true;
}

// Rewrites all the marker coordinates into a right-handed system with the origin marker at zero
// and the X marker on the positive x axis. The Y marker only fixes the plane and the side on which
// y is positive; it need not lie on the y axis.
bool BoardDetectorLoader::redefineCoordinateSystemOXY(State& s) {
  const auto o = s.codedMarkers.find(s.idOrigin), x = s.codedMarkers.find(s.idX), y = s.codedMarkers.find(s.idY);
  if (o == s.codedMarkers.end() || x == s.codedMarkers.end() || y == s.codedMarkers.end()) return false;
  if (!spanPlane(o->second, x->second, y->second)) return false;
  // A copy is needed here, because the origin marker's own entry is overwritten with zeros while
  // the others are still being moved.
  const cv::Vec3d O(o->second.x, o->second.y, o->second.z);
  auto unit = [](cv::Vec3d v) {
    const double sq = v.dot(v);
    return sq > 0.0 ? v / std::sqrt(sq) : v;
  };
  const cv::Vec3d ex = unit(cv::Vec3d(x->second.x, x->second.y, x->second.z) - O);
  const cv::Vec3d ey0 = unit(cv::Vec3d(y->second.x, y->second.y, y->second.z) - O);
  const cv::Vec3d ez = unit(ex.cross(ey0));
  // Building y from z and x makes it exactly perpendicular to both. With the origin at (10,10,0),
  // X at (110,10,0) and Y at (30,60,0), the axes stay parallel to the old ones and Y ends up at
  // (20,50,0).
  const cv::Vec3d ey = unit(ez.cross(ex));
  const cv::Matx33d A(ex[0], ey[0], ez[0], ex[1], ey[1], ez[1], ex[2], ey[2], ez[2]);
  // The columns of A are the new axes in old coordinates, so A leads from new to old and its
  // inverse the other way.
  const cv::Matx33d inverse = A.inv();
  auto move = [&](std::map<int, cv::Point3f>& markers) {
    for (auto& entry : markers) {
      const cv::Point3f& p = entry.second;
      const cv::Vec3d q = inverse * (cv::Vec3d(p.x, p.y, p.z) - O);
      entry.second = cv::Point3f(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]));
    }
  };
  // Both sets must go through the same change, or the plain markers would no longer fit the coded
  // ones they are located by.
  move(s.codedMarkers);
  move(s.uncodedMarkers);
  return true;
}

// Builds a detector from copies of the loaded definition, so one loader can serve several
// detectors. A null camera raises in the constructor.
BoardDetector BoardDetectorLoader::createDetector(Tesk_1_1::SmartPtr<const CameraSensor> cam,
                                                  bool detectMarkersOnly) const {
  BoardDetector detector(std::move(cam), detectMarkersOnly, state.boardId, state.idOrigin, state.idX, state.idY,
                         state.codedMarkers, state.uncodedMarkers);
  detector.setPlaneContour(state.outline);
  return detector;
}

}  // namespace Orvo
