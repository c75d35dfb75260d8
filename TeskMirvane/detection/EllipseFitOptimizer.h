#pragma once
// Sub-pixel refinement of a marker ellipse from the grey-level gradients around its rim.
// Not iterative: every pixel near the ellipse contributes the tangent line given by its
// gradient, one linear least-squares problem fits the dual conic tangent to all of them, and
// the ellipse follows in closed form. Gradients are computed once per image, so one optimizer
// serves many ellipses of that image. One optimizer must not be used by two threads at once
// (optimize() records its success flag).

#include <cstdint>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "TeskBase/BaseNode.h"
#include "TeskMirvane/persistence/ModuleEntry.h"

namespace Orvo {

class EllipseFitOptimizer : public Tesk_1_1::BaseNode {
  MIRVANE_DECLARE_CLASS(EllipseFitOptimizer)

 public:
  // image: one channel of 8-bit (or any depth other than the two below), 16-bit signed or
  // 16-bit unsigned grey values. The optimizer keeps a header of it (shared pixels), so the
  // caller must not write into the image while the optimizer is used. Sobel errors of an
  // unsupported image propagate as cv::Exception.
  explicit EllipseFitOptimizer(const cv::Mat& image);
  EllipseFitOptimizer(const EllipseFitOptimizer&) = default;
  EllipseFitOptimizer(EllipseFitOptimizer&&) = default;
  ~EllipseFitOptimizer() override;

  // Refines `initial` (pixels, full axes, degrees). `unused` has no effect. Pixels whose polar
  // angle about the ellipse centre lies in one of `excludedAngles` (radians, low..high) are not
  // used. minGrey/maxGrey, when given, receive the darkest/brightest grey value of the used
  // pixels (0 when none). Gives `initial` back unchanged with success() false when the region
  // is too large (> 300 px) or touches the border, when fewer than 10 gradients are usable, or
  // when the fitted conic is not a real ellipse. Width and height are not reordered.
  cv::RotatedRect optimize(const cv::RotatedRect& initial, double unused,
                           const std::vector<std::pair<double, double>>& excludedAngles, double* minGrey = nullptr,
                           double* maxGrey = nullptr);

  // Whether the last optimize() succeeded.
  bool success();

 private:
  template <typename Pixel>
  cv::RotatedRect optimizeTyped(const cv::RotatedRect& initial,
                                const std::vector<std::pair<double, double>>& excludedAngles, double* minGrey,
                                double* maxGrey);

  cv::Mat image;                // header of the caller's image (shares its pixels; never dangles)
  cv::Mat gradX;                // CV_16S horizontal Sobel derivative
  cv::Mat gradY;                // CV_16S vertical Sobel derivative
  double gradientScale = 2.25;  // kept and copied, not used by the fit
  bool lastSuccess = false;

  static constexpr uint64_t minNumGradients = 10;
};

}  // namespace Orvo
