#pragma once
// The road from photographs to a calibration, and the refinement of the observations between two
// fits.
//
// `mirvane calibrate --board FILE... --images DIR [--camera FILE]... [--refine PX] [--out DIR]`:
// images in DIR/<camera id>/<frame id>.png (a folder per camera, one file name per frame across
// the cameras; a single folder of images is one camera, id 0). Names that are all whole numbers
// are the ids, otherwise the ids count the names in order from 0. Every image is detected with
// the boards of the board files (all at once, in parallel over the images); start cameras come
// from the --camera files by position, else a pinhole with focal length = image width. Then
// start values and the fit; with --refine PX the observations are refined with the model (see
// calibrateAndRefine) and fitted again. Writes OUT/camera_<id>.json, OUT/result.json and
// OUT/summary.json. An unreadable image or one without a board is named on stderr and skipped.
//
// `mirvane calibrate --in FILE --refine PX [--out DIR]`: the same refinement on a stored input.

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "host/Calibrate.h"

namespace mirvane_host {

struct RefinedCalibration {
  CalibrationOutcome first;   // the fit on the observations as given
  CalibrationOutcome second;  // after the refinement (when asked for)
  bool refined = false;
  int identified = 0;   // observations given ids by projection
  int deactivated = 0;  // observations the refinement switched off
  const CalibrationOutcome& last() const { return refined ? second : first; }
};

struct RefinementSettings {
  double limit = 0;  // pixels: identification distance and deactivation limit; 0 or below: no refinement
  // Detections farther than this from the principal point are not identified (infinite: all).
  double imageWidth = 0, imageHeight = 0;
};

// Fits the input; with a positive limit then: identifies the unidentified observations among the
// projections of the fitted model (strictly within the limit, a marker at least half as large as
// the median of the identified ones), refreshes every used observation's centre correction,
// switching off those farther than the limit from their projection, and fits again, starting
// from the first fit's cameras and boards. The input's observations are changed in place; those of
// frames or cameras the first fit does not hold are left as they are.
RefinedCalibration calibrateAndRefine(CalibrationInput& input, const RefinementSettings& settings,
                                      const FitOptions& options);

// {"rms", "frames", "observations", "identified", "deactivated", "cameras": [{"id", "fx", "fy",
// "cx", "cy", "distortion": [k1, k2, p1, p2, k3], "rvec", "tvec"}]} of the final fit; projectors
// are left out of "cameras".
nlohmann::json summaryOf(const RefinedCalibration& calibration);

// The commands above: 0 done, 1 unreadable input, no usable image or a failed fit, 2 usage.
int runCalibrateImages(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mirvane_host
