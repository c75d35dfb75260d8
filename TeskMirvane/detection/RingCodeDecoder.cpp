/*
 * Turns a dot's ellipse into a ring code number and a start direction. getId forwards to
 * getIdInternal, which cuts out and straightens the neighbourhood, samples it into a polar image
 * and hands one binarised copy per threshold to decodeCodeImg. That method works purely in polar
 * rows and columns, so getIdInternal afterwards maps its start column back to an image direction.
 * Failed checks during decoding end in -1, and the grey image set by the constructor is only read
 * from then on.
 */
#include "TeskMirvane/detection/RingCodeDecoder.h"

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/detection/EllipseFitOptimizer.h"

RingCodeDecoder::RingCodeDecoder(const cv::Mat& img, float scale_, int numBits_, bool reverse_)
    : scale(scale_), numBits(numBits_), reverse(reverse_) {
  // An empty image skips the type check; with an empty `image`, getIdInternal answers -1.
  if (!img.empty() && (img.depth() != CV_8U || (img.channels() != 1 && img.channels() != 3)))
    ORVO_THROW(L"the image must be 8-bit with one or three channels");
  if (img.channels() == 3) {
    cv::cvtColor(img, image, cv::COLOR_BGR2GRAY);
  } else {
    // A plain assignment would share pixels with the caller, whose later edits would then reach
    // the decoder.
    image = img.clone();
  }
}

RingCodeDecoder::~RingCodeDecoder() = default;

int RingCodeDecoder::getId(const cv::RotatedRect& ellipse, double* radiusFactor, double* angle,
                           double* middleFactor) const {
  // Locals take the results so that a failed decode cannot touch the caller's outputs.
  double rf = 0.0, a = 0.0, mf = 0.0;
  const int code = getIdInternal(ellipse, false, rf, a, mf);
  if (code < 0) return -1;
  if (radiusFactor) *radiusFactor = rf;
  if (angle) *angle = a;
  if (middleFactor) *middleFactor = mf;
  return code;
}

cv::Point2f RingCodeDecoder::getEllipsePixelOffset(float angleDegrees, const cv::RotatedRect& ellipse, float s) {
  const float toRad = static_cast<float>(M_PI) / 180.0f;
  const float phi = angleDegrees * toRad;
  const float theta = ellipse.angle * toRad;
  // With ellipse.angle 0, 0 degrees gives (0, height / 2 * s) and 90 degrees gives (width / 2 * s,
  // 0).
  const float a = ellipse.size.width / 2.0f * s * std::sin(phi);
  const float b = ellipse.size.height / 2.0f * s * std::cos(phi);
  return cv::Point2f(a * std::cos(theta) - b * std::sin(theta), a * std::sin(theta) + b * std::cos(theta));
}

