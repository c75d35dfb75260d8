#pragma once
// The blob settings the host's detections share.

#include "TeskMirvane/detection/DruAmblerBlobDetector.h"

namespace mirvane_host {

// A board detection's blob settings (normal mode) with ring decoding: small tilted dots pass the
// area test, a blob must be found at two thresholds at least, and one refinement pass.
DruAmblerBlobDetector::Params boardDetectionParams();

}  // namespace mirvane_host
