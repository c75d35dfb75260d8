/*
 * Runs the blob detector over a simulated rig's rendered views to build calibration input, and
 * scores observations and a camera estimate against the simulation's truth. Detection runs in
 * parallel into one result slot per view; the observations are then appended serially in view
 * order, so their order does not depend on thread timing. The two scoring functions read their
 * arguments and share no state with the detection.
 */
#include "host/demo/MixedRigInput.h"

#include <oneapi/tbb/parallel_for.h>

#include <cmath>
#include <map>
#include <opencv2/calib3d.hpp>
#include <tuple>

#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "host/commands/BlobSettings.h"
#include "host/commands/CommandInputs.h"

namespace mirvane_host {

using Tesk_1_1::SmartPtr;

CalibrationInput detectedInput(const mirvane_sim::MixedRig& rig, const DruAmblerBlobDetector::Params& params) {
  CalibrationInput input;
  for (const mirvane_sim::RigCamera& c : rig.scene.cameras) input.cameras[c.id] = defaultCamera(c.imageSize);
  std::map<int, int> boardOfCoded;
  for (const mirvane_sim::MixedBoard& b : rig.boards) {
    input.targets[b.id] =
        SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(b.file.coordinates));
    // Ids from 10001 upwards stay out of the map, so a detection with such an id takes the branch
    // below that stores -1 for board and marker. If two boards list the same id, the later board
    // wins.
    for (const int id : b.file.ids)
      if (id < 10001) boardOfCoded[id] = b.id;
  }

  // Sized before the parallel loop: each task writes just its own element, so no lock is needed,
  // but the vector must not grow while the tasks run.
  std::vector<std::vector<CircularMarker>> found(rig.views.size());
  const DruAmblerBlobDetector detector(params);
  tbb::parallel_for(size_t(0), rig.views.size(), [&](size_t v) { detector.detect(rig.views[v].image, found[v]); });
  for (size_t v = 0; v < rig.views.size(); ++v) {
    const mirvane_sim::MixedView& view = rig.views[v];
    for (const CircularMarker& m : found[v]) {
      const auto coded = boardOfCoded.find(m.id);
      if (coded != boardOfCoded.end())
        Orvo::CameraCalibrationFit::addObservation(input.observations, m, view.cameraId, coded->second, m.id,
                                                   view.frameId);
      else
        Orvo::CameraCalibrationFit::addObservation(input.observations, m, view.cameraId, -1, -1, view.frameId);
    }
  }
  return input;
}

IdentificationCount countIdentification(const mirvane_sim::MixedRig& rig,
                                        const std::vector<SmartPtr<Orvo::Observation>>& observations, double radius) {
  std::map<std::pair<int, int>, std::vector<const mirvane_sim::MixedMarkerTruth*>> byView;
  for (const mirvane_sim::MixedMarkerTruth& t : rig.truth) byView[{t.frameId, t.cameraId}].push_back(&t);
  IdentificationCount count;
  for (const SmartPtr<Orvo::Observation>& o : observations) {
    const Tesk_1_1::SVec2d<double> c = o->RawEllipseCenter();
    const mirvane_sim::MixedMarkerTruth* nearest = nullptr;
    // Starting at the radius with a strict comparison means a marker exactly `radius` pixels away
    // is not matched. Nothing reserves a marker, so several observations can match the same one.
    double best = radius;
    // For a view without truth markers operator[] inserts an empty list, the loop does nothing and
    // the observation is counted as a stray.
    for (const mirvane_sim::MixedMarkerTruth* t : byView[{o->FrameID(), o->CameraID()}]) {
      const double d = std::hypot(t->dotEllipseCentre.x - c.x, t->dotEllipseCentre.y - c.y);
      if (d < best) best = d, nearest = t;
    }
    const bool identified = o->BoardID() >= 0 && o->MarkerID() >= 0;
    if (!nearest) {
      ++count.strays;
      count.straysIdentified += identified && !o->Deactivated();
      continue;
    }
    const bool right = o->BoardID() == nearest->boardId && o->MarkerID() == nearest->markerId;
    count.wrong += identified && !right;
    if (!nearest->coded) {
      ++count.plainDetected;
      count.plainRight += right;
      count.plainUnidentified += !identified;
    }
  }
  return count;
}

double mappingError(const mirvane_sim::RigCamera& truth, const Orvo::CameraSensor& estimate) {
  std::vector<cv::Point2d> pixels;
  const int steps = 16;
  // The grid has 17 x 17 = 289 points between 5% and 95% of each dimension: for a width of 1000
  // the first column lies at 50, the last at 950, 56.25 apart.
  for (int i = 0; i <= steps; ++i)
    for (int j = 0; j <= steps; ++j)
      pixels.emplace_back(truth.imageSize.width * (0.05 + 0.9 * i / steps),
                          truth.imageSize.height * (0.05 + 0.9 * j / steps));
  std::vector<cv::Point2d> normalised;
  cv::undistortPoints(pixels, normalised, truth.cameraMatrix, truth.distortion, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-14));
  std::vector<cv::Point3d> rays;
  for (const cv::Point2d& n : normalised) rays.emplace_back(n.x, n.y, 1.0);
  std::vector<cv::Point2d> projected;
  estimate.projectPoints(rays, projected, false, false);
  double sum = 0;
  for (size_t k = 0; k < pixels.size(); ++k) {
    const cv::Point2d d = projected[k] - pixels[k];
    sum += d.dot(d);
  }
  return std::sqrt(sum / double(pixels.size()));
}

}  // namespace mirvane_host