int RingCodeDecoder::getIdInternal(const cv::RotatedRect& ellipse, bool /*flag*/, double& radiusFactor, double& angle,
                                   double& middleFactor) const {
  // Three cells leave one data bit between the two fixed end cells; 30 cells keep the largest
  // weight, 1 << 27, within an int. The negated comparison also rejects a NaN scale.
  if (image.empty() || numBits < 3 || numBits > 30 || !(scale > 0.0f)) return -1;
  if (!std::isfinite(ellipse.center.x) || !std::isfinite(ellipse.center.y) || !std::isfinite(ellipse.size.width) ||
      !std::isfinite(ellipse.size.height) || !std::isfinite(ellipse.angle))
    return -1;
  const cv::RotatedRect window(ellipse.center, cv::Size2f(ellipse.size.width * scale, ellipse.size.height * scale),
                               ellipse.angle);
  const cv::Rect rect = window.boundingRect() & cv::Rect(0, 0, image.cols, image.rows);
  if (rect.area() < 25) return -1;

  const cv::Mat cut = image(rect).clone();
  const cv::Point2f c = ellipse.center - cv::Point2f(static_cast<float>(rect.x), static_cast<float>(rect.y));

  // Turn the window so that the ellipse's axes lie along x and y.
  cv::Mat turned;
  // Pixels turned in from outside the cut become white, the same value the polar sampling uses
  // outside the image.
  cv::warpAffine(cut, turned, cv::getRotationMatrix2D(c, ellipse.angle, 1.0), cut.size(), cv::INTER_LANCZOS4,
                 cv::BORDER_CONSTANT, cv::Scalar(255));
  const double w = ellipse.size.width;
  const double h = ellipse.size.height;
  if (std::abs(h) < std::numeric_limits<float>::epsilon()) return -1;

  // Stretch so that the ellipse becomes a circle.
  const double s1 = 100.0 / std::min(turned.rows, turned.cols);
  // Both diameters become w * s1. For a 120-row, 240-column window and a 40 x 20 ellipse, s1 is
  // 0.83 and s2 is 1.67, giving a circle about 33 pixels wide.
  const double s2 = s1 * w / h;
  // Written negated so that NaN, or the infinite ratio from a zero width, fails as well.
  if (!(s2 / s1 <= 4.0) || !(s1 / s2 <= 4.0)) return -1;
  const double newRows = static_cast<int>(turned.rows * s2);
  const double newCols = turned.cols * s1;
  if (newRows < 1 || newRows > 1000 || !(newCols > 0) || newCols > 1000) return -1;
  cv::Mat stretched;
  cv::resize(turned, stretched, cv::Size(), s1, s2, cv::INTER_LANCZOS4);
  if (stretched.empty()) return -1;

  cv::RotatedRect circle(cv::Point2f(static_cast<float>(c.x * s1), static_cast<float>(c.y * s2)),
                         cv::Size2f(static_cast<float>(w * s1), static_cast<float>(h * s2)), 0.0f);
  {
    Orvo::EllipseFitOptimizer optimizer(stretched);
    const cv::RotatedRect refined = optimizer.optimize(circle, 0.0, {}, nullptr, nullptr);
    // Without a successful refinement the circle predicted from the ellipse stays in use.
    if (optimizer.success()) circle = refined;
  }
  const double cx = circle.center.x, cy = circle.center.y;
  const double W = circle.size.width, H = circle.size.height;

  const int cols = numBits * pixelsPerBit;
  cv::Mat polar = cv::Mat::zeros(radialSamples, cols, CV_8U);
  for (int j = 0; j < cols; ++j) {
    // Column 0 points along +y and columns advance towards +x; with 12 cells there are 240 columns
    // of 1.5 degrees each.
    const double phi = 2.0 * M_PI * j / cols;
    const double sp = std::sin(phi), cp = std::cos(phi);
    for (int i = 0; i < radialSamples; ++i) {
      const float rho = static_cast<float>(i) * scale / static_cast<float>(radialSamples);
      const double x = std::round(cx + sp * rho * W / 2.0);
      const double y = std::round(cy + cp * rho * H / 2.0);
      uint8_t v = 255;
      if (x >= 0 && y >= 0 && x < stretched.cols && y < stretched.rows)
        v = stretched.at<uint8_t>(static_cast<int>(y), static_cast<int>(x));
      polar.at<uint8_t>(i, j) = v;
    }
  }
  // Stretching to the full range makes the fixed thresholds relative to this neighbourhood's own
  // contrast.
  cv::normalize(polar, polar, 0, 255, cv::NORM_MINMAX);

  std::vector<int> codes;
  double rf = 0.0, phi = 0.0, mf = 0.0;
  for (int t = firstThreshold; t <= lastThreshold; t += thresholdIncrement) {
    cv::Mat binary;
    cv::threshold(polar, binary, t, 255, cv::THRESH_BINARY);
    // The outputs are written only by a successful decode, so rf, phi and mf end up from the
    // highest threshold that decoded.
    const int code = decodeCodeImg(binary, &rf, &phi, &mf);
    if (code != -1) codes.push_back(code);
  }
  if (static_cast<int>(codes.size()) < minAgreeingDecodes) return -1;
  // One dissenting level rejects the marker; there is no majority vote.
  for (int code : codes)
    if (code != codes.front()) return -1;
  const int code = codes.front();
  // With 12 cells decodeCodeImg can return 1024, when all ten data cells are dark; this limit
  // excludes it.
  if (code < 0 || code > maxCode) return -1;

  // Direction of the start cell, back in the unstretched, unturned window.
  const double r = W / 2.0 * rf;
  // Undo the steps in reverse order: divide out the stretch, then rotate by the ellipse's angle.
  const double px = (cx + std::sin(phi) * r) / s1 - c.x;
  const double py = (cy + std::cos(phi) * r) / s2 - c.y;
  const double theta = ellipse.angle * M_PI / 180.0;
  const double qx = std::cos(theta) * px - std::sin(theta) * py;
  const double qy = std::sin(theta) * px + std::cos(theta) * py;
  const double norm = std::sqrt(qx * qx + qy * qy);
  if (!(norm > 0.0)) return -1;
  // Clamping keeps rounding from pushing acos outside its domain. acos gives no side, so the sign
  // comes from qx: right is +pi/2, left is -pi/2.
  double a = std::acos(std::max(-1.0, std::min(1.0, -qy / norm)));
  if (qx <= 0.0) a = -a;

  radiusFactor = rf;
  angle = a;
  middleFactor = mf;
  return code;
}

