#pragma once
// `mirvane detect --board ...`, and what both forms of detect share: the drawing's marks.

#include <iosfwd>
#include <opencv2/core.hpp>
#include <string>

#include "TeskMirvane/detection/CircularMarker.h"
#include "host/commands/CommandLine.h"

namespace mirvane_host {

// The drawing's colours (BGR).
const cv::Scalar kIdentifiedColour(0, 200, 0);      // an identified marker (markers only)
const cv::Scalar kUnidentifiedColour(0, 140, 255);  // a blob without an id: a cross
const cv::Scalar kIdColour(255, 0, 0);              // the id written beside a marker
const cv::Scalar kRejectedColour(0, 0, 255);        // a rejected board's markers and the board labels

// The id beside the marker, to the right of its ellipse.
void drawId(cv::Mat& image, const CircularMarker& marker, int id);
void drawCross(cv::Mat& image, const cv::Point2f& centre, const cv::Scalar& colour);

// Throws UsageError unless `path` is empty or ends in an extension cv::imwrite writes.
void checkDrawPath(const std::string& path);

// The boards form; `args` holds --board and --image.
int detectBoards(const ParsedArguments& args, std::ostream& out, std::ostream& err);

}  // namespace mirvane_host
