#pragma once
// Synthetic images of planar boards of circular markers, with their ground truth.
// Own camera model (pinhole, radial k1 k2 k3 and tangential p1 p2 distortion, OpenCV's
// convention); nothing here uses the module's camera models or detection code.
//
// Board frame: x right, y down, z into the board, units of the caller's choice (millimetres in
// the helpers). Camera frame: x right, y down, z forward. A board seen from the front has
// camFromBoard = identity rotation and a positive z translation.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace mirvane_sim {

// Layout of a ring-coded marker in units of its dot radius r; a plain marker is the dot alone.
// The wide bright ring keeps a gradient fit of the dot (which samples out to 1.3 times its
// ellipse) clear of the code band even on small, tilted, blurred markers; the thick outer
// ring keeps the start cell readable there.
namespace layout {
inline constexpr double kDotOuter = 1.0;        // dark dot 0 .. 1 r, then bright
inline constexpr double kCodeBandInner = 2.2;   // code cells 2.2 .. 3.0 r
inline constexpr double kCodeBandOuter = 3.0;   // then bright
inline constexpr double kOuterRingInner = 3.3;  // dark outer ring 3.3 .. 4.2 r with
inline constexpr double kOuterRingOuter = 4.2;  // a bright notch over cell 0
inline constexpr double kBrightSurround = 6.0;  // bright at least out to 6 r
inline constexpr int kCells = 12;               // of 360 / kCells degrees each
inline constexpr double kCodeBandMiddle = 0.5 * (kCodeBandInner + kCodeBandOuter);
inline constexpr double kOuterRingMiddle = 0.5 * (kOuterRingInner + kOuterRingOuter);
}  // namespace layout

struct Camera {
  int width = 1000;
  int height = 1000;
  double fx = 1000.0, fy = 1000.0, cx = 499.5, cy = 499.5;
  double k1 = 0.0, k2 = 0.0, p1 = 0.0, p2 = 0.0, k3 = 0.0;

  bool hasDistortion() const { return k1 != 0.0 || k2 != 0.0 || p1 != 0.0 || p2 != 0.0 || k3 != 0.0; }
  // Ideal normalised image coordinates (x/z, y/z) to distorted normalised coordinates.
  cv::Point2d distort(const cv::Point2d& ideal) const;
  // Inverse of distort (Newton iteration).
  cv::Point2d undistort(const cv::Point2d& distorted) const;
  // Camera-frame point (z > 0) to pixel.
  cv::Point2d project(const cv::Point3d& pointInCamera) const;
};

// camFromBoard: x_cam = rotation * x_board + translation.
struct Pose {
  cv::Matx33d rotation = cv::Matx33d::eye();
  cv::Vec3d translation{0.0, 0.0, 1.0};

  cv::Point3d apply(const cv::Point3d& p) const;
};

struct Marker {
  cv::Point2d centre;         // board units
  double dotRadius = 1;       // radius r of the central dot; the rings scale with it
  int code = -1;              // 1..1023 for a ring-coded marker, -1 for a plain dot
  double codeAngleDeg = 0.0;  // direction of the start cell, from board -y towards +x
};

struct Board {
  std::vector<Marker> markers;
};

struct RenderOptions {
  int supersampling = 16;   // samples per axis in pixels that cross an edge
  double dark = 50.0;       // grey level of dark areas
  double bright = 200.0;    // grey level of bright areas
  double blurSigma = 0.0;   // Gaussian blur in pixels (0: none)
  double noiseSigma = 0.0;  // Gaussian noise in grey levels (0: none)
  uint64_t seed = 1;        // noise seed
};

struct MarkerTruth {
  int id = -1;  // code + 1000 for a coded marker, else -1
  int code = -1;
  int index = 0;                 // index in Board::markers
  cv::Point2d centre;            // projected circle centre (pixels)
  cv::Point2d dotEllipseCentre;  // centre of the projected dot ellipse (pixels, double precision)
  cv::RotatedRect dotEllipse;    // projected ellipse of the dot edge (full axes, degrees)
  double codeAngle = 0.0;        // image direction of the start cell, radians from -y towards +x
  double tiltDeg = 0.0;          // angle between the board normal and the viewing ray
  bool inside = false;           // whole marker (out to kBrightSurround) inside the image, in front of the camera
};

struct Rendered {
  cv::Mat image;                   // CV_8UC1
  std::vector<MarkerTruth> truth;  // one per board marker, in board order
};

// Cell colour of a coded marker: cell 0 dark, cell 11 light, cells 1..10 the bits of code - 1,
// cell 1 the most significant, dark = 1.
bool codeCellDark(int code, int cell);

// Grey level class of a board point (true = dark) for one marker; `local` is relative to the
// marker centre in board units.
bool markerPointDark(const Marker& marker, const cv::Point2d& local);

Rendered render(const Camera& camera, const Pose& camFromBoard, const Board& board, const RenderOptions& options);

// The 8-bit image of a dark share (CV_64F, per pixel 0 bright .. 1 dark, as render() computes
// it): grey levels, then the options' blur and noise, rounded.
cv::Mat greyImage(const cv::Mat& darkShare, const RenderOptions& options);

// A grid of rows x cols markers, pitch `pitch` times the dot radius `dotRadius`, centred on the
// board origin. Codes run from firstCode on (skipped when coded is false); each marker's
// start cell turns by rotationStepDeg from one marker to the next, starting at rotationDeg.
Board gridBoard(int rows, int cols, double dotRadius, double pitch, bool coded, int firstCode = 1,
                double rotationDeg = 0.0, double rotationStepDeg = 37.0);

// A pose that looks at the board origin from `distance` along the camera axis: the board is
// turned by rollDeg about its normal, then tilted by tiltDeg about an in-plane axis at
// tiltAxisDeg from the board x axis.
Pose lookAtBoard(double distance, double tiltDeg, double tiltAxisDeg = 0.0, double rollDeg = 0.0);

}  // namespace mirvane_sim
