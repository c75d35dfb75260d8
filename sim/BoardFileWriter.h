#pragma once
// Board definition files for synthetic boards, written with OpenCV's file storage (YAML):
// "projectorPlanePts" (id, x, y, z of every coded marker, id = code + 1000),
// "additionalMarkerCoordinates" (x, y, z of every plain marker, in board order, so that a reader
// with id offset 10001 numbers them 10001 + row), "coordinateSystemDefinition" (origin, X and Y
// marker ids), "boardID" and "projectorPlaneContour" (the outline).
//
// The file's reader re-expresses every marker in the frame of origin, X and Y: origin at 0, x
// towards X, y towards Y within the board plane. The writer computes that frame itself, so the
// ground truth can be given in it. Coordinates are rounded to float before they are written, as
// a reader keeps them.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "sim/SyntheticBoard.h"

namespace mirvane_sim {

struct BoardFileOptions {
  int boardId = -1;                           // written as "boardID" when > 0
  bool writeDefinition = true;                // write "coordinateSystemDefinition"
  std::array<int, 3> definition{-1, -1, -1};  // origin, X, Y as indices into the board's markers
                                              // (coded ones); -1: chosen by boardFrameMarkers
  int plainIdOffset = 10001;                  // id of the first plain marker as a reader numbers it
};

struct WrittenBoard {
  std::vector<int> ids;                          // per board marker, in board order
  std::array<int, 3> definitionIds{-1, -1, -1};  // origin, X and Y marker ids
  Pose frameFromBoard;                           // x_frame = R x_board + t, the reader's frame
  std::map<int, cv::Point3d> coordinates;        // marker id -> coordinates in that frame
};

// Marker ids as a board file numbers them: code + 1000, plain markers plainIdOffset + row.
std::vector<int> boardFileIds(const Board& board, int plainIdOffset = 10001);

// Origin, X and Y among the coded markers (indices into board.markers): origin the one nearest
// the top-left (least x + y), X the farthest towards +x on the origin's side, Y the one farthest
// from the line origin-X. All -1 when fewer than three coded markers span a plane.
std::array<int, 3> boardFrameMarkers(const Board& board);

// The frame spanned by origin, X and Y (board coordinates, rounded to float as a reader keeps
// them): x_frame = R (x_board - O) with rows ex, ey, ez.
Pose boardFrame(const cv::Point3d& origin, const cv::Point3d& x, const cv::Point3d& y);

// What a reader builds from the board's file written with these options (ids, frame,
// coordinates), without writing it.
WrittenBoard boardFileView(const Board& board, const BoardFileOptions& options = {});

// Writes the board definition file; the outline is the markers' bounding rectangle grown by six
// dot radii. Returns what a reader builds from it. False in `ok` when the file cannot be written.
WrittenBoard writeBoardFile(const std::string& path, const Board& board, const BoardFileOptions& options,
                            bool* ok = nullptr);

// The board pose in the reader's frame: camFromFrame = camFromBoard * frameFromBoard^-1.
Pose poseInFrame(const Pose& camFromBoard, const WrittenBoard& written);

}  // namespace mirvane_sim