int RingCodeDecoder::decodeCodeImg(cv::Mat& P, double* radiusFactor, double* phi, double* middleFactor) const {
  const int rows = P.rows;
  const int cols = P.cols;
  if (rows < 2 || cols != numBits * pixelsPerBit || P.type() != CV_8U) return -1;
  // Row 0 samples the centre alone, so one pixel tells whether the dot is dark there.
  if (P.at<uint8_t>(0, 0) != 0) return -1;

  // Outer limit: the outermost fully bright row, when it lies far enough out.
  int e = 0;
  for (int row = rows - 1; row >= 1; --row) {
    if (cv::countNonZero(P.row(row)) == cols) {
      e = row;
      break;
    }
  }
  // With 50 rows the bright row must be 38 or further out; starting there skips clutter outside
  // it. E is then the first row inwards that is not fully bright.
  const int start = e >= 0.75 * rows ? e : rows - 1;
  int E = 0;
  for (int row = start; row >= 1; --row) {
    if (cv::countNonZero(P.row(row)) != cols) {
      E = row;
      break;
    }
  }
  if (E == 0) return -1;

  // Depth of the bright run below the outer edge, per column.
  std::vector<int> depth(cols, 0);
  cv::Mat D(10, cols, CV_8U);
  for (int col = 0; col < cols; ++col) {
    int d = 0;
    for (int row = E - 1; row >= 0 && P.at<uint8_t>(row, col) != 0; --row) ++d;
    depth[col] = d;
    D.col(col).setTo(cv::Scalar(d));
  }
  cv::Mat marked;
  // Marks columns whose bright run is longer than E / 5 rows, for instance more than 8 when E is
  // 40.
  cv::threshold(D.rowRange(1, 10), marked, E / 5, 255, cv::THRESH_BINARY);
  const cv::Mat markedRow = marked.row(0);
  const int m = cv::countNonZero(markedRow);
  // At 20 columns per cell, 12 to 28 marked columns are accepted.
  if (std::abs(pixelsPerBit - m) > static_cast<int>(std::ceil(0.4 * pixelsPerBit))) return -1;

  // The start cell is one deep run: exactly one rise and one fall, cyclically.
  int rises = 0, falls = 0, rise = 0, fall = 0;
  bool previous = markedRow.at<uint8_t>(0, cols - 1) != 0;
  for (int col = 0; col < cols; ++col) {
    const bool current = markedRow.at<uint8_t>(0, col) != 0;
    if (!previous && current) {
      ++rises;
      rise = col;
    } else if (previous && !current) {
      ++falls;
      fall = col;
    }
    previous = current;
  }
  if (rises != 1 || falls != 1) return -1;
  int s = (rise + fall) / 2;
  // A run across the seam needs the opposite midpoint: of 240 columns, rise 230 and fall 10
  // average to 120, which becomes 0.
  if (fall < rise) s = (s + cols / 2) % cols;

  // Reading row: the middle of the dark run below the start cell's bright run.
  const int d = depth[s];
  int q = d + 1;
  while (q < E && P.at<uint8_t>(E - q, s) == 0) ++q;
  // The dark run covers offsets d + 1 to q - 1 inwards from E. For E = 40, d = 12 and q = 21 the
  // reading row is 24.
  const int R = E - (q + d) / 2;
  if (R < 0 || R >= rows) return -1;

  int code = 0;
  for (int b = 0; b < numBits; ++b) {
    const int col = reverse ? ((s - pixelsPerBit * b) % cols + cols) % cols : (s + pixelsPerBit * b) % cols;
    const uint8_t v = P.at<uint8_t>(R, col);
    if (checkNeighbourhood) {
      int differing = 0;
      for (int cc = std::max(col - 1, 0); cc <= col + 1; ++cc) {
        for (int rr = std::max(R - 1, 0); rr <= std::min(R + 1, rows - 1); ++rr) {
          if (P.at<uint8_t>(rr, cc % cols) != v) ++differing;
        }
      }
      // One deviating pixel in the 3 x 3 block is tolerated as noise; more means the sample lies
      // too near a cell border.
      if (differing > 1) return -1;
    }
    // The first cell must be dark and the last bright. Dark cells between them are ones, highest
    // weight first: with 12 cells, cell 1 counts 512 and cell 10 counts 1.
    if (b == 0 && v != 0) return -1;
    if (b == numBits - 1 && v == 0) return -1;
    if (b > 0 && b < numBits - 1 && v == 0) code += 1 << (numBits - b - 2);
  }

  // For E = 40 and scale 6 this is 4.8 half-axes; with d = 12 the middle factor is 4.08.
  if (radiusFactor) *radiusFactor = static_cast<float>(E) / static_cast<float>(radialSamples) * scale;
  if (phi) *phi = 2.0 * M_PI * s / cols;
  if (middleFactor)
    *middleFactor = (static_cast<float>(E) - static_cast<float>(d) / 2.0f) / static_cast<float>(radialSamples) * scale;
  return code + 1;
}
