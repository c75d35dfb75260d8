/*
 * Finds elliptical blobs in an 8-bit image and turns them into one CircularMarker for each place
 * where enough thresholds agree. detect thresholds the image at a series of levels; at each level
 * findBlobs tests the contours of two differently eroded images and removeRepeatedBlobsInEroded
 * joins the two results. The lists of all levels meet in one sorted store, the only result
 * container the parallel passes share, and are then grouped by centre in that order. Each large
 * enough group is merged into one ellipse, refined on the grey image and, when asked, read for a
 * ring code.
 */
#include "TeskMirvane/detection/DruAmblerBlobDetector.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <set>
#include <unordered_map>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/detection/EllipseFitOptimizer.h"
#include "TeskMirvane/detection/RingCodeDecoder.h"
#include "TeskMirvane/detection/StatisticVal.h"

namespace {

// Order of the list store: shorter lists first, then blob by blob, field by field.
int compareBlobs(const CircularMarker& a, const CircularMarker& b) {
  // Gives -1, 0 or 1, so that the first field that differs decides. The fields left out of the
  // chain (weight, rawDistance and the two reserved ones) keep their defaults in findBlobs, so
  // blobs that compare equal here are interchangeable. A field that findBlobs starts to fill must
  // be added to the chain, or the store order could depend on thread timing.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  int c = 0;
  if ((c = cmp(a.ellipse.center.x, b.ellipse.center.x))) return c;
  if ((c = cmp(a.ellipse.center.y, b.ellipse.center.y))) return c;
  if ((c = cmp(a.ellipse.size.height, b.ellipse.size.height))) return c;
  if ((c = cmp(a.ellipse.size.width, b.ellipse.size.width))) return c;
  if ((c = cmp(a.ellipse.angle, b.ellipse.angle))) return c;
  if ((c = cmp(a.codeRadiusFactor, b.codeRadiusFactor))) return c;
  if ((c = cmp(a.sizeFactor, b.sizeFactor))) return c;
  if ((c = cmp(a.diameter, b.diameter))) return c;
  if ((c = cmp(a.codeAngle, b.codeAngle))) return c;
  if ((c = cmp(a.quality, b.quality))) return c;
  if ((c = cmp(a.id, b.id))) return c;
  if ((c = cmp(a.correction[0], b.correction[0]))) return c;
  return cmp(a.correction[1], b.correction[1]);
}

struct BlobListLess {
  bool operator()(const std::vector<CircularMarker>& a, const std::vector<CircularMarker>& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      const int c = compareBlobs(a[i], b[i]);
      if (c != 0) return c < 0;
    }
    // Equal lists are not less than each other, as a strict order requires. The multiset then
    // keeps both, which matters: two thresholds with identical blobs must still count twice
    // towards minRepeatability.
    return false;
  }
};

using ListStore = std::multiset<std::vector<CircularMarker>, BlobListLess>;

// Record of a blob as findBlobs makes it; the other fields keep the record's defaults.
CircularMarker blobRecord() {
  CircularMarker m;
  m.quality = 1.0;
  return m;
}

// An ellipse looks the same after half a turn, so angles are brought into the range 0 to 180
// degrees: 210 becomes 30 and -10 becomes 170.
float normaliseAngle(float angle) {
  while (angle >= 180.0f) angle -= 180.0f;
  while (angle < 0.0f) angle += 180.0f;
  return angle;
}

bool insideImage(const cv::Mat& m, int row, int col) { return row >= 0 && col >= 0 && row < m.rows && col < m.cols; }

}  // namespace

// Filter ranges include their minimum and exclude their maximum. Areas and distances are in pixels
// of the unscaled image, whatever imageScale is. maxTiltAngle acts through its cosine: 70 degrees
// allows axis ratios from about 0.342 to 2.92. minEllipseOverlap 1.0 tolerates no contour pixel
// off the fitted ellipse.
DruAmblerBlobDetector::Params::Params()
    : thresholdStep(10),
      minThreshold(30),
      maxThreshold(220),
      minRepeatability(2),
      minDistBetweenBlobs(10.0f),
      filterByColor(true),
      blobColor(0),
      filterByArea(true),
      minArea(100.0f),
      maxArea(10000.0f),
      filterByCircularity(false),
      minCircularity(0.8f),
      maxCircularity(std::numeric_limits<float>::max()),
      filterByInertia(true),
      minInertiaRatio(0.1f),
      maxInertiaRatio(std::numeric_limits<float>::max()),
      filterByConvexity(true),
      minConvexity(0.95f),
      maxConvexity(std::numeric_limits<float>::max()),
      searchOuterRing(true),
      maxTiltAngle(70.0),
      brightBlobId(0),
      darkBlobId(1),
      numRefinementPasses(1),
      decodeRingCodes(false),
      ringHierarchyMode(false),
      minEllipseOverlap(1.0),
      ellipseCheckThickness(2),
      imageScale(1.0),
      useErodedImage(true),
      minContrast(3) {}

