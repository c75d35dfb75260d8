/*
 * Draws circular markers by casting pixel corners back onto the board plane, and computes their
 * ground truth the other way, by projecting board points into the image. The two agree because
 * undistort inverts the distort that project uses. render fills one patch of dark shares per
 * marker, merges them into a full-size map and hands that to greyImage for grey levels, blur,
 * noise and rounding. gridBoard and lookAtBoard build the board and pose it takes.
 */
#include "sim/SyntheticBoard.h"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace mirvane_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Board point seen through pixel (u, v), intersecting the viewing ray with the board plane.
// Returns false when the ray misses the plane in front of the camera.
bool boardPointOfPixel(const Camera& camera, const Pose& pose, const cv::Matx33d& boardFromCamRot,
                       const cv::Vec3d& camCentreInBoard, double u, double v, cv::Point2d& out) {
  cv::Point2d n((u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy);
  if (camera.hasDistortion()) n = camera.undistort(n);
  (void)pose;
  const cv::Vec3d ray = boardFromCamRot * cv::Vec3d(n.x, n.y, 1.0);
  if (std::abs(ray[2]) < 1e-15) return false;
  // The ray is centre + s * ray and meets the plane where z = 0. A camera at board z = -1000 with
  // ray z = 1 gives s = 1000; a negative s lies behind the camera.
  const double s = -camCentreInBoard[2] / ray[2];
  if (s <= 0.0) return false;
  out = cv::Point2d(camCentreInBoard[0] + s * ray[0], camCentreInBoard[1] + s * ray[1]);
  return true;
}

// Ellipse of the conic x^T Q x + 2 [d e] x + f = 0 (a real ellipse is assumed).
void ellipseOfConic(const cv::Matx33d& C, cv::Point2d& centre, cv::RotatedRect& ellipse) {
  const cv::Matx22d Q(C(0, 0), C(0, 1), C(1, 0), C(1, 1));
  const cv::Vec2d de(C(0, 2), C(1, 2));
  // The centre is where the gradient of the conic vanishes, Q x0 = -de. Relative to it the
  // equation becomes y^T Q y + fc = 0. A circle of radius 2 at (3, 0) has de = (-3, 0) and f = 5,
  // so fc = 5 - 9 = -4 and both half axes are sqrt(4 / 1) = 2.
  const cv::Vec2d x0 = -(Q.inv() * de);
  const double fc = C(2, 2) + de.dot(x0);
  cv::Matx21d values;
  cv::Matx22d vectors;
  // cv::eigen sorts the eigenvalues in descending order and stores the eigenvectors as rows. The
  // first value therefore gives the shorter half axis, which becomes the width, and the angle must
  // come from the first row to match it.
  cv::eigen(Q, values, vectors);
  const double a0 = std::sqrt(-fc / values(0));
  const double a1 = std::sqrt(-fc / values(1));
  const double angle = std::atan2(vectors(0, 1), vectors(0, 0)) * 180.0 / kPi;
  centre = cv::Point2d(x0[0], x0[1]);
  ellipse = cv::RotatedRect(cv::Point2f(static_cast<float>(x0[0]), static_cast<float>(x0[1])),
                            cv::Size2f(static_cast<float>(2.0 * a0), static_cast<float>(2.0 * a1)),
                            static_cast<float>(angle));
}

struct Patch {
  cv::Rect rect;
  cv::Mat darkShare;  // CV_64F, share of each pixel covered by dark
};

}  // namespace

cv::Point2d Camera::distort(const cv::Point2d& p) const {
  const double r2 = p.x * p.x + p.y * p.y;
  const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
  return cv::Point2d(p.x * radial + 2.0 * p1 * p.x * p.y + p2 * (r2 + 2.0 * p.x * p.x),
                     p.y * radial + p1 * (r2 + 2.0 * p.y * p.y) + 2.0 * p2 * p.x * p.y);
}

