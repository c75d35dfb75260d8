/*
 * Writes a board to an OpenCV storage file and tells the caller how the board looks in the
 * coordinate frame which that file defines. boardFileView assigns the ids, settles the three
 * defining markers and computes the transformed coordinates; writeBoardFile builds on it but
 * stores the untransformed ones beside the definition. poseInFrame then converts a pose of the
 * board into a pose of that frame. Ids and definition indices both follow the order of
 * board.markers, which must stay the same throughout.
 */
#include "sim/BoardFileWriter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirvane_sim {

namespace {

// A round trip through float, so that the coordinates carry single precision although they are
// held as doubles: 0.1 becomes about 0.1000000015.
double asFloat(double v) { return static_cast<double>(static_cast<float>(v)); }

cv::Point3d fileCoordinates(const Marker& m) { return cv::Point3d(asFloat(m.centre.x), asFloat(m.centre.y), 0.0); }

// A zero vector is returned as it is, which avoids a division by zero.
cv::Vec3d unit(const cv::Vec3d& v) {
  const double sq = v.dot(v);
  return sq > 0.0 ? v / std::sqrt(sq) : v;
}

}  // namespace

// Only plain markers advance the counter: codes 7, 0, 0 with an offset of 20000 give 1007, 20000,
// 20001.
std::vector<int> boardFileIds(const Board& board, int plainIdOffset) {
  std::vector<int> ids;
  int row = 0;
  for (const Marker& m : board.markers) ids.push_back(m.code > 0 ? m.code + 1000 : plainIdOffset + row++);
  return ids;
}

// Picks indices into board.markers, not ids, from the coded markers alone; all stay -1 when no
// frame can be formed. For markers at (0,0), (100,0), (0,80) and (100,80), the smallest x + y
// gives (0,0) as origin. The x marker is (100,0), scoring 100 against -80 and 20. Both others lie
// 80 from that line, and the first in the list is kept.
std::array<int, 3> boardFrameMarkers(const Board& board) {
  std::array<int, 3> chosen{-1, -1, -1};
  int origin = -1;
  for (size_t i = 0; i < board.markers.size(); ++i) {
    const Marker& m = board.markers[i];
    if (m.code <= 0) continue;
    if (origin < 0 || m.centre.x + m.centre.y < board.markers[origin].centre.x + board.markers[origin].centre.y)
      origin = static_cast<int>(i);
  }
  if (origin < 0) return chosen;
  const cv::Point2d o = board.markers[origin].centre;
  int x = -1;
  for (size_t i = 0; i < board.markers.size(); ++i) {
    const Marker& m = board.markers[i];
    if (m.code <= 0 || static_cast<int>(i) == origin) continue;
    // Rewards distance along +x and penalises leaving the origin's row, so the x axis follows a
    // row of the board where possible.
    const double score = (m.centre.x - o.x) - std::abs(m.centre.y - o.y);
    const Marker* best = x >= 0 ? &board.markers[x] : nullptr;
    if (!best || score > (best->centre.x - o.x) - std::abs(best->centre.y - o.y)) x = static_cast<int>(i);
  }
  if (x < 0) return chosen;
  const cv::Point2d dir = board.markers[x].centre - o;
  const double len = std::sqrt(dir.dot(dir));
  if (!(len > 0.0)) return chosen;
  int y = -1;
  double bestDistance = 0.0;
  for (size_t i = 0; i < board.markers.size(); ++i) {
    const Marker& m = board.markers[i];
    if (m.code <= 0) continue;
    const cv::Point2d d = m.centre - o;
    // The cross product divided by the line's length is the perpendicular distance. Origin and x
    // marker give 0 and can't be chosen again, as the comparison is strict.
    const double distance = std::abs(dir.x * d.y - dir.y * d.x) / len;
    if (distance > bestDistance) bestDistance = distance, y = static_cast<int>(i);
  }
  // A line of coded markers spans no frame.
  if (y < 0 || !(bestDistance > 1e-6 * len)) return chosen;
  return {origin, x, y};
}

// The y point only fixes the plane and side; ey is recomputed to be perpendicular to ex. The axes
// are the matrix rows, so the pose maps board to frame coordinates. With origin (10,0,0), x
// (20,0,0) and y (15,5,0), the y point maps to (5,5,0). The three points must not lie on one line,
// or the rotation is degenerate.
Pose boardFrame(const cv::Point3d& origin, const cv::Point3d& x, const cv::Point3d& y) {
  const cv::Vec3d O(origin.x, origin.y, origin.z);
  const cv::Vec3d ex = unit(cv::Vec3d(x.x, x.y, x.z) - O);
  const cv::Vec3d ey0 = unit(cv::Vec3d(y.x, y.y, y.z) - O);
  const cv::Vec3d ez = unit(ex.cross(ey0));
  const cv::Vec3d ey = unit(ez.cross(ex));
  Pose frame;
  frame.rotation = cv::Matx33d(ex[0], ex[1], ex[2], ey[0], ey[1], ey[2], ez[0], ez[1], ez[2]);
  frame.translation = -(frame.rotation * O);
  return frame;
}