DruAmblerBlobDetector::DruAmblerBlobDetector(const Params& parameters) : params(parameters) {}

// A contour becomes a blob only when it passes every enabled test; cheap tests come first, the
// drawing test last. `image` supplies the grey values and `thresholdSource`, when not empty, the
// possibly scaled picture to binarise. The method writes nothing but `blobs`, which is why detect
// can call it from several threads with a separate list each.
void DruAmblerBlobDetector::findBlobs(const cv::Mat& image, const cv::Mat& thresholdSource, int threshold,
                                      std::vector<CircularMarker>& blobs, const cv::Mat& mask) const {
  blobs.clear();
  if (image.empty() || image.total() == 0) return;
  const cv::Mat& source = thresholdSource.empty() ? image : thresholdSource;
  const double s = params.imageScale;

  cv::Mat binarised;
  // A threshold of 0 selects the adaptive pass. Its window grows with the scale and is forced odd
  // by `| 1`, as OpenCV demands: scale 1 gives 30 | 1 = 31, scale 0.5 gives 15.
  if (threshold > 0) {
    cv::threshold(source, binarised, threshold, 1.0, cv::THRESH_BINARY);
  } else {
    const int blockSize = static_cast<int>(s * 30.0) | 1;
    cv::adaptiveThreshold(source, binarised, 1.0, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, blockSize, 1.0);
  }
  // Masked-out pixels become bright, so no dark region can remain there.
  if (!mask.empty()) binarised.setTo(1, mask == 0);

  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  // The clone keeps `binarised` intact for the centre test and the ray march further down,
  // whatever findContours does with its input.
  cv::findContours(binarised.clone(), contours, hierarchy, cv::RETR_TREE,
                   params.ringHierarchyMode ? cv::CHAIN_APPROX_SIMPLE : cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
  // Contours go back to unscaled pixels here, so all later sizes and centres fit `image`. Only
  // look-ups in `binarised` have to multiply by s again.
  if (s != 1.0) {
    for (auto& contour : contours)
      for (auto& p : contour) p = cv::Point(cvRound(p.x / s), cvRound(p.y / s));
  }
  // Moments on demand: noisy images give many tiny contours that the first test drops.
  std::vector<cv::Moments> moments(contours.size());
  std::vector<char> haveMoments(contours.size(), 0);
  // The returned reference stays valid across calls because `moments` has its full size from the
  // start; the loop holds one for the blob while it asks for the parent's.
  auto momentsOf = [&](size_t k) -> const cv::Moments& {
    if (!haveMoments[k]) {
      moments[k] = cv::moments(contours[k]);
      haveMoments[k] = 1;
    }
    return moments[k];
  };

  const double tiltCos = std::cos(params.maxTiltAngle * M_PI / 180.0);
  for (size_t i = 0; i < contours.size(); ++i) {
    const std::vector<cv::Point>& contour = contours[i];
    const cv::Vec4i& h = hierarchy[i];
    bool parentRingFits = true;

    // fitEllipse needs at least five points. h[2] is the first child in the contour tree, so only
    // innermost contours go on.
    if (contour.size() < 6 || h[2] != -1) continue;
    const cv::Moments& mo = momentsOf(i);
    const double area = mo.m00;
    if (params.filterByArea) {
      if (!(params.minArea <= area && area < params.maxArea)) continue;
      // The parent contour may have at most 36 times the blob's area, which is six times its
      // diameter and matches the factor 6 on the perimeter below. A larger parent does not drop
      // the blob yet; it only clears parentRingFits.
      if (params.ringHierarchyMode) {
        const int parent = h[3] >= 0 ? h[3] : 0;
        if (momentsOf(static_cast<size_t>(parent)).m00 > 36.0 * area) parentRingFits = false;
      }
    }
    if (params.filterByCircularity) {
      const double perimeter = cv::arcLength(contour, true);
      const double circularity = 4.0 * M_PI * area / (perimeter * perimeter);
      if (!(params.minCircularity <= circularity && circularity < params.maxCircularity)) continue;
      if (params.ringHierarchyMode && h[3] >= 0 && cv::arcLength(contours[h[3]], true) > 6.0 * perimeter)
        parentRingFits = false;
    }
    // Without the outer ring search an oversized parent is final. With it, the blob gets a second
    // chance in detectOuterRing after the cheaper tests.
    if (params.ringHierarchyMode && !params.searchOuterRing && !parentRingFits) continue;
    if (params.filterByConvexity) {
      std::vector<cv::Point> hull;
      cv::convexHull(contour, hull);
      const double convexity = area / cv::contourArea(hull);
      if (!(params.minConvexity <= convexity && convexity < params.maxConvexity)) continue;
    }
    // The ratio of the smallest to the largest second moment is the square of the axis ratio for
    // an ellipse: axes 1:2 give 0.25, and the default minimum of 0.1 allows about 1:3.2. A
    // denominator near zero means no preferred direction, so the ratio stays 1.
    if (params.filterByInertia) {
      const double mu20 = mo.mu20, mu11 = mo.mu11, mu02 = mo.mu02;
      const double denominator = std::sqrt((mu20 - mu02) * (mu20 - mu02) + 4.0 * mu11 * mu11);
      double ratio = 1.0;
      if (denominator > 0.01) {
        const double cosA = (mu20 - mu02) / denominator;
        const double sinA = 2.0 * mu11 / denominator;
        const double imin = 0.5 * (mu20 + mu02) - 0.5 * (mu20 - mu02) * cosA - mu11 * sinA;
        const double imax = 0.5 * (mu20 + mu02) + 0.5 * (mu20 - mu02) * cosA + mu11 * sinA;
        ratio = imin / imax;
      }
      if (!(params.minInertiaRatio <= ratio && ratio < params.maxInertiaRatio)) continue;
    }

    const cv::Point2d centroid(mo.m10 / mo.m00, mo.m01 / mo.m00);
    cv::RotatedRect ellipse = cv::fitEllipse(contour);
    const double dx = ellipse.center.x - centroid.x, dy = ellipse.center.y - centroid.y;
    // For a true ellipse the fitted centre and the centre of area coincide, so more than 1 px
    // between them shows another shape. The negated form also rejects NaN, which `> 1.0` would let
    // through.
    if (!(dx * dx + dy * dy <= 1.0)) continue;

    const cv::Rect box = ellipse.boundingRect();
    if (box.x < 0 || box.y < 0 || box.x + box.width > image.cols || box.y + box.height > image.rows) continue;

    const int centreCol = cvRound(ellipse.center.x), centreRow = cvRound(ellipse.center.y);
    if (!insideImage(image, centreRow, centreCol)) continue;
    if (params.ringHierarchyMode) {
      // In ring mode the centre must also be dark in the binarised image, which is why its
      // coordinates are scaled by s.
      const int row = cvRound(ellipse.center.y * s), col = cvRound(ellipse.center.x * s);
      if (!insideImage(binarised, row, col) || binarised.at<uint8_t>(row, col) != 0) continue;
    }

    const int g = image.at<uint8_t>(centreRow, centreCol);
    cv::Point2f corners[4];
    ellipse.points(corners);
    int contrast = 0;
    // The corners of the ellipse's rotated box lie outside the ellipse and sample its
    // surroundings. The brightest one counts: centre 40 with corners 35, 42, 41 and 200 gives 160.
    // Since contrast starts at 0, darker corners add nothing.
    for (const cv::Point2f& corner : corners) {
      const int row = cvRound(corner.y), col = cvRound(corner.x);
      if (!insideImage(image, row, col)) continue;  // a corner on the far edge of the box
      contrast = std::max(contrast, image.at<uint8_t>(row, col) - g);
    }
    if (contrast < params.minContrast) continue;

    const float ratio = ellipse.size.height / ellipse.size.width;
    if (!(tiltCos <= ratio && ratio <= 1.0 / tiltCos)) continue;

    if (params.ringHierarchyMode && params.searchOuterRing && !parentRingFits &&
        !detectOuterRing(ellipse, contour, binarised))
      continue;

    // Every contour pixel must lie on the fitted ellipse's band (up to the allowed share).
    cv::Mat band = cv::Mat::zeros(box.height + 2, box.width + 2, CV_8U);
    // Shifts the box to (1, 1), leaving a one-pixel margin around it in the small band image.
    const cv::Point offset(1 - box.x, 1 - box.y);
    cv::drawContours(band, std::vector<std::vector<cv::Point>>{contour}, 0, cv::Scalar(255), 1, cv::LINE_8,
                     cv::noArray(), INT_MAX, offset);
    cv::RotatedRect moved = ellipse;
    moved.center += cv::Point2f(static_cast<float>(offset.x), static_cast<float>(offset.y));
    // Drawing the ellipse in black over the white contour erases the pixels they share, so what
    // stays white is the part of the contour off the ellipse. With 200 contour points and an
    // overlap of 0.95, up to 10 such pixels are allowed.
    cv::ellipse(band, moved, cv::Scalar(0), params.ellipseCheckThickness, cv::LINE_8);
    const double allowed = std::round(static_cast<double>(contour.size()) * (1.0 - params.minEllipseOverlap));
    if (cv::countNonZero(band) > allowed) continue;

    CircularMarker blob = blobRecord();
    // Makes width the longer axis and turns the angle by 90 degrees so that the shape is
    // unchanged: 10 x 20 at 120 degrees becomes 20 x 10 at 210, then 30. Merging in detect
    // averages width, height and angle separately and needs this common form.
    if (ellipse.size.width < ellipse.size.height) {
      std::swap(ellipse.size.width, ellipse.size.height);
      ellipse.angle += 90.0f;
    }
    ellipse.angle = normaliseAngle(ellipse.angle);
    blob.ellipse = ellipse;
    blob.diameter = std::max(ellipse.size.width, ellipse.size.height);
    if (params.filterByColor) {
      blob.id = image.at<uint8_t>(centreRow, centreCol) < threshold ? params.darkBlobId : params.brightBlobId;
    }
    blobs.push_back(blob);
  }
}

// Sends a ray from the centre through every contour point and notes whether it meets bright and
// then dark again, as it does when a dark ring surrounds the blob. The ring is accepted when
// nearly all rays find it and the rays that miss lie in one stretch.
bool DruAmblerBlobDetector::detectOuterRing(const cv::RotatedRect& ellipse, const std::vector<cv::Point>& contour,
                                            const cv::Mat& binarised) const {
  const double s = params.imageScale;
  if (contour.empty() || !std::isfinite(ellipse.center.x) || !std::isfinite(ellipse.center.y)) return false;
  const int cx = cvRound(ellipse.center.x), cy = cvRound(ellipse.center.y);
  if (!(0 < cx * s && cx * s < binarised.cols && 0 < cy * s && cy * s < binarised.rows)) return false;
  // This is five times the mean radius: axes of 20 x 20 give 50 px. The sample that reaches the
  // limit is still examined, since the distance is tested at the end of each step.
  const double limit = 2.5 * (ellipse.size.width + ellipse.size.height) / 2.0;
  // A ray always leaves the image within this many half steps; bounds the march for any limit.
  const int maxSteps = 4 * static_cast<int>(std::ceil((binarised.rows + binarised.cols) / std::max(s, 1e-3))) + 8;

  const size_t n = contour.size();
  std::vector<int> flags(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const int dx4 = 4 * (contour[i].x - cx);
    const int dy4 = 4 * (contour[i].y - cy);
    if (dx4 == 0 && dy4 == 0) continue;  // a point at the centre gives no ray
    bool brightSeen = false;
    for (int k = 1; k <= maxSteps; ++k) {
      // k * 4 * 0.125 is k / 2, so a step is half the distance from the centre to the contour
      // point. For a point 10 px to the right, k = 2 lands on the contour and k = 3 at 15 px.
      const int ox = cvRound(k * dx4 * 0.125), oy = cvRound(k * dy4 * 0.125);
      const double d = std::sqrt(static_cast<double>(ox) * ox + static_cast<double>(oy) * oy);
      const int row = cvRound((cy + oy) * s), col = cvRound((cx + ox) * s);
      if (!insideImage(binarised, row, col)) break;
      const bool bright = binarised.at<uint8_t>(row, col) != 0;
      if (!brightSeen) {
        if (bright) brightSeen = true;
      } else if (!bright) {
        // A return to dark already at k = 3, 1.5 times the contour distance, does not count as the
        // ring, and the ray ends there unflagged.
        flags[i] = k == 3 ? 0 : 1;
        break;
      }
      if (!(d < limit)) break;
    }
  }
  int sum = 0, falls = 0, rises = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += flags[i];
    const int next = flags[(i + 1) % n];
    if (flags[i] == 1 && next == 0) ++falls;
    if (flags[i] == 0 && next == 1) ++rises;
  }
  // The second condition helps short contours: with 6 points and one miss the share is 0.833,
  // below 0.85, yet the ring is accepted.
  const bool enough = static_cast<double>(sum) / static_cast<double>(n) >= 0.85 || static_cast<int>(n) - sum <= 1;
  // Flags are compared around the closed contour, the last with the first, so one fall and one
  // rise mean a single gap. Misses scattered over several places fail even when the share is high
  // enough.
  return enough && falls <= 1 && rises <= 1;
}

