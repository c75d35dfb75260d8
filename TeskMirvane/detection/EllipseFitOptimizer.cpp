/*
 * Refines an ellipse by fitting it to the tangent lines that grey-level gradients define. The
 * constructor computes both Sobel images once; optimize() picks the pixel type and hands over to
 * optimizeTyped(), which gathers gradients in a masked region around the initial ellipse, solves
 * one 5x5 linear system for the dual conic, inverts it and reads centre, axes and angle from the
 * result. A failed check returns the initial ellipse, and success() tells the two outcomes apart
 * until the next call overwrites the flag.
 */
#include "TeskMirvane/detection/EllipseFitOptimizer.h"

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/detection/StatisticVal.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(EllipseFitOptimizer, Tesk_1_1::BaseNode)

namespace {

struct GradientSample {
  int32_t x;
  int32_t y;
  double gx;
  double gy;
};

constexpr double kTwoPi = 2.0 * M_PI;

// Polar angle in [0, 2*pi).
double wrapAngle(double a) {
  if (a < 0.0) a = kTwoPi - std::fmod(-a, kTwoPi);
  // A tiny negative angle can round to exactly 2*pi above; this folds it to 0 and keeps the
  // interval half open.
  if (a >= kTwoPi) a = 0.0;
  return a;
}

bool isExcluded(double a, const std::vector<std::pair<double, double>>& excludedAngles) {
  for (const auto& [low, high] : excludedAngles) {
    // The range may lie in another turn than the wrapped angle, so whole turns around that of low
    // are tried. For the range -0.5..0.5 and a = 6.0, k = -1 gives -0.283, which is inside.
    const double base = std::trunc(low / kTwoPi);
    for (int k = -3; k <= 3; ++k) {
      const double shifted = a + kTwoPi * (k + base);
      if (low <= shifted && shifted <= high) return true;
    }
  }
  return false;
}

}  // namespace