WrittenBoard boardFileView(const Board& board, const BoardFileOptions& options) {
  WrittenBoard out;
  out.ids = boardFileIds(board, options.plainIdOffset);
  std::array<int, 3> definition = options.definition;
  // A negative first index asks for automatic choice; otherwise the caller's three indices are
  // used unchanged and must be valid for this board.
  if (definition[0] < 0) definition = boardFrameMarkers(board);
  // The identity remains when no definition is wanted or found, so the coordinates then stay those
  // of the board.
  out.frameFromBoard = Pose{cv::Matx33d::eye(), cv::Vec3d(0, 0, 0)};
  if (options.writeDefinition && definition[0] >= 0) {
    for (int k = 0; k < 3; ++k) out.definitionIds[k] = out.ids[definition[k]];
    out.frameFromBoard =
        boardFrame(fileCoordinates(board.markers[definition[0]]), fileCoordinates(board.markers[definition[1]]),
                   fileCoordinates(board.markers[definition[2]]));
  }
  for (size_t i = 0; i < board.markers.size(); ++i)
    out.coordinates[out.ids[i]] = out.frameFromBoard.apply(fileCoordinates(board.markers[i]));
  return out;
}

WrittenBoard writeBoardFile(const std::string& path, const Board& board, const BoardFileOptions& options, bool* ok) {
  WrittenBoard out = boardFileView(board, options);
  std::vector<double> coded, plain;
  // The extreme starting values let the first marker set all four bounds.
  double minX = std::numeric_limits<double>::max(), minY = minX, maxX = -minX, maxY = -minX, margin = 0.0;
  for (size_t i = 0; i < board.markers.size(); ++i) {
    const Marker& m = board.markers[i];
    const cv::Point3d p = fileCoordinates(m);
    // Coded rows carry their id first; plain rows have none, so only their order in the file links
    // them to the running ids from boardFileIds.
    if (m.code > 0) {
      coded.insert(coded.end(), {static_cast<double>(out.ids[i]), p.x, p.y, p.z});
    } else {
      plain.insert(plain.end(), {p.x, p.y, p.z});
    }
    minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    margin = std::max(margin, layout::kBrightSurround * m.dotRadius);
  }

  cv::FileStorage storage(path, cv::FileStorage::WRITE);
  // The view is returned even when the file can't be opened, so failure shows only through ok,
  // which may be null.
  if (!storage.isOpened()) {
    if (ok) *ok = false;
    return out;
  }
  // The matrix refers to the vector's memory without copying it, so the vector must stay unchanged
  // until the data is written.
  storage << "projectorPlanePts" << cv::Mat(static_cast<int>(coded.size() / 4), 4, CV_64F, coded.data());
  if (!plain.empty())
    storage << "additionalMarkerCoordinates" << cv::Mat(static_cast<int>(plain.size() / 3), 3, CV_64F, plain.data());
  if (options.writeDefinition && out.definitionIds[0] >= 0)
    storage << "coordinateSystemDefinition" << cv::Mat(3, 1, CV_32S, out.definitionIds.data());
  if (options.boardId > 0) storage << "boardID" << options.boardId;
  // Four corners in order around the rectangle: markers spanning 0 to 100 by 0 to 80 with a margin
  // of 10 give -10 to 110 by -10 to 90.
  std::vector<double> contour = {minX - margin, minY - margin, 0.0, maxX + margin, minY - margin, 0.0,
                                 maxX + margin, maxY + margin, 0.0, minX - margin, maxY + margin, 0.0};
  for (double& v : contour) v = asFloat(v);
  storage << "projectorPlaneContour" << cv::Mat(4, 3, CV_64F, contour.data());
  storage.release();
  if (ok) *ok = true;
  return out;
}

Pose poseInFrame(const Pose& camFromBoard, const WrittenBoard& written) {
  // x_board = R_f^T (x_frame - t_f), so x_cam = R R_f^T x_frame + (t - R R_f^T t_f).
  const cv::Matx33d boardFromFrame = written.frameFromBoard.rotation.t();
  Pose out;
  out.rotation = camFromBoard.rotation * boardFromFrame;
  // Uses the rotation just computed, so the two assignments can't be swapped. With an identity
  // frame the pose comes back unchanged.
  out.translation = camFromBoard.translation - out.rotation * written.frameFromBoard.translation;
  return out;
}

}  // namespace mirvane_sim