// Returns the eroded blobs that have no plain blob nearby, followed by all plain blobs. The eroded
// list is changed in place: one more 3 x 3 erosion widens a dark blob by a pixel on each side, so
// 2 px are taken off both axes. Centres are unaffected, and the distance test uses only them.
std::vector<CircularMarker> DruAmblerBlobDetector::removeRepeatedBlobsInEroded(std::vector<CircularMarker>& erodedBlobs,
                                                                               std::vector<CircularMarker>& plainBlobs,
                                                                               float minDist) {
  auto near = [minDist](const CircularMarker& e, const CircularMarker& p) {
    const double dx = static_cast<double>(e.ellipse.center.x - p.ellipse.center.x);
    const double dy = static_cast<double>(e.ellipse.center.y - p.ellipse.center.y);
    // Being exactly minDist apart counts as near, and so does a NaN distance.
    return !(std::sqrt(dx * dx + dy * dy) > minDist);
  };
  // Plain blobs by grid cells of size >= minDist, so that every plain blob within minDist of
  // an eroded one lies in the 3 x 3 cells around it (noisy images give thousands of blobs).
  const bool useGrid = std::isfinite(minDist) && minDist >= 0.0f;
  const double cellSize = useGrid ? std::max(static_cast<double>(minDist), 1.0) : 1.0;
  auto cellKey = [cellSize](const cv::Point2f& p, long long dx, long long dy) {
    const long long cx = static_cast<long long>(std::floor(p.x / cellSize)) + dx;
    const long long cy = static_cast<long long>(std::floor(p.y / cellSize)) + dy;
    // Packs both cell indices into one key, with the column in the upper and the row in the lower
    // 32 bits. With 10 px cells, (25, 7) lies in cell (2, 0).
    return (cx << 32) ^ (cy & 0xffffffffLL);
  };
  std::unordered_map<long long, std::vector<size_t>> cells;
  bool gridUsable = useGrid;
  for (size_t i = 0; i < plainBlobs.size() && gridUsable; ++i) {
    const cv::Point2f& c = plainBlobs[i].ellipse.center;
    // A plain blob with a centre that is not finite has no cell but counts as near to every eroded
    // blob, so a single one switches the whole call to the full comparison.
    gridUsable = std::isfinite(c.x) && std::isfinite(c.y);
    if (gridUsable) cells[cellKey(c, 0, 0)].push_back(i);
  }

  std::vector<CircularMarker> result;
  for (CircularMarker& e : erodedBlobs) {
    e.ellipse.size.width -= 2.0f;
    e.ellipse.size.height -= 2.0f;
    bool farFromAll = true;
    if (gridUsable && std::isfinite(e.ellipse.center.x) && std::isfinite(e.ellipse.center.y)) {
      for (long long dy = -1; dy <= 1 && farFromAll; ++dy) {
        for (long long dx = -1; dx <= 1 && farFromAll; ++dx) {
          const auto it = cells.find(cellKey(e.ellipse.center, dx, dy));
          if (it == cells.end()) continue;
          for (size_t i : it->second) {
            if (near(e, plainBlobs[i])) {
              farFromAll = false;
              break;
            }
          }
        }
      }
    } else {
      for (const CircularMarker& p : plainBlobs) {
        if (near(e, p)) {
          farFromAll = false;
          break;
        }
      }
    }
    if (farFromAll) result.push_back(e);
  }
  result.insert(result.end(), plainBlobs.begin(), plainBlobs.end());
  return result;
}