EllipseFitOptimizer::EllipseFitOptimizer(const cv::Mat& img) : image(img) {
  // Multi-channel gradients would be read as if they were one channel.
  if (!image.empty() && image.channels() != 1) ORVO_THROW(L"the image must have one channel");
  if (!image.empty()) {
    cv::Sobel(image, gradX, CV_16S, 1, 0, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(image, gradY, CV_16S, 0, 1, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
  }
}

EllipseFitOptimizer::~EllipseFitOptimizer() = default;

bool EllipseFitOptimizer::success() { return lastSuccess; }

cv::RotatedRect EllipseFitOptimizer::optimize(const cv::RotatedRect& initial, double /*unused*/,
                                              const std::vector<std::pair<double, double>>& excludedAngles,
                                              double* minGrey, double* maxGrey) {
  // The depth only decides how grey values are read for minGrey and maxGrey; the fit uses the
  // CV_16S gradients in every case.
  switch (image.depth()) {
    case CV_16S:
      return optimizeTyped<int16_t>(initial, excludedAngles, minGrey, maxGrey);
    case CV_16U:
      return optimizeTyped<uint16_t>(initial, excludedAngles, minGrey, maxGrey);
    default:
      return optimizeTyped<uint8_t>(initial, excludedAngles, minGrey, maxGrey);
  }
}

template <typename Pixel>
cv::RotatedRect EllipseFitOptimizer::optimizeTyped(const cv::RotatedRect& initial,
                                                   const std::vector<std::pair<double, double>>& excludedAngles,
                                                   double* minGrey, double* maxGrey) {
  // Cleared first, so that every early return below reports failure.
  lastSuccess = false;
  if (image.empty()) return initial;
  // Negative or NaN axes cannot be drawn into the sampling mask.
  if (!(initial.size.width >= 0.0f && initial.size.height >= 0.0f)) return initial;
  const cv::Rect region =
      cv::RotatedRect(initial.center, cv::Size2f(initial.size.width * 1.15f, initial.size.height * 1.15f),
                      initial.angle)
          .boundingRect();
  if (region.height > 300 || region.width > 300) return initial;
  if (region.x < 1 || region.x > image.cols - 2 || region.y < 1 || region.y > image.rows - 2) return initial;
  if (region.width <= 0 || region.height <= 0) return initial;
  const int cxi = region.x + region.width / 2;
  const int cyi = region.y + region.height / 2;

  cv::Mat mask = cv::Mat::zeros(region.height, region.width, CV_8U);
  // The mask has the region's own coordinates, hence the shifted centre. The ellipse is drawn
  // larger (1.3) than the one that gave the region (1.15), so it mainly cuts off the corners: for
  // a circle of 100 px the region is about 115 px wide and the mask circle 130 px.
  cv::ellipse(mask,
              cv::RotatedRect(initial.center - cv::Point2f(static_cast<float>(region.x), static_cast<float>(region.y)),
                              cv::Size2f(initial.size.width * 1.3f, initial.size.height * 1.3f), initial.angle),
              cv::Scalar(255), -1, cv::LINE_8);

  std::vector<GradientSample> samples;
  samples.reserve(static_cast<size_t>(region.area()));
  StatisticValSet<double> grey;
  for (int r = 0; r < region.height; ++r) {
    const uint8_t* maskRow = mask.ptr<uint8_t>(r);
    for (int c = 0; c < region.width - 1; ++c) {
      if (maskRow[c] == 0) continue;
      const int X = region.x + c;
      const int Y = region.y + r;
      // Only the region's origin was checked against the image, so its right and lower parts may
      // still reach outside.
      if (X < 0 || Y < 0 || X >= gradX.cols || Y >= gradX.rows) continue;
      const double a = wrapAngle(std::atan2(static_cast<double>(Y - cyi), static_cast<double>(X - cxi)));
      if (isExcluded(a, excludedAngles)) continue;
      // Flat pixels need no filter: a zero gradient adds nothing to the sums below, though it
      // counts towards minNumGradients.
      samples.push_back(
          {X, Y, static_cast<double>(gradX.at<int16_t>(Y, X)), static_cast<double>(gradY.at<int16_t>(Y, X))});
      grey.addValue(static_cast<double>(image.at<Pixel>(Y, X)));
    }
  }
  const StatisticVal<double>& greyStats = grey.finish();
  // Written before the count check, so a call with too few samples still sets them; the earlier
  // returns leave them untouched.
  if (minGrey) *minGrey = greyStats.minimum;
  if (maxGrey) *maxGrey = greyStats.maximum;
  if (samples.size() < minNumGradients) return initial;

  // Each gradient gives the line gx*x + gy*y + c = 0 through its pixel; the dual conic
  // (A, B, C, D, E, 1) tangent to all lines is the least-squares solution.
  Eigen::Matrix<double, 5, 5> M = Eigen::Matrix<double, 5, 5>::Zero();
  Eigen::Matrix<double, 5, 1> b = Eigen::Matrix<double, 5, 1>::Zero();
  for (const GradientSample& s : samples) {
    // Tangency of the line (gx, gy, c) reads v . theta = -c * c. A gradient (2, 0) at pixel (5, 3)
    // is the line x = 5: c = -10 and 4A - 20D = -100, which the circle about (3, 3) with radius 2
    // meets with A = 5, D = 6. Every term is of even degree in the line, so dark-to-bright and
    // bright-to-dark edges count alike, and strong gradients weigh more.
    const double c = -(s.gx * s.x + s.gy * s.y);
    Eigen::Matrix<double, 5, 1> v;
    v << s.gx * s.gx, s.gx * s.gy, s.gy * s.gy, c * s.gx, c * s.gy;
    M += v * v.transpose();
    b += -c * c * v;
  }
  // M can be singular, for instance when all gradients are parallel; the SVD still gives a
  // solution, which the checks below then judge.
  const Eigen::JacobiSVD<Eigen::Matrix<double, 5, 5>> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix<double, 5, 1> theta = svd.solve(b);

  Eigen::Matrix3d dual;
  dual << theta(0), theta(1) / 2.0, theta(3) / 2.0, theta(1) / 2.0, theta(2), theta(4) / 2.0, theta(3) / 2.0,
      theta(4) / 2.0, 1.0;
  // Negated so that a NaN determinant is rejected too.
  if (!(std::abs(dual.determinant()) >= std::numeric_limits<double>::epsilon())) return initial;

  const Eigen::Matrix3d K = dual.inverse();
  const double ka = K(0, 0), kb = K(0, 1), kc = K(1, 1), kd = K(0, 2), ke = K(1, 2);
  const double quadDet = ka * kc - kb * kb;
  const double detK = K.determinant();
  // Only a real ellipse counts: a definite quadratic part (not a parabola or hyperbola) whose
  // centred constant has the opposite sign (not an imaginary ellipse).
  if (!(quadDet > 0.0) || !((ka + kc) * detK < 0.0)) return initial;
  // The centre is where both derivatives of the conic vanish: ka*x + kb*y + kd = 0 and kb*x + kc*y
  // + ke = 0.
  const double x0 = (kb * ke - kc * kd) / quadDet;
  const double y0 = (kb * kd - ka * ke) / quadDet;

  Eigen::Matrix2d quad;
  quad << ka, kb, kb, kc;
  const Eigen::EigenSolver<Eigen::Matrix2d> eig(quad, true);
  const double l1 = eig.eigenvalues()(0).real();
  const double l2 = eig.eigenvalues()(1).real();
  const double angle = std::atan2(eig.eigenvectors()(1, 0).real(), eig.eigenvectors()(0, 0).real());
  // About its centre the conic is l1*u*u + l2*v*v + detK/quadDet = 0, which gives the semi-axes;
  // with l1 = quadDet = 1 and detK = -4, s1 is 2 and the full width 4. s1 must stay paired with
  // the first eigenvector, since the angle is taken from that one.
  const double s1 = std::sqrt(std::abs(detK / (std::abs(l1) * quadDet)));
  const double s2 = std::sqrt(std::abs(detK / (std::abs(l2) * quadDet)));
  if (!std::isfinite(s1) || !std::isfinite(s2) || !std::isfinite(angle) || !std::isfinite(x0) || !std::isfinite(y0))
    return initial;

  lastSuccess = true;
  return cv::RotatedRect(cv::Point2f(static_cast<float>(x0), static_cast<float>(y0)),
                         cv::Size2f(static_cast<float>(2.0 * s1), static_cast<float>(2.0 * s2)),
                         static_cast<float>(angle * 57.29577951308232));
}

}  // namespace Orvo
