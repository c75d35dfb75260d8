/*
 * Computes how far the centre of a circular marker's imaged ellipse lies from the projection of
 * the circle's true centre. The constructor fixes a pose, a camera and a sampled unit circle;
 * getCorrections() places that circle on each marker, projects rims and centres together, fits an
 * ellipse to each rim and returns the differences. forCameraFramePose() builds the same object
 * from a pose given relative to the camera. getNormedRealWorldDiameters() needs only the camera
 * and turns detected ellipses into diameters at unit depth.
 */
#include "TeskMirvane/detection/EllipseDetectionDistortionCorrection.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "OrvoLib/Exceptions.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(EllipseDetectionDistortionCorrection, Tesk_1_1::BaseNode)

namespace {

// Unit axis; an axis too short to have a direction becomes (1, 0, 0) and is flagged.
cv::Vec3d normalisedAxis(const cv::Vec3d& axis, bool& degenerate) {
  const double sq = axis.dot(axis);
  // The test is on the squared length: below 0.5e-16, a length of about 7e-9, it rounds to zero
  // and the division is skipped.
  degenerate = std::round(sq * 1e16) == 0.0;
  return degenerate ? cv::Vec3d(1.0, 0.0, 0.0) : axis / std::sqrt(sq);
}

// Right-handed rotation by `angle` about the unit axis k (Rodrigues form).
cv::Matx33d rotationAbout(const cv::Vec3d& k, double angle) {
  const double c = std::cos(angle), s = std::sin(angle), v = 1.0 - c;
  return {c + k[0] * k[0] * v,        k[0] * k[1] * v - k[2] * s, k[0] * k[2] * v + k[1] * s,
          k[1] * k[0] * v + k[2] * s, c + k[1] * k[1] * v,        k[1] * k[2] * v - k[0] * s,
          k[2] * k[0] * v - k[1] * s, k[2] * k[1] * v + k[0] * s, c + k[2] * k[2] * v};
}

// The rotation turning unit vector a onto unit vector b.
cv::Matx33d rotationOnto(const cv::Vec3d& a, const cv::Vec3d& b) {
  const cv::Vec3d c = a.cross(b);
  // For unit vectors s is the sine and d the cosine of the angle between them, so both inputs must
  // already be normalised.
  const double s = std::sqrt(c.dot(c)), d = a.dot(b);
  cv::Vec3d axis;
  double angle = 0.0;
  // Holds for s below 5e-6, where c is too short to give a reliable axis; the sign of d then
  // separates equal from opposite directions.
  if (std::round(s * 100000.0) == 0.0) {  // parallel
    if (d >= 0.0) return cv::Matx33d::eye();
    // Antiparallel: a half-turn about an axis normal to a, built from the coordinate axis
    // along which a is smallest.
    int e = std::abs(a[1]) <= std::abs(a[0]) ? 1 : 0;
    if (std::abs(a[e]) > std::abs(a[2])) e = 2;
    cv::Vec3d unit(0.0, 0.0, 0.0);
    unit[e] = 1.0;
    // For a = (0, 0, 1), e stays 1 and the axis is (-1, 0, 0), about which a half-turn takes z to
    // -z. Taking a's smallest component keeps this product well away from zero.
    axis = a.cross(unit);
    angle = std::numbers::pi;
  } else {
    axis = c / s;
    const double sc = std::clamp(s, -1.0, 1.0), dc = std::clamp(d, -1.0, 1.0);
    // The smaller of sine and cosine gives the angle, as asin and acos lose precision near 1 and
    // -1. At 150 degrees s = 0.5 and d = -0.87: asin gives 30, and the negative cosine makes it
    // 180 - 30 = 150.
    if (std::abs(sc) < std::abs(dc)) {
      angle = std::asin(sc);
      if (dc < 0.0) angle = std::numbers::pi - angle;
    } else {
      angle = std::acos(dc);
      if (sc < 0.0) angle = -angle;
    }
  }
  bool degenerate = false;
  axis = normalisedAxis(axis, degenerate);
  return degenerate ? cv::Matx33d::eye() : rotationAbout(axis, angle);
}

// Angle between two rays; 0 when either is too short to have a direction.
double rayAngle(const cv::Vec3d& a, const cv::Vec3d& b) {
  const double la = cv::norm(a), lb = cv::norm(b);
  if (la <= 1e-5 || lb <= 1e-5) return 0.0;
  // Rounding can push the cosine of nearly parallel rays just past 1, where acos would return NaN.
  return std::acos(std::clamp(a.dot(b) / (la * lb), -1.0, 1.0));
}

}  // namespace

