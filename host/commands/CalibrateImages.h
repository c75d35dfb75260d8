#pragma once
// The road from photographs to a calibration, the refinement of the observations between two fits,
// and the `mirvane calibrate` command in all its forms.
//
// `mirvane calibrate --board FILE... --images DIR [--camera FILE]... [--refine PX] [--max-rms PX]
// [--out DIR]`: images in DIR/<camera id>/<frame id>.<ext> (a folder per camera, one file name per
// frame across the cameras; a single folder of images is one camera, id 0; every extension cv::imread
// reads by name). Names that are all whole numbers are the ids, otherwise the ids count the names in
// order from 0. Every image is detected with the boards of the board files (all at once, in parallel
// over the images); start cameras come from the --camera files by position, else a pinhole with
// focal length = image width. A camera's image size is the one most of its images share. Then start
// values and the fit; with --refine PX the observations are refined with the model (see
// calibrateAndRefine) and fitted again. An image that cannot be read, shows no board or is of
// another size is named on stderr and skipped.
//
// `mirvane calibrate --in FILE [--refine PX] [--max-rms PX] [--out DIR]`: the same on a stored input.
//
// Every form writes OUT/camera_<id>.json, OUT/result.json and OUT/summary.json.

#include <iosfwd>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/types.hpp>
#include <string>
#include <vector>

#include "host/commands/Calibrate.h"
#include "host/commands/CalibrationSummary.h"

namespace mirvane_host {

struct RefinedCalibration {
  CalibrationOutcome first;   // the fit on the observations as given
  CalibrationOutcome second;  // after the refinement (when asked for)
  bool refined = false;
  int identified = 0;                     // observations given ids by projection
  int deactivated = 0;                    // observations the refinement switched off
  std::vector<std::string> firstReasons;  // why the first fit was not refined upon (not to be trusted)
  const CalibrationOutcome& last() const { return refined ? second : first; }
};

struct RefinementSettings {
  double limit = 0;  // pixels: identification distance and deactivation limit; 0 or below: no refinement
  // Detections farther than this from the principal point are not identified (infinite: all).
  double imageWidth = 0, imageHeight = 0;
  // A first fit not to be trusted under this RMS limit (pixels) is not refined upon.
  double maxRms = std::numeric_limits<double>::infinity();
};

// Fits the input; with a positive limit and a first fit to be trusted then: identifies the
// unidentified observations among the projections of the fitted model (strictly within the limit, a
// marker at least half as large as the median of the identified ones), refreshes every used
// observation's centre correction, switching off those farther than the limit from their
// projection, and fits again, starting from the first fit's cameras and boards. The input's
// observations are changed in place; those of frames or cameras the first fit does not hold are
// left as they are.
RefinedCalibration calibrateAndRefine(CalibrationInput& input, const RefinementSettings& settings,
                                      const FitOptions& options);

// What the run concluded beside the fit itself.
struct RunVerdict {
  int status = 0;                    // the exit status: 0 or 3
  std::vector<std::string> reasons;  // why not to be trusted (status 3)
  std::vector<std::string> warnings;
  double maxRms = 1.0;
};

// summary.json: the run ("status", "termination", "iterations", "reasons", "warnings", "rms",
// "largest_error", "frames", "observations" used, "identified_markers", "blobs_without_id", the
// refinement's "identified" and "deactivated") and per camera cameraJson.
nlohmann::ordered_json summaryOf(const RefinedCalibration& calibration, const RunVerdict& verdict,
                                 const std::vector<CameraReport>& cameras);

}  // namespace mirvane_host
