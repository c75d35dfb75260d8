#pragma once
// Finder of the elliptical image blobs of circular calibration markers: binarise, trace
// contours, filter by area, circularity, inertia and convexity, then marker checks (close
// ellipse fit, inside the image, contrast, tilt, and in ring-hierarchy mode a dark dot inside a
// bright ring). detect() sweeps grey-level thresholds in parallel, keeps blobs found at enough
// thresholds, merges them, refines each on gradients and optionally reads its ring code.
// The detector is immutable after construction; every operation is const and keeps no state.

#include <cstddef>
#include <limits>
#include <opencv2/core.hpp>
#include <vector>

#include "TeskMirvane/detection/CircularMarker.h"

class DruAmblerBlobDetector {
 public:
  struct Params {
    Params();
    Params(const Params&) = default;
    Params(Params&&) = default;
    Params& operator=(const Params&) = default;
    Params& operator=(Params&&) = default;

    int thresholdStep;          // step of the grey-level sweep, > 0
    int minThreshold;           // first threshold of the sweep, 0..255
    int maxThreshold;           // end of the sweep (exclusive), 0..255
    size_t minRepeatability;    // fewest per-threshold detections of a kept marker
    float minDistBetweenBlobs;  // centre distance (px) below which two blobs are one marker
    bool filterByColor;         // give blobs brightBlobId / darkBlobId by their centre grey value
    unsigned char blobColor;    // carried, not read
    bool filterByArea;
    float minArea, maxArea;  // contour area in px^2, [min, max)
    bool filterByCircularity;
    float minCircularity, maxCircularity;  // 4*pi*area / perimeter^2, [min, max)
    bool filterByInertia;
    float minInertiaRatio, maxInertiaRatio;  // ratio of the second moments' principal values, [min, max)
    bool filterByConvexity;
    float minConvexity, maxConvexity;  // area / hull area, [min, max)
    bool searchOuterRing;              // ring mode: test blobs without a tight parent ring by rays
    double maxTiltAngle;               // degrees; axis ratio within [cos, 1/cos]
    int brightBlobId;
    int darkBlobId;
    int numRefinementPasses;    // gradient refinement passes per merged marker
    bool decodeRingCodes;       // read ring codes in detect()
    bool ringHierarchyMode;     // dark dot inside a bright ring, on the contour hierarchy
    double minEllipseOverlap;   // share of contour points on the fitted ellipse's band
    int ellipseCheckThickness;  // band thickness in px
    double imageScale;          // scale of the binarised image (> 0)
    bool useErodedImage;        // erode the grey image once before detection
    int minContrast;            // least grey rise from the centre to a corner of the ellipse box
  };

  explicit DruAmblerBlobDetector(const Params& parameters = Params());
  DruAmblerBlobDetector(const DruAmblerBlobDetector&) = default;
  DruAmblerBlobDetector& operator=(const DruAmblerBlobDetector&) = default;

  // Markers of `image` (8-bit, one channel or three; three are reduced to their green channel
  // for the search, while the ring decoder converts the colour image itself). `markers` is
  // cleared, then receives one record per kept marker: ellipse in pixels (full axes, degrees),
  // quality 1.0, id = majority blob id or, with a decoded ring, code + 1000. `mask` (empty, or
  // 8-bit one channel of the image's size): blobs are searched only where it is non-zero.
  // An empty image gives no markers. Other image types, a mask of the wrong shape, a threshold
  // step <= 0, thresholds outside 0..255 or an image scale <= 0 throw
  // Orvo::InternalErrorException. The result does not depend on the number of threads.
  void detect(const cv::Mat& image, std::vector<CircularMarker>& markers, const cv::Mat& mask = cv::Mat()) const;

  const Params& parameters() const { return params; }

 private:
  friend class DruAmblerBlobDetectorTestAccess;

  // One pass at `threshold` (> 0 fixed, <= 0 adaptive) over `thresholdSource` (or `image` when
  // empty); `blobs` is cleared, then receives the accepted blobs in contour order. `mask`, when
  // not empty, has the binarised image's size; zero pixels are treated as bright background.
  void findBlobs(const cv::Mat& image, const cv::Mat& thresholdSource, int threshold,
                 std::vector<CircularMarker>& blobs, const cv::Mat& mask = cv::Mat()) const;
  // Is there a dark ring around the bright ring of this dot? `ellipse` and `contour` in full
  // resolution pixels, `binarised` at binarisation scale.
  bool detectOuterRing(const cv::RotatedRect& ellipse, const std::vector<cv::Point>& contour,
                       const cv::Mat& binarised) const;
  // The eroded pass's blobs not within minDist of a plain blob (width and height reduced by 2),
  // then every plain blob. Changes erodedBlobs in place.
  static std::vector<CircularMarker> removeRepeatedBlobsInEroded(std::vector<CircularMarker>& erodedBlobs,
                                                                 std::vector<CircularMarker>& plainBlobs,
                                                                 float minDist);

  Params params;
};