// Solves distort(p) = target, starting from the target itself, which is close when the distortion
// is mild. If the Jacobian becomes nearly singular or 30 steps pass, the latest iterate is
// returned.
cv::Point2d Camera::undistort(const cv::Point2d& target) const {
  cv::Point2d p = target;
  for (int it = 0; it < 30; ++it) {
    const cv::Point2d f = distort(p) - target;
    if (std::abs(f.x) + std::abs(f.y) < 1e-15) break;
    const double h = 1e-7;
    // Central differences give the Jacobian's columns, the derivatives by x and by y. These locals
    // hide the focal lengths of the same names inside the loop.
    const cv::Point2d fx = (distort(p + cv::Point2d(h, 0)) - distort(p - cv::Point2d(h, 0))) * (0.5 / h);
    const cv::Point2d fy = (distort(p + cv::Point2d(0, h)) - distort(p - cv::Point2d(0, h))) * (0.5 / h);
    const double det = fx.x * fy.y - fy.x * fx.y;
    if (std::abs(det) < 1e-15) break;
    // Cramer's rule for the 2 x 2 Newton step. Both lines use the residual f taken before the
    // update, so changing p.x first does not disturb p.y.
    p.x -= (fy.y * f.x - fy.x * f.y) / det;
    p.y -= (-fx.y * f.x + fx.x * f.y) / det;
  }
  return p;
}

cv::Point2d Camera::project(const cv::Point3d& q) const {
  const cv::Point2d d = distort(cv::Point2d(q.x / q.z, q.y / q.z));
  return cv::Point2d(fx * d.x + cx, fy * d.y + cy);
}

cv::Point3d Pose::apply(const cv::Point3d& p) const {
  const cv::Vec3d q = rotation * cv::Vec3d(p.x, p.y, p.z) + translation;
  return cv::Point3d(q[0], q[1], q[2]);
}

bool codeCellDark(int code, int cell) {
  if (cell == 0) return true;
  if (cell == layout::kCells - 1) return false;
  const int bits = code - 1;
  // Cell 1 reads bit 9 and cell 10 reads bit 0. Code 6 stores 5, binary 101, so of the bit cells
  // just 8 and 10 are dark.
  return ((bits >> (layout::kCells - 2 - cell)) & 1) != 0;
}

bool markerPointDark(const Marker& marker, const cv::Point2d& local) {
  using namespace layout;
  // From here radii are in units of the dot radius, so the layout constants apply to markers of
  // different sizes.
  const double rho = std::sqrt(local.x * local.x + local.y * local.y) / marker.dotRadius;
  if (rho < kDotOuter) return true;
  if (marker.code < 0 || rho >= kOuterRingOuter) return false;
  if (rho < kCodeBandInner || (rho >= kCodeBandOuter && rho < kOuterRingInner)) return false;
  // Direction from board -y towards +x; cells follow each other counter-clockwise as seen
  // from the front, i.e. towards decreasing direction angle.
  const double psi = std::atan2(local.x, -local.y) * 180.0 / kPi;
  constexpr double cellDeg = 360.0 / kCells;
  // The added half cell centres cell 0 on the code angle. With code angle 0 and 30-degree cells,
  // psi = 10 gives 5 and cell 0, psi = -30 gives 45 and cell 1, and psi = 20 gives -5, wrapped to
  // 355 and cell 11.
  double fromStart = std::fmod(marker.codeAngleDeg - psi + 0.5 * cellDeg, 360.0);
  if (fromStart < 0.0) fromStart += 360.0;
  // A tiny negative angle plus 360 can round to exactly 360, which would index cell 12 without the
  // clamp.
  const int cell = std::min(kCells - 1, static_cast<int>(fromStart / cellDeg));
  if (rho < kCodeBandOuter) return codeCellDark(marker.code, cell);
  return cell != 0;  // outer ring with its bright notch at the start cell
}

