// Refinement of the host's observations between fits: new observations from detected markers,
// uncoded markers identified by projection, centre corrections refreshed from the model.
#include <opencv2/calib3d.hpp>
#include <stdexcept>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/calibration/RigProjection.h"
#include "TeskMirvane/detection/EllipseDetectionDistortionCorrection.h"

namespace Orvo {

namespace {

// A projector has neither a camera matrix nor a projection without its frame: neither the
// identification nor the bias prediction applies to it, and both skip it.
using rig_projection::applyPose;
using rig_projection::isProjector;
using rig_projection::projectInto;

template <class T>
void requireOwner(const T& owner, const wchar_t* message) {
  if (!owner) ORVO_THROW(message);
}

// Both static calls run this before they read an observation, so a null owner throws while the
// list is still untouched.
void requireOwners(const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                   const Tesk_1_1::SmartPtr<CamSystemPositioner>& frames,
                   const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) {
  requireOwner(cams, L"No camera modifier given.");
  requireOwner(frames, L"No frame positioner given.");
  requireOwner(boards, L"No boards positioner given.");
}

// map.at(key) with the wording callers of the library are told of.
template <class Map>
auto& atKey(Map& map, const typename Map::key_type& key) {
  // A lookup with find leaves the map as it is, where operator[] would insert an empty entry for a
  // missing key. The reference returned lets calls be nested, one per map level.
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

// Keeps the list position instead of the record, so that results can be keyed by it and written
// back after all frames are done.
struct Candidate {
  size_t index;        // in the observation list
  cv::Point2d centre;  // raw ellipse centre
};

// inRig is the marker's position with board pose and frame pose already applied; only the camera's
// own pose is still to come.
struct KnownMarker {
  int boardID;
  int markerID;
  cv::Point3d inRig;
};

}  // namespace

void CameraCalibrationFit::addObservation(std::vector<Tesk_1_1::SmartPtr<Observation>>& observations,
                                          const CircularMarker& marker, int cameraID, int boardID, int markerID,
                                          int frameID) {
  // The ids are set after the record is made, so the arguments prevail over whatever the marker
  // carried.
  Tesk_1_1::SmartPtr<Observation> observation = Observation::createFromCircularMarker(marker);
  observation->FrameID(frameID);
  observation->BoardID(boardID);
  observation->CameraID(cameraID);
  observation->MarkerID(markerID);
  observations.push_back(observation);
}

// Works in three passes: group the unidentified observations by frame and camera, match each
// against the projected known markers, then write the ids. An error thrown while matching
// therefore leaves the list unchanged.
int CameraCalibrationFit::identifyUncodedMarker(std::vector<Tesk_1_1::SmartPtr<Observation>>& observations,
                                                Tesk_1_1::SmartPtr<const CamsModifier> cams,
                                                Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                                Tesk_1_1::SmartPtr<const BoardsPositioner> boards,
                                                const MarkerIdentificationParams& params) {
  requireOwners(cams, frames, boards);
  // frame id -> camera id -> candidates in list order.
  std::map<int, std::map<int, std::vector<Candidate>>> candidates;
  for (size_t i = 0; i < observations.size(); ++i) {
    const Tesk_1_1::SmartPtr<Observation>& o = observations[i];
    // One negative id is enough to become a candidate; a match later overwrites both ids.
    if (!o || (o->BoardID() >= 0 && o->MarkerID() >= 0)) continue;
    const Tesk_1_1::SVec2d<double> c = o->RawEllipseCenter();
    candidates[o->FrameID()][o->CameraID()].push_back({i, {c.x, c.y}});
  }

  // Half the image diagonal times the factor. For 1600 x 1200 pixels the root gives 1000, so a
  // factor of 0.8 searches within 800 pixels of the principal point.
  const double searchRadius =
      std::sqrt((params.imageWidth * params.imageWidth + params.imageHeight * params.imageHeight) * 0.25) *
      params.searchRadiusFactor;
  // Assignments (list index -> board id, marker id), written once every frame has gone through.
  std::map<size_t, std::pair<int, int>> found;
  for (const auto& [frameID, perCamera] : candidates) {
    const Trafo& framePose = frames->getFramePosition(frameID);
    // The known markers in the rig are the same for every camera of the frame: collected once,
    // for its first camera that is not a projector.
    std::vector<KnownMarker> known;
    std::vector<cv::Point3d> points;
    bool collected = false;
    for (const auto& [cameraID, list] : perCamera) {
      const Tesk_1_1::SmartPtr<const CameraSensor> camera = cams->getCalibration(cameraID);
      if (isProjector(*camera)) continue;
      // A flag instead of a test for an empty list: without initialised boards the list stays
      // empty and would otherwise be collected again for each camera.
      if (!collected) {
        for (const int boardID : boards->getBoardIDs()) {
          if (!boards->isBoardInitialized(boardID)) continue;
          for (const auto& [markerID, onBoard] : boards->getBoard(boardID)->getMarkers())
            known.push_back({boardID, markerID, applyPose(framePose, boards->getMarkerPosition(boardID, markerID))});
        }
        points.reserve(known.size());
        // Same order as known, so that image[j] below is the projection of known[j].
        for (const KnownMarker& k : known) points.push_back(k.inRig);
        collected = true;
      }
      const std::vector<cv::Point2d> image = projectInto(*camera, frameID, points);
      Tesk_1_1::Mat4d<double> cameraMatrix;
      std::vector<double> distortion;
      camera->getSFMCameraParams(cameraMatrix, distortion);
      // The matrix is 4 x 4 stored row by row: element 2 is row 0, column 2 and element 6 is row
      // 1, column 2, the principal point's x and y.
      const cv::Point2d principalPoint(cameraMatrix.m[2], cameraMatrix.m[6]);
      // Sizes are measured in camera coordinates: no pose.
      EllipseDetectionDistortionCorrection sizes(cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), camera);

      for (const Candidate& candidate : list) {
        if (cv::norm(candidate.centre - principalPoint) > searchRadius) continue;
        double normedDiameter = 0;
        bool sized = false;
        // Starts at the limit and shrinks with each accepted marker, so one comparison covers both
        // tests. With a limit of 5 and distances 4, 3, 3, all large enough, the second marker
        // wins; if it and the third fail the size test, the first stays chosen.
        double best = params.maxImageDistance;
        int chosen = -1;
        for (size_t j = 0; j < known.size(); ++j) {
          const double distance = cv::norm(candidate.centre - image[j]);
          // Strictly below the limit, and strictly nearer than a marker chosen before.
          if (!(distance < best)) continue;
          // The diameter depends on the detection and the camera, not on the known marker, so it
          // is worked out once, and only for a detection with a marker in reach.
          if (!sized) {
            normedDiameter = sizes
                                 .getNormedRealWorldDiameters(
                                     {observations[candidate.index]->getAsCircularMarker().correctedEllipse()})
                                 .front();
            sized = true;
          }
          // Normed diameter times depth gives the real diameter, hence the factor 2 on the radius.
          // With a least radius of 2, a normed diameter of 0.01 passes at depth 500 (5 >= 4) and
          // fails at 300 (3 < 4).
          const double depth = camera->to(known[j].inRig).z;
          if (depth * normedDiameter >= 2 * params.minMarkerRadius) {
            best = distance;
            chosen = static_cast<int>(j);
          }
        }
        // Each detection chooses for itself; a known marker is not reserved, so two detections can
        // receive the same ids.
        if (chosen >= 0) found[candidate.index] = {known[chosen].boardID, known[chosen].markerID};
      }
    }
  }
  for (const auto& [index, ids] : found) {
    observations[index]->BoardID(ids.first);
    observations[index]->MarkerID(ids.second);
  }
  return static_cast<int>(found.size());
}

int CameraCalibrationFit::updateEllipseCorrections(std::vector<Tesk_1_1::SmartPtr<Observation>>& observations,
                                                   Tesk_1_1::SmartPtr<const CamsModifier> cams,
                                                   Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                                   Tesk_1_1::SmartPtr<const BoardsPositioner> boards,
                                                   double maxDistance) {
  requireOwners(cams, frames, boards);
  // The marker records in this map are copies, but its observation pointers are shared with the
  // host's list, which is how the writes at the end reach it.
  const ObservationMap map = getObservationMap(observations);
  // Changes, written once every leaf has gone through.
  std::vector<Tesk_1_1::SmartPtr<Observation>> deactivate;
  std::vector<std::pair<Tesk_1_1::SmartPtr<Observation>, cv::Vec2f>> corrections;
  for (const auto& [frameID, perCamera] : map.measurements) {
    const Trafo& framePose = frames->getFramePosition(frameID);
    cv::Mat rvec;
    cv::Rodrigues(framePose.getRot(), rvec);
    const cv::Mat tvec = framePose.getTrans();
    for (const auto& [cameraID, perBoard] : perCamera) {
      const Tesk_1_1::SmartPtr<const CameraSensor> camera = cams->getCalibration(cameraID);
      if (isProjector(*camera)) continue;
      // Circles are given in reference-board coordinates; the frame pose takes them to the rig.
      EllipseDetectionDistortionCorrection prediction(rvec, tvec, camera);
      for (const auto& [boardID, leaf] : perBoard) {
        // The third column of the board's rotation is its z axis in reference-board coordinates,
        // the normal of its markers; an unrotated board gives (0, 0, 1).
        const cv::Matx33d boardRotation = boards->getBoardPosition(boardID).getMat4().rotation();
        const cv::Vec3d normal(boardRotation(0, 2), boardRotation(1, 2), boardRotation(2, 2));
        const size_t n = leaf.markers.size();
        std::vector<cv::Point3d> onBoard(n), inRig(n);
        for (size_t k = 0; k < n; ++k) {
          // Two positions per marker: onBoard includes the board pose and describes the circle,
          // while inRig adds the frame pose for projection and depth.
          onBoard[k] = boards->getMarkerPosition(boardID, leaf.markerIDs[k]);
          inRig[k] = applyPose(framePose, onBoard[k]);
        }
        const std::vector<cv::Point2d> image = projectInto(*camera, frameID, inRig);
        std::vector<cv::RotatedRect> ellipses(n);
        for (size_t k = 0; k < n; ++k) ellipses[k] = leaf.markers[k].ellipse;
        const std::vector<double> normedDiameters = prediction.getNormedRealWorldDiameters(ellipses);
        std::vector<EllipseDetectionDistortionCorrection::Circle> circles(n);
        for (size_t k = 0; k < n; ++k) {
          circles[k].centre = onBoard[k];
          circles[k].normal = normal;
          // Half the normed diameter times the depth: 0.01 at depth 500 gives a radius of 2.5.
          circles[k].radius = static_cast<float>(0.5 * normedDiameters[k] * camera->to(inRig[k]).z);
        }
        const std::vector<cv::Vec2d> predicted = prediction.getCorrections(circles);
        for (size_t k = 0; k < n; ++k) {
          // The centre still carries the correction from before this call, so the distance test
          // judges the old correction, not the one just predicted.
          const cv::Point2f c = leaf.markers[k].correctedCenter();
          const double distance = cv::norm(image[k] - cv::Point2d(c.x, c.y));
          // A maxDistance of 0 or less switches deactivation off; a distance exactly at the limit
          // still gets the new correction.
          if (maxDistance > 0 && distance > maxDistance)
            deactivate.push_back(leaf.observations[k]);
          else
            corrections.emplace_back(leaf.observations[k], cv::Vec2f(cv::Vec2d(predicted[k])));
        }
      }
    }
  }
  // A deactivated observation is no longer used, so later calls leave it out of their map; nothing
  // here activates it again.
  for (const Tesk_1_1::SmartPtr<Observation>& o : deactivate) o->Deactivated(true);
  for (const auto& [o, correction] : corrections)
    o->RawEllipseDistortionCorrection({static_cast<double>(correction[0]), static_cast<double>(correction[1])});
  return 0;
}

void CameraCalibrationFit::setDistortionCorrection(const std::tuple<int, int, int, int>& key,
                                                   const cv::Vec2f& correction) {
  const auto& [frameID, cameraID, boardID, markerID] = key;
  // Here observations is the fit's own map, not the host's list.
  BoardMeasurementType& leaf = atKey(atKey(atKey(observations.measurements, frameID), cameraID), boardID);
  for (size_t k = 0; k < leaf.markerIDs.size(); ++k)
    if (leaf.markerIDs[k] == markerID) {
      // Only the correction changes, not the number or order of records, so the evaluation plan
      // that indexes this map stays valid.
      leaf.markers[k].correction = correction;
      return;
    }
}

}  // namespace Orvo
