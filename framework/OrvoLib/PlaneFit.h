#pragma once
// Least-squares plane fits over 3-D points. Fewer than three points, or points that do not
// span a plane (all equal or collinear), give no plane: the fits say so and make none up.

#include <vector>

#include "TeskBase/Types.h"

namespace Orvo {

// Iterator over a list of scan points with a colour.
class ScanPtListIterator {
 public:
  ScanPtListIterator(const std::vector<Tesk_1_1::Vec3d<double>>& points, unsigned char r, unsigned char g,
                     unsigned char b, unsigned char a)
      : points_(&points), color_(r, g, b, a) {}
  const std::vector<Tesk_1_1::Vec3d<double>>& points() const { return *points_; }
  const Tesk_1_1::Color4d<unsigned char>& color() const { return color_; }

 private:
  const std::vector<Tesk_1_1::Vec3d<double>>* points_;
  Tesk_1_1::Color4d<unsigned char> color_;
};

class ExtractPlaneParam {
 public:
  void setPtIterator(const ScanPtListIterator* iterator) { iterator_ = iterator; }
  // Fits the plane (mode 1: least squares through the centroid). False when no plane exists;
  // normal() and point() are then zero.
  bool calcPlaneParam(int mode);
  const Tesk_1_1::Vec3d<double>& normal() const { return normal_; }
  const Tesk_1_1::Vec3d<double>& point() const { return point_; }
  bool valid() const { return valid_; }

 private:
  const ScanPtListIterator* iterator_ = nullptr;
  Tesk_1_1::Vec3d<double> normal_;
  Tesk_1_1::Vec3d<double> point_;
  bool valid_ = false;
};

class TeskFitPlane {
 public:
  struct PlaneParam {
    Tesk_1_1::Vec3d<double> point;   // a point of the plane (the centroid)
    Tesk_1_1::Vec3d<double> normal;  // unit normal
    bool valid = false;              // false: no plane (too few or degenerate points)
  };
  // `robust` is accepted for the host's interface; the fit is plain least squares.
  static PlaneParam fit(const std::vector<Tesk_1_1::Vec3d<double>>& points, bool robust);
};

}  // namespace Orvo
