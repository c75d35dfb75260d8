/*
 * Fills one fixed set of blob parameters, so detections that start from it share the same limits.
 */
#include "host/commands/BlobSettings.h"

namespace mirvane_host {

DruAmblerBlobDetector::Params boardDetectionParams() {
  DruAmblerBlobDetector::Params params;
  params.minArea = 10.0f;
  params.maxArea = 10000.0f;
  params.minRepeatability = 2;
  params.numRefinementPasses = 1;
  params.decodeRingCodes = true;
  return params;
}

}  // namespace mirvane_host
