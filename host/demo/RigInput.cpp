/*
 * Builds calibration input straight from a simulated scene, with no images or detector involved:
 * cameras and projectors start off the truth, while boards and observations are copied from the
 * scene. rigInput drives the two start-value helpers and collects cameras and projectors in the
 * same map. The remaining functions flatten true poses, cameras and projectors into plain vectors,
 * with sixValues as their common pose format.
 */
#include "host/demo/RigInput.h"

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace mirvane_host {

namespace {

using Tesk_1_1::SmartPtr;

SmartPtr<const Orvo::CameraSensor> startCamera(const mirvane_sim::RigCamera& c, bool reference, const RigStart& start) {
  Orvo::SingleCameraCalibration::BasicRepresentationType b;
  // The offset enters with a different factor and sign per value. With 0.03, true values fx = fy =
  // 2000 and cx = cy = 1000 start at 2060, 2048, 985 and 1018.
  const double off = start.intrinsicsOffset;
  b.fx = c.cameraMatrix(0, 0) * (1 + off);
  b.fy = c.cameraMatrix(1, 1) * (1 + 0.8 * off);
  b.cx = c.cameraMatrix(0, 2) * (1 - 0.5 * off);
  b.cy = c.cameraMatrix(1, 2) * (1 + 0.6 * off);
  // In the zero case nothing is assigned, so the start relies on the representation's default
  // values, as it does for the extrinsics of cameras other than the reference.
  if (!start.distortionZero) {
    b.k1 = c.distortion[0];
    b.k2 = c.distortion[1];
    b.p1 = c.distortion[2];
    b.p2 = c.distortion[3];
    b.k3 = c.distortion[4];
  }
  // The reference camera's extrinsics define the rig; the others are unknown.
  if (reference) {
    const cv::Vec3d r = c.camFromRig.rotationVector();
    b.r0 = r[0];
    b.r1 = r[1];
    b.r2 = r[2];
    b.t0 = c.camFromRig.translation[0];
    b.t1 = c.camFromRig.translation[1];
    b.t2 = c.camFromRig.translation[2];
  }
  return SmartPtr<const Orvo::CameraSensor>(new Orvo::SingleCameraCalibration(b));
}

SmartPtr<const Orvo::CameraSensor> startProjector(const mirvane_sim::RigProjector& p, const RigStart& start) {
  std::map<int, double> scales;
  // Just the frame ids are taken from the truth; the true scales do not reach the start.
  for (const auto& [frame, scale] : p.wavelengthScales) scales[frame] = 1.0;
  SmartPtr<Orvo::ProjectorQuasiCamera> projector(
      new Orvo::ProjectorQuasiCamera(scales, p.principalPoint, p.focalLength));
  // The axis (0.6, -0.8, 0) has length 1, so multiplying it by the angle gives a rotation vector:
  // 3 degrees is a = 0.05236 and (0.0314, -0.0419, 0). The translation offset applies whatever the
  // angle, so 0 degrees still does not start at the true pose.
  const double a = start.projectorRotationDeg * CV_PI / 180;
  const mirvane_sim::RigPose off = mirvane_sim::RigPose::fromRotationVector(cv::Vec3d(0.6, -0.8, 0) * a, {15, -10, 5});
  const mirvane_sim::RigPose pose = off * p.projectorFromRig;
  projector->setExtrinsicParameters(cv::Mat(pose.rotationVector()), cv::Mat(pose.translation));
  return projector;
}

}  // namespace

std::vector<double> sixValues(const mirvane_sim::RigPose& pose) {
  const cv::Vec3d r = pose.rotationVector();
  return {r[0], r[1], r[2], pose.translation[0], pose.translation[1], pose.translation[2]};
}

std::vector<double> truePinholeParameters(const mirvane_sim::RigCamera& c) {
  // sixValues puts the rotation first, whereas this layout wants the translation first, hence
  // indices 3 to 5 before 0 to 2.
  const std::vector<double> pose = sixValues(c.camFromRig);
  return {c.cameraMatrix(0, 0),
          c.cameraMatrix(1, 1),
          c.cameraMatrix(0, 2),
          c.cameraMatrix(1, 2),
          c.distortion[0],
          c.distortion[1],
          c.distortion[2],
          c.distortion[3],
          c.distortion[4],
          pose[3],
          pose[4],
          pose[5],
          pose[0],
          pose[1],
          pose[2]};
}

std::vector<double> trueProjectorParameters(const mirvane_sim::RigProjector& p) {
  std::vector<double> values = sixValues(p.projectorFromRig);
  for (const auto& [frame, scale] : p.wavelengthScales) values.push_back(scale);
  return values;
}

CalibrationInput rigInput(const mirvane_sim::RigScene& scene, const RigStart& start) {
  CalibrationInput input;
  // The reference is the first camera in the scene's list, whatever its id. A projector sharing a
  // camera's id would replace that camera in the map.
  for (size_t i = 0; i < scene.cameras.size(); ++i)
    input.cameras[scene.cameras[i].id] = startCamera(scene.cameras[i], i == 0, start);
  for (const mirvane_sim::RigProjector& p : scene.projectors) input.cameras[p.id] = startProjector(p, start);
  for (const mirvane_sim::RigBoard& b : scene.boards) {
    std::map<int, cv::Point3d> markers;
    // Ids and coordinates are parallel lists, so there must be at least as many coordinates as
    // ids; a repeated id keeps its last coordinates.
    for (size_t k = 0; k < b.markerIds.size(); ++k) markers[b.markerIds[k]] = b.markerCoordinates[k];
    input.targets[b.id] = SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(markers));
  }
  for (const mirvane_sim::RigObservation& o : scene.observations) {
    CircularMarker marker;
    // The size and angle are fixed; just the centre comes from the simulation. Near 2000 pixels
    // neighbouring floats are about 0.00012 apart, which limits how exactly a fit can reproduce
    // the truth.
    marker.ellipse = cv::RotatedRect(cv::Point2f(static_cast<float>(o.centre.x), static_cast<float>(o.centre.y)),
                                     cv::Size2f(12.f, 11.f), 0.f);
    marker.id = o.markerId;
    marker.quality = 1.0;
    SmartPtr<Orvo::Observation> observation = Orvo::Observation::createFromCircularMarker(marker);
    observation->FrameID(o.frameId);
    observation->CameraID(o.cameraId);
    observation->BoardID(o.boardId);
    observation->CamCoords3d(Tesk_1_1::Vec3d<double>(o.inCamera.x, o.inCamera.y, o.inCamera.z));
    input.observations.push_back(observation);
  }
  return input;
}

}  // namespace mirvane_host