Rendered render(const Camera& camera, const Pose& pose, const Board& board, const RenderOptions& options) {
  Rendered out;
  const cv::Matx33d boardFromCamRot = pose.rotation.t();
  // Inverts x_cam = R x + t at x_cam = 0. Being the common origin of the viewing rays, it is
  // computed once here.
  const cv::Vec3d camCentreInBoard = -(boardFromCamRot * pose.translation);
  const cv::Vec3d normal = pose.rotation * cv::Vec3d(0, 0, 1);
  const cv::Rect imageRect(0, 0, camera.width, camera.height);

  std::vector<Patch> patches(board.markers.size());
  out.truth.resize(board.markers.size());
  for (size_t i = 0; i < board.markers.size(); ++i) {
    const Marker& m = board.markers[i];
    MarkerTruth& t = out.truth[i];
    t.index = static_cast<int>(i);
    t.code = m.code;
    t.id = m.code > 0 ? m.code + 1000 : -1;
    const cv::Point3d centreCam = pose.apply(cv::Point3d(m.centre.x, m.centre.y, 0));
    // Skipping leaves the truth entry in place with inside = false, so truth keeps board order,
    // and the patch stays empty, so nothing is drawn.
    if (centreCam.z <= 0) continue;
    t.centre = camera.project(centreCam);
    const cv::Vec3d viewing = cv::normalize(cv::Vec3d(centreCam.x, centreCam.y, centreCam.z));
    // Rounding can push the dot product of two unit vectors just above 1, where acos returns NaN.
    // The absolute value makes the direction of the normal irrelevant.
    t.tiltDeg = std::acos(std::min(1.0, std::abs(viewing.dot(normal)))) * 180.0 / kPi;

    // Extent of the marker's bright surround in the image.
    bool inFront = true;
    bool inside = true;
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    for (int k = 0; k < 128; ++k) {
      const double a = 2.0 * kPi * k / 128.0;
      const cv::Point3d q =
          pose.apply(cv::Point3d(m.centre.x + layout::kBrightSurround * m.dotRadius * std::cos(a),
                                 m.centre.y + layout::kBrightSurround * m.dotRadius * std::sin(a), 0));
      if (q.z <= 0) {
        inFront = false;
        break;
      }
      const cv::Point2d p = camera.project(q);
      minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
      if (p.x < 0 || p.y < 0 || p.x > camera.width - 1 || p.y > camera.height - 1) inside = false;
    }
    if (!inFront) continue;
    t.inside = inside;
    // Leaves two pixels of margin; the second corner is exclusive, hence 3. Extents of 10.4 to
    // 20.2 cover columns 8 to 23. Clipping gives an empty box for a marker wholly outside the
    // image.
    const cv::Rect box =
        cv::Rect(cv::Point(static_cast<int>(std::floor(minX)) - 2, static_cast<int>(std::floor(minY)) - 2),
                 cv::Point(static_cast<int>(std::ceil(maxX)) + 3, static_cast<int>(std::ceil(maxY)) + 3)) &
        imageRect;
    patches[i].rect = box;

    // Dot ellipse: the exact image conic of the dot edge without distortion, a fit to its
    // projected edge with distortion.
    if (!camera.hasDistortion()) {
      const cv::Matx33d K(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);
      const cv::Matx33d Rt(pose.rotation(0, 0), pose.rotation(0, 1), pose.translation[0], pose.rotation(1, 0),
                           pose.rotation(1, 1), pose.translation[1], pose.rotation(2, 0), pose.rotation(2, 1),
                           pose.translation[2]);
      // Board points have z = 0, so the third rotation column drops out and K * Rt is a homography
      // H. A conic C on the board then maps to H^-T C H^-1 in the image.
      const cv::Matx33d Hinv = (K * Rt).inv();
      const double r = m.dotRadius;
      const cv::Matx33d circle(1, 0, -m.centre.x, 0, 1, -m.centre.y, -m.centre.x, -m.centre.y,
                               m.centre.x * m.centre.x + m.centre.y * m.centre.y - r * r);
      ellipseOfConic(Hinv.t() * circle * Hinv, t.dotEllipseCentre, t.dotEllipse);
    } else {
      std::vector<cv::Point2f> edge;
      for (int k = 0; k < 720; ++k) {
        const double a = 2.0 * kPi * k / 720.0;
        edge.emplace_back(camera.project(pose.apply(
            cv::Point3d(m.centre.x + m.dotRadius * std::cos(a), m.centre.y + m.dotRadius * std::sin(a), 0))));
      }
      t.dotEllipse = cv::fitEllipseDirect(edge);
      t.dotEllipseCentre = cv::Point2d(t.dotEllipse.center);
    }
    if (m.code > 0) {
      const double a = m.codeAngleDeg * kPi / 180.0;
      const cv::Point2d start =
          camera.project(pose.apply(cv::Point3d(m.centre.x + layout::kCodeBandMiddle * m.dotRadius * std::sin(a),
                                                m.centre.y - layout::kCodeBandMiddle * m.dotRadius * std::cos(a), 0)));
      // Measured from image -y towards +x, like the board's code angle: a start cell directly
      // right of the centre gives pi / 2. Perspective makes it differ from codeAngleDeg in
      // general, hence the projection.
      t.codeAngle = std::atan2(start.x - t.centre.x, -(start.y - t.centre.y));
    }
  }

  const int n = std::max(1, options.supersampling);
  // Iterations write just their own patch, so no locking is needed; the merge into the shared map
  // waits until the loop is done.
  cv::parallel_for_(cv::Range(0, static_cast<int>(board.markers.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      Patch& patch = patches[i];
      if (patch.rect.area() <= 0) continue;
      const Marker& m = board.markers[i];
      const cv::Rect& box = patch.rect;
      // Board points at the pixel corners; within a pixel they are interpolated bilinearly.
      cv::Mat corners(box.height + 1, box.width + 1, CV_64FC2);
      // Pixel centres sit at whole coordinates, so corners lie half a pixel off and there is one
      // more of them per axis than pixels. Neighbouring pixels share corners, which saves repeated
      // undistortion.
      cv::Mat valid(box.height + 1, box.width + 1, CV_8U);
      for (int r = 0; r <= box.height; ++r) {
        for (int c = 0; c <= box.width; ++c) {
          cv::Point2d b;
          const bool ok =
              boardPointOfPixel(camera, pose, boardFromCamRot, camCentreInBoard, box.x + c - 0.5, box.y + r - 0.5, b);
          corners.at<cv::Vec2d>(r, c) = cv::Vec2d(b.x - m.centre.x, b.y - m.centre.y);
          valid.at<uint8_t>(r, c) = ok ? 1 : 0;
        }
      }
      patch.darkShare = cv::Mat::zeros(box.height, box.width, CV_64F);
      for (int r = 0; r < box.height; ++r) {
        for (int c = 0; c < box.width; ++c) {
          // A pixel with a corner whose ray misses the plane cannot be interpolated and keeps
          // share 0, meaning bright.
          if (!valid.at<uint8_t>(r, c) || !valid.at<uint8_t>(r, c + 1) || !valid.at<uint8_t>(r + 1, c) ||
              !valid.at<uint8_t>(r + 1, c + 1))
            continue;
          const cv::Vec2d p00 = corners.at<cv::Vec2d>(r, c), p01 = corners.at<cv::Vec2d>(r, c + 1);
          const cv::Vec2d p10 = corners.at<cv::Vec2d>(r + 1, c), p11 = corners.at<cv::Vec2d>(r + 1, c + 1);
          auto at = [&](double fu, double fv) {
            const cv::Vec2d q = (1 - fv) * ((1 - fu) * p00 + fu * p01) + fv * ((1 - fu) * p10 + fu * p11);
            return markerPointDark(m, cv::Point2d(q[0], q[1]));
          };
          // Pixels whose 3 x 3 probe agrees are uniform; the others are supersampled.
          const bool first = at(0.0, 0.0);
          bool uniform = true;
          // k runs through the grid row by row: k = 5 is (1, 0.5). The integer division k / 3
          // picks the row.
          for (int k = 1; k < 9 && uniform; ++k) uniform = at(0.5 * (k % 3), 0.5 * (k / 3)) == first;
          if (uniform) {
            patch.darkShare.at<double>(r, c) = first ? 1.0 : 0.0;
            continue;
          }
          int dark = 0;
          for (int sv = 0; sv < n; ++sv)
            for (int su = 0; su < n; ++su) dark += at((su + 0.5) / n, (sv + 0.5) / n) ? 1 : 0;
          patch.darkShare.at<double>(r, c) = static_cast<double>(dark) / (n * n);
        }
      }
    }
  });

  // Dark areas of different markers never share a pixel, so the darkest share wins.
  cv::Mat share = cv::Mat::zeros(camera.height, camera.width, CV_64F);
  for (const Patch& patch : patches) {
    if (patch.rect.area() <= 0) continue;
    // roi is a view into share, so the maximum is written in place. Boxes of neighbouring markers
    // may overlap, and plain copying would let one marker's bright surround erase another's dark
    // cells.
    cv::Mat roi = share(patch.rect);
    cv::max(roi, patch.darkShare, roi);
  }
  out.image = greyImage(share, options);
  return out;
}