// Output is cleared before the arguments are checked, so a refused call leaves no old markers.
// Settings are checked before the empty-image return and raise even without an image.
void DruAmblerBlobDetector::detect(const cv::Mat& image, std::vector<CircularMarker>& markers,
                                   const cv::Mat& mask) const {
  markers.clear();
  if (params.thresholdStep <= 0) ORVO_THROW(L"thresholdStep must be positive");
  if (params.minThreshold < 0 || params.minThreshold > 255 || params.maxThreshold < 0 || params.maxThreshold > 255)
    ORVO_THROW(L"thresholds must lie in 0..255");
  if (!(params.imageScale > 0.0) || !std::isfinite(params.imageScale)) ORVO_THROW(L"imageScale must be positive");
  if (image.empty()) return;
  if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3))
    ORVO_THROW(L"the image must be 8-bit with one or three channels");
  if (!mask.empty() && (mask.type() != CV_8UC1 || mask.size() != image.size()))
    ORVO_THROW(L"the mask must be empty or 8-bit with one channel and the image's size");

  cv::Mat grey;
  if (image.channels() == 3) {
    cv::extractChannel(image, grey, 1);
  } else {
    grey = image;
  }
  // Refinement works on the grey image before any erosion, because erosion moves the edges that
  // the ellipse is fitted to.
  Orvo::EllipseFitOptimizer optimizer(grey);

  const cv::Mat element;  // default 3 x 3 rectangle
  cv::Mat eroded;
  // A 3 x 3 erosion takes the local minimum, so dark areas grow by a pixel on each side.
  if (params.useErodedImage) {
    cv::erode(grey, eroded, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  } else {
    eroded = grey.clone();
  }
  cv::Mat binarisationImage;
  cv::Mat binarisationMask;
  // At scale 1 binarisationImage stays empty, which tells findBlobs to threshold the grey image it
  // is given. The mask is resized by nearest neighbour so that no in-between values appear at its
  // border.
  if (params.imageScale != 1.0) {
    cv::resize(eroded, binarisationImage, cv::Size(0, 0), params.imageScale, params.imageScale,
               params.imageScale < 1.0 ? cv::INTER_AREA : cv::INTER_LANCZOS4);
    if (!mask.empty()) cv::resize(mask, binarisationMask, binarisationImage.size(), 0, 0, cv::INTER_NEAREST);
  } else {
    binarisationMask = mask;
  }
  cv::Mat secondEroded;
  cv::erode(eroded, secondEroded, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
            cv::morphologyDefaultBorderValue());

  // Threads insert in any order, but the store sorts the lists by content. Grouping below depends
  // on the order of the lists, so this is what makes results repeatable from run to run.
  ListStore store;
  const float minDist = params.minDistBetweenBlobs;
  if (params.maxThreshold - params.minThreshold > params.thresholdStep) {
    // Rounds up and leaves the maximum out: 30 to 220 in steps of 10 gives (190 + 9) / 10 = 19
    // passes, at 30 to 210.
    const int count = (params.maxThreshold - params.minThreshold + params.thresholdStep - 1) / params.thresholdStep;
    // An exception must not leave the parallel region (that ends the process): the first one
    // is kept and thrown on the calling thread.
    std::exception_ptr failure;
#pragma omp parallel for schedule(static)
    for (int k = 0; k < count; ++k) {
      try {
        const int t = params.minThreshold + k * params.thresholdStep;
        std::vector<CircularMarker> plain, erodedBlobs;
        findBlobs(eroded, binarisationImage, t, plain, binarisationMask);
        findBlobs(secondEroded, binarisationImage, t, erodedBlobs, binarisationMask);
        std::vector<CircularMarker> list = removeRepeatedBlobsInEroded(erodedBlobs, plain, minDist);
#pragma omp critical
        store.insert(std::move(list));
      } catch (...) {
#pragma omp critical
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  } else {
    // When the range is no wider than one step, a single adaptive pass replaces the sweep. Its one
    // list puts each blob in a group of its own, so a minRepeatability above 1 leaves no markers.
    std::vector<CircularMarker> plain, erodedBlobs;
    findBlobs(eroded, binarisationImage, 0, plain, binarisationMask);
    findBlobs(secondEroded, binarisationImage, 0, erodedBlobs, binarisationMask);
    store.insert(removeRepeatedBlobsInEroded(erodedBlobs, plain, minDist));
  }

  // Group blobs of different thresholds that lie within minDist of a group's mean centre; the
  // first such group (in creation order) takes the blob. Groups are found through a grid of
  // cells of size minDist over their current centres, which gives the same first group as
  // walking all of them.
  std::vector<std::vector<CircularMarker>> groups;
  struct GroupCentre {
    float sumX = 0.0f, sumY = 0.0f;  // summed in member order, as the mean's definition does
    cv::Point2f centre;
    long long cell = 0;
  };
  std::vector<GroupCentre> centres;
  const double cellSize = std::max(static_cast<double>(minDist), 1.0);
  auto cellOf = [cellSize](const cv::Point2f& p, int dx, int dy) {
    const long long cx = static_cast<long long>(std::floor(p.x / cellSize)) + dx;
    const long long cy = static_cast<long long>(std::floor(p.y / cellSize)) + dy;
    return (cx << 32) ^ (cy & 0xffffffffLL);
  };
  std::unordered_map<long long, std::vector<size_t>> cells;
  // Each group is listed in exactly one cell, that of its current mean. A change of members
  // therefore has to run unplace, then update the sums, then place; without unplace the old cell
  // would keep a stale entry.
  auto place = [&](size_t g) {
    GroupCentre& c = centres[g];
    const double inv = 1.0 / static_cast<double>(groups[g].size());
    c.centre = cv::Point2f(static_cast<float>(c.sumX * inv), static_cast<float>(c.sumY * inv));
    c.cell = cellOf(c.centre, 0, 0);
    cells[c.cell].push_back(g);
  };
  auto unplace = [&](size_t g) {
    std::vector<size_t>& members = cells[centres[g].cell];
    members.erase(std::find(members.begin(), members.end(), g));
  };
  for (const std::vector<CircularMarker>& list : store) {
    std::vector<std::vector<CircularMarker>> newGroups;
    for (const CircularMarker& b : list) {
      size_t first = groups.size();
      const bool finite = std::isfinite(b.ellipse.center.x) && std::isfinite(b.ellipse.center.y);
      for (int dy = -1; dy <= 1 && finite; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const auto it = cells.find(cellOf(b.ellipse.center, dx, dy));
          if (it == cells.end()) continue;
          for (size_t g : it->second) {
            // Cells are not visited in creation order, so the search runs through all nine and
            // keeps the lowest group index instead of stopping at the first hit.
            if (g >= first) continue;
            const cv::Point2f diff = centres[g].centre - b.ellipse.center;
            // The distance is to the running mean: members at x = 100 and 104 have their mean at
            // 102, so with minDist 10 a blob at 111 joins and moves the mean to 105.
            if (std::sqrt(diff.x * diff.x + diff.y * diff.y) < minDist) first = g;
          }
        }
      }
      if (first < groups.size()) {
        unplace(first);
        groups[first].push_back(b);
        centres[first].sumX += b.ellipse.center.x;
        centres[first].sumY += b.ellipse.center.y;
        place(first);
      } else {
        newGroups.push_back({b});
      }
    }
    // New groups are added only after the whole list is done, so blobs from one threshold do not
    // start a group together. Several of them can still join the same older group.
    for (auto& g : newGroups) {
      groups.push_back(std::move(g));
      centres.push_back({groups.back()[0].ellipse.center.x, groups.back()[0].ellipse.center.y, {}, 0});
      place(groups.size() - 1);
    }
  }

  std::unique_ptr<RingCodeDecoder> decoder;
  // Codes are read from the caller's image, not from the eroded or scaled ones.
  if (params.decodeRingCodes) decoder = std::make_unique<RingCodeDecoder>(image, 6.0f, 12, false);

  const double tiltCos = std::cos(params.maxTiltAngle * M_PI / 180.0);
  for (std::vector<CircularMarker>& group : groups) {
    const size_t n = group.size();
    if (n < params.minRepeatability || n == 0) continue;
    const float referenceAngle = group[0].ellipse.angle;
    for (CircularMarker& m : group) {
      // Angles close to 0 and to 180 describe almost the same ellipse, so members are moved next
      // to the first one: with reference 178, a 3 becomes 183; with reference 5, a 176 becomes -4.
      // Otherwise the mean of 178 and 3 would be about 90, across the true axis.
      if (std::abs(m.ellipse.angle - referenceAngle) > 160.0f)
        m.ellipse.angle += referenceAngle < 20.0f ? -180.0f : 180.0f;
    }
    std::map<int, size_t> idCount;
    for (const CircularMarker& m : group) ++idCount[m.id];

    CircularMarker merged;
    // From four members on, each value is the median on its own, so one bad threshold has little
    // effect. Smaller groups use a quality-weighted mean, which is the plain mean for blobs from
    // findBlobs, and take the largest diameter.
    if (n > 3) {
      Orvo::StatisticValMedianSet<double> x, y, angle, width, height, diameter;
      for (const CircularMarker& m : group) {
        x.addValue(m.ellipse.center.x);
        y.addValue(m.ellipse.center.y);
        angle.addValue(m.ellipse.angle);
        width.addValue(m.ellipse.size.width);
        height.addValue(m.ellipse.size.height);
        diameter.addValue(m.diameter);
      }
      merged.ellipse = cv::RotatedRect(
          cv::Point2f(static_cast<float>(x.finish().median), static_cast<float>(y.finish().median)),
          cv::Size2f(static_cast<float>(width.finish().median), static_cast<float>(height.finish().median)),
          static_cast<float>(angle.finish().median));
      merged.diameter = diameter.finish().median;
    } else {
      float sq = 0.0f, sx = 0.0f, sy = 0.0f, sa = 0.0f, sw = 0.0f, sh = 0.0f;
      double largest = 0.0;
      for (const CircularMarker& m : group) {
        const float q = static_cast<float>(m.quality);
        sq += q;
        sx += q * m.ellipse.center.x;
        sy += q * m.ellipse.center.y;
        sa += q * m.ellipse.angle;
        sw += q * m.ellipse.size.width;
        sh += q * m.ellipse.size.height;
        largest = std::max(largest, m.diameter);
      }
      if (!(sq != 0.0f)) continue;
      merged.ellipse = cv::RotatedRect(cv::Point2f(sx / sq, sy / sq), cv::Size2f(sw / sq, sh / sq), sa / sq);
      merged.diameter = largest;
    }
    merged.quality = 1.0;
    // The 2 px taken off eroded blobs can leave an axis at zero or below; such an ellipse must not
    // reach the refinement or the ratio test.
    if (merged.ellipse.size.height < 0.001f || merged.ellipse.size.width < 0.001f) continue;
    merged.ellipse.angle = normaliseAngle(merged.ellipse.angle);
    merged.id = -1;
    // Needs a strict majority, 3 of 4 or 3 of 5, so at most one id can qualify; otherwise the id
    // stays -1.
    for (const auto& [id, count] : idCount)
      if (count > n / 2) merged.id = id;

    // Gradient refinement; a refinement that wanders off falls back to the merged ellipse.
    const cv::RotatedRect start = merged.ellipse;
    cv::RotatedRect current = start;
    bool keep = true;
    if (params.numRefinementPasses > 0) {
      int bigSteps = 0;
      bool lastOk = false;
      bool fallback = false;
      // Each pass starts from the previous result. The third step longer than 0.2 px, or a centre
      // more than 2 px from the start (4.0 is the square), restores the merged ellipse. However
      // the loop ends, the marker is kept only if the last pass run reported success.
      for (int pass = 0; pass < params.numRefinementPasses; ++pass) {
        const cv::RotatedRect refined = optimizer.optimize(current, 0.0, {}, nullptr, nullptr);
        const bool ok = optimizer.success();
        lastOk = ok;
        const cv::Point2f stepVec = refined.center - current.center;
        const float step = std::sqrt(stepVec.x * stepVec.x + stepVec.y * stepVec.y);
        const bool converged = step < 0.001f;
        if (step > 0.2f && ++bigSteps >= 3) {
          fallback = true;
          break;
        }
        const cv::Point2f fromStart = refined.center - start.center;
        if (fromStart.x * fromStart.x + fromStart.y * fromStart.y > 4.0f) {
          fallback = true;
          break;
        }
        current = refined;
        if (converged) {
          keep = ok;
          break;
        }
        if (!ok) {
          keep = false;
          break;
        }
      }
      if (fallback) {
        current = start;
        keep = lastOk;
      }
    }
    if (!keep) continue;
    // Refinement can change the shape, so the tilt limit from findBlobs is applied again.
    const float ratio = current.size.height / current.size.width;
    if (!(tiltCos <= ratio && ratio <= 1.0 / tiltCos)) continue;
    merged.ellipse = current;

    if (decoder) {
      double radiusFactor = 1.0, codeAngle = 0.0;
      const int code = decoder->getId(merged.correctedEllipse(), &radiusFactor, &codeAngle, nullptr);
      // Decoded ids begin at 1001, clear of the default blob ids 0 and 1. Without a code the
      // marker is still returned, with its majority id and a radius factor of 1.0.
      if (code > 0) {
        merged.id = code + 1000;
        merged.codeRadiusFactor = radiusFactor;
        merged.codeAngle = codeAngle;
      } else {
        merged.codeAngle = 0.0;
      }
    }
    markers.push_back(merged);
  }
}