// The matrices are cloned because a copied cv::Mat shares its data, and later edits by the caller
// would change the pose.
EllipseDetectionDistortionCorrection::EllipseDetectionDistortionCorrection(
    const cv::Mat& rotation_, const cv::Mat& translation_, const Tesk_1_1::SmartPtr<const CameraSensor>& camera_)
    : rotation(rotation_.clone()), translation(translation_.clone()), camera(camera_) {
  if (!camera) ORVO_THROW(L"No camera.");
  unitCircle.reserve(numRimPoints);
  for (int i = 0; i < numRimPoints; ++i) {
    const double phi = 2.0 * std::numbers::pi * i / numRimPoints;
    unitCircle.emplace_back(std::sin(phi), std::cos(phi), 0.0);
  }
}

EllipseDetectionDistortionCorrection::EllipseDetectionDistortionCorrection(
    const EllipseDetectionDistortionCorrection& other) = default;
EllipseDetectionDistortionCorrection::EllipseDetectionDistortionCorrection(
    EllipseDetectionDistortionCorrection&& other) noexcept = default;
EllipseDetectionDistortionCorrection::~EllipseDetectionDistortionCorrection() = default;

EllipseDetectionDistortionCorrection EllipseDetectionDistortionCorrection::forCameraFramePose(
    const cv::Mat& rvec, const cv::Mat& tvec, const Tesk_1_1::SmartPtr<const CameraSensor>& camera) {
  if (!camera) ORVO_THROW(L"No camera.");
  // camFromObject = E · worldFromObject, so worldFromObject = E^-1 · camFromObject.
  const std::vector<cv::Point3d> axesInCam =
      transformPoints(rvec, tvec, {{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}});
  cv::Matx33d worldFromObject;
  const cv::Point3d origin = camera->from(axesInCam[0]);
  for (int c = 0; c < 3; ++c) {
    // A difference of two points is a direction, so it is only rotated; the translation comes from
    // `origin` alone. Object axis c becomes column c of the rotation.
    const cv::Point3d axis = camera->rotateFrom(axesInCam[c + 1] - axesInCam[0]);
    worldFromObject(0, c) = axis.x;
    worldFromObject(1, c) = axis.y;
    worldFromObject(2, c) = axis.z;
  }
  const cv::Vec3d t(origin.x, origin.y, origin.z);
  return EllipseDetectionDistortionCorrection(cv::Mat(worldFromObject), cv::Mat(t), camera);
}