cv::Mat greyImage(const cv::Mat& darkShare, const RenderOptions& options) {
  // Linear mix: share 0.25 between bright 200 and dark 50 gives 162.5.
  cv::Mat grey = options.bright - darkShare * (options.bright - options.dark);
  if (options.blurSigma > 0.0)
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), options.blurSigma, options.blurSigma, cv::BORDER_REPLICATE);
  // Noise comes after the blur, which would otherwise smooth it and correlate neighbouring pixels.
  if (options.noiseSigma > 0.0) {
    cv::Mat noise(grey.size(), CV_64F);
    cv::RNG rng(options.seed);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, options.noiseSigma);
    grey += noise;
  }
  cv::Mat image;
  // Rounds, and saturates to 0..255 when noise overshoots.
  grey.convertTo(image, CV_8U);
  return image;
}

Board gridBoard(int rows, int cols, double dotRadius, double pitch, bool coded, int firstCode, double rotationDeg,
                double rotationStepDeg) {
  Board board;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // The running index drives both code and start angle. From firstCode 1 the codes go 1, 390,
      // 779, 145; since 389 and 1023 share no factor, they repeat only after 1023 markers.
      const int idx = r * cols + c;
      Marker m;
      // Half the span is subtracted to centre the grid: four columns lie at -1.5, -0.5, 0.5 and
      // 1.5 pitches.
      m.centre = cv::Point2d((c - (cols - 1) / 2.0) * pitch * dotRadius, (r - (rows - 1) / 2.0) * pitch * dotRadius);
      m.dotRadius = dotRadius;
      // A stride through the code space gives varied bit patterns on neighbouring markers.
      m.code = coded ? ((firstCode - 1 + idx * 389) % 1023 + 1023) % 1023 + 1 : -1;
      m.codeAngleDeg = rotationDeg + idx * rotationStepDeg;
      board.markers.push_back(m);
    }
  }
  return board;
}

Pose lookAtBoard(double distance, double tiltDeg, double tiltAxisDeg, double rollDeg) {
  cv::Matx33d roll, tilt;
  cv::Rodrigues(cv::Vec3d(0, 0, rollDeg * kPi / 180.0), roll);
  const double axis = tiltAxisDeg * kPi / 180.0;
  const double angle = tiltDeg * kPi / 180.0;
  cv::Rodrigues(cv::Vec3d(std::cos(axis) * angle, std::sin(axis) * angle, 0), tilt);
  Pose pose;
  // The right factor acts first, so the roll does not turn the tilt axis. Neither rotation moves
  // the board origin, which stays on the optical axis.
  pose.rotation = tilt * roll;
  pose.translation = cv::Vec3d(0, 0, distance);
  return pose;
}

}  // namespace mirvane_sim
