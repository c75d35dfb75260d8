#pragma once
// Reader of the ring code around a marker's central dot. The neighbourhood of the dot's ellipse
// is turned and stretched so that the ellipse becomes an upright circle, the circle is refined
// on gradients, the neighbourhood is unwrapped into a polar image (radius down, angle across),
// binarised at five levels and decoded; a code counts only when at least two levels agree.
// getId is const and builds its own optimizer, so one decoder may serve several threads.

#include <opencv2/core.hpp>

class RingCodeDecoder {
 public:
  // image: 8-bit, one channel (copied) or three channels (BGR, converted to grey); anything
  // else throws Orvo::InternalErrorException. scale: neighbourhood size in ellipse half-axes
  // (6.0 in the module); numBits: angular cells (12); reverse: read the cells clockwise.
  RingCodeDecoder(const cv::Mat& image, float scale, int numBits, bool reverse);
  RingCodeDecoder(const RingCodeDecoder&) = default;  // shares the grey image's pixels
  ~RingCodeDecoder();

  // Code 1..1023 of the marker whose dot ellipse (pixels, full axes, degrees) is given, or -1.
  // On success: radiusFactor = outer edge of the code ring in half-axes, angle = direction of
  // the start cell in radians from image up (-y) towards +x, middleFactor = radius in half-axes
  // halfway through the bright run at the start cell. On failure the outputs are untouched.
  int getId(const cv::RotatedRect& ellipse, double* radiusFactor = nullptr, double* angle = nullptr,
            double* middleFactor = nullptr) const;

  // Offset from the ellipse centre of the point at polar angle angleDegrees (from the ellipse's
  // +y axis towards +x) on the ellipse scaled by `scale`.
  cv::Point2f getEllipsePixelOffset(float angleDegrees, const cv::RotatedRect& ellipse, float scale);

 private:
  friend class RingCodeDecoderTestAccess;

  int getIdInternal(const cv::RotatedRect& ellipse, bool flag, double& radiusFactor, double& angle,
                    double& middleFactor) const;
  // Decodes one binarised polar image (rows = radius, columns = angle); code + 1 or -1.
  int decodeCodeImg(cv::Mat& polar, double* radiusFactor, double* phi, double* middleFactor) const;

  float scale;
  int thresholdIncrement = 20;
  int firstThreshold = 80;
  int lastThreshold = 160;
  int maxCode = 1023;
  int minAgreeingDecodes = 2;
  int numBits;
  int pixelsPerBit = 20;
  cv::Mat image;
  bool checkNeighbourhood = true;
  int radialSamples = 50;
  bool reverse;
};
