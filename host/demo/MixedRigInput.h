#pragma once
// The rendered mixed-board rig of sim/ as a calibration's input, detected as a host would detect
// it, and the comparisons of a calibration with its ground truth.

#include <vector>

#include "TeskMirvane/camera/CameraSensor.h"
#include "host/commands/BlobSettings.h"
#include "host/commands/Calibrate.h"
#include "sim/MixedRig.h"

namespace mirvane_host {

// Every view detected with the blob detector (boardDetectionParams for a board detection with
// ring decoding) (in parallel over the views): a decoded marker whose
// id is a coded marker of a board is observed with that board's and its own id, every other blob
// (the plain dots, and whatever else the detector keeps) without ids. Start cameras: pinholes
// with focal length = image width, principal point at the image centre, no distortion. Targets:
// the boards' file coordinates.
CalibrationInput detectedInput(const mirvane_sim::MixedRig& rig, const DruAmblerBlobDetector::Params& params);

// How the ids of the observations agree with the truth. An observation is matched to the marker
// of its view whose dot ellipse centre lies nearest its raw centre, within `radius` pixels.
struct IdentificationCount {
  int plainDetected = 0;  // observations matched to a plain dot
  int plainRight = 0;     // of those, with the dot's board and marker id
  int plainUnidentified = 0;
  int wrong = 0;             // any observation with ids that are not those of its marker
  int strays = 0;            // observations matched to no marker
  int straysIdentified = 0;  // of those, with ids (and not deactivated)
};
IdentificationCount countIdentification(const mirvane_sim::MixedRig& rig,
                                        const std::vector<Tesk_1_1::SmartPtr<Orvo::Observation>>& observations,
                                        double radius = 1.5);

// RMS distance (pixels) over a grid on the image between the true camera's pixels and the
// estimate's projections of the same viewing rays: the error of the intrinsics.
double mappingError(const mirvane_sim::RigCamera& truth, const Orvo::CameraSensor& estimate);

}  // namespace mirvane_host
