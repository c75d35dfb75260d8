#pragma once
// Value record of one circular marker seen in one image: the fitted ellipse, what the ring-code
// decoder read, its identity on a board and the bias correction of its centre.
// The raw centre is ellipse.center; the corrected centre is that plus `correction`. Storing a
// correction never changes `ellipse`. Header-only, so that the observation record can convert
// to and from it without depending on the detection code.

#include <opencv2/core/types.hpp>

struct CircularMarker {
  cv::RotatedRect ellipse{cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f};  // pixels, full axes, degrees
  double codeRadiusFactor = 1.0;   // ring-code band radius relative to the half axes; 1.0 without a code
  double sizeFactor = 1.0;         // factor on the estimated real diameter; detection sets 1.0
  double diameter = 0.0;           // larger ellipse axis in pixels
  double codeAngle = 0.0;          // start of the ring code, radians from image up (-y) towards +x
  double quality = -1.0;           // acceptance value; blobs are made with 1.0
  int id = -1;                     // marker id (decoded code + 1000 for a coded marker)
  double weight = 1.0;             // weight of the observation made from it
  double rawDistance = 0.0;        // carried to and from an observation's "RawDistance"
  cv::Vec2f correction{0.f, 0.f};  // predicted centre bias (dx, dy) in pixels, added to the raw centre
  double reserved1 = 255.0;        // kept and copied, never interpreted
  double reserved2 = 1.0;          // kept and copied, never interpreted

  // Raw centre plus correction, summed in single precision.
  cv::Point2f correctedCenter() const {
    return cv::Point2f(ellipse.center.x + correction[0], ellipse.center.y + correction[1]);
  }
  // The fitted ellipse moved to the corrected centre; size and angle unchanged.
  cv::RotatedRect correctedEllipse() const {
    cv::RotatedRect r = ellipse;
    r.center = correctedCenter();
    return r;
  }
};