std::vector<cv::Vec2d> EllipseDetectionDistortionCorrection::getCorrections(
    const std::vector<Circle>& circles, std::vector<cv::Vec2d>* projectedCentres,
    std::vector<cv::RotatedRect>* fittedEllipses) const {
  // The optional outputs are left untouched in this case.
  if (circles.empty()) return {};
  const size_t n = circles.size(), m = unitCircle.size();

  // Every rim in pose coordinates, circle after circle, then the circle centres.
  std::vector<cv::Point3d> points;
  points.reserve(n * m + n);
  for (const Circle& circle : circles) {
    const double length = cv::norm(circle.normal);
    // Written as a negation so that a NaN length is rejected too, before the division by it.
    if (!(length > 0.0) || !std::isfinite(length)) ORVO_THROW(L"Circle normal of zero or non-finite length.");
    const cv::Matx33d Rc = rotationOnto(referenceNormal, circle.normal / length);
    const cv::Vec3d tc(circle.centre.x - referenceCentre.x, circle.centre.y - referenceCentre.y,
                       circle.centre.z - referenceCentre.z);
    const double scale = circle.radius / referenceRadius;
    for (const cv::Point3d& u : unitCircle) {
      // Scaling and turning act about the origin, so they must come before the shift by tc.
      const cv::Vec3d p = Rc * (cv::Vec3d(u.x, u.y, u.z) * scale) + tc;
      points.emplace_back(p[0], p[1], p[2]);
    }
  }
  for (const Circle& circle : circles) points.push_back(circle.centre);

  std::vector<cv::Point2d> image;
  camera->projectPoints(transformPoints(rotation, translation, points), image, true, false);
  CV_Assert(image.size() == points.size());

  std::vector<cv::Vec2d> corrections(n), centres(n);
  std::vector<cv::RotatedRect> ellipses(n);
  std::vector<cv::Point2f> rim(m);
  for (size_t i = 0; i < n; ++i) {
    // Circle i owns entries i*m to i*m + m - 1, and its centre is at n*m + i: with n = 3, circle 1
    // has its rim at m to 2m - 1 and its centre at 3m + 1.
    for (size_t j = 0; j < m; ++j) rim[j] = cv::Point2f(image[i * m + j]);  // as a detector's contour would be
    ellipses[i] = cv::fitEllipse(rim);
    const cv::Point2d& c = image[n * m + i];
    centres[i] = cv::Vec2d(c.x, c.y);
    // Signed so that adding it to an ellipse centre gives the projected circle centre: 100.3 -
    // 100.5 = -0.2.
    corrections[i] =
        cv::Vec2d(c.x - static_cast<double>(ellipses[i].center.x), c.y - static_cast<double>(ellipses[i].center.y));
  }
  if (projectedCentres) *projectedCentres = std::move(centres);
  if (fittedEllipses) *fittedEllipses = std::move(ellipses);
  return corrections;
}

std::vector<double> EllipseDetectionDistortionCorrection::getNormedRealWorldDiameters(
    const std::vector<cv::RotatedRect>& ellipses) {
  std::vector<double> values;
  values.reserve(ellipses.size());
  for (const cv::RotatedRect& e : ellipses) {
    double theta = e.angle * std::numbers::pi / 180.0;
    const double a = e.size.width / 2.0, b = e.size.height / 2.0;
    // The angle of a cv::RotatedRect belongs to its width, so a longer height needs a quarter
    // turn: width 10, height 20 and 30 degrees give a major half-axis of 10 at 120 degrees.
    if (a < b) theta += std::numbers::pi / 2.0;
    const double major = std::max(a, b), minor = std::min(a, b);
    const cv::Point2d p0(e.center.x, e.center.y), alongMajor(std::cos(theta), std::sin(theta)),
        alongMinor(-std::sin(theta), std::cos(theta));
    const std::vector<cv::Point2d> image = {p0, p0 + major * alongMajor, p0 + minor * alongMinor,
                                            p0 - major * alongMajor, p0 - minor * alongMinor};
    std::vector<cv::Point2d> normalised;
    camera->undistortPoints(image, normalised, cv::noArray());
    CV_Assert(normalised.size() == image.size());
    cv::Vec3d r[5];
    // With z = 1 the results are relative to unit depth: for r[0] = (0, 0, 1) and ends at x = 0.1
    // and -0.1, the sum below is 0.1 + 0.1005.
    for (int i = 0; i < 5; ++i) r[i] = cv::Vec3d(normalised[i].x, normalised[i].y, 1.0);
    // Each half of the major axis measured at its own ray length; the minor axis does not enter.
    values.push_back(std::tan(rayAngle(r[0], r[1])) * cv::norm(r[0]) + std::tan(rayAngle(r[0], r[3])) * cv::norm(r[3]));
  }
  return values;
}

}  // namespace Orvo
