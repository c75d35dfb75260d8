#pragma once
// Scenes of several boards, each at its own pose, in one image, with ground truth per board, and
// boards that mix ring-coded and plain markers.
//
// Boards must not overlap in the image (there is no board surface that would hide what lies
// behind it); their bright surrounds may.

#include <string>
#include <vector>

#include "sim/BoardFileWriter.h"
#include "sim/SyntheticBoard.h"

namespace mirvane_sim {

// A rows x cols grid board, pitch `pitch` dot radii: the markers of even rows and even columns
// and the four corners are ring-coded (about a quarter), the others plain. The k-th coded marker
// gets code ((firstCode - 1 + k) * 389) mod 1023 + 1, so boards given disjoint ranges of
// firstCode .. firstCode + (number coded) - 1 share no code; start cells turn by 37 degrees
// from one marker to the next.
Board mixedBoard(int rows, int cols, double dotRadius, double pitch, int firstCode = 1);

// Number of coded markers mixedBoard puts on a rows x cols board.
int mixedBoardCodedCount(int rows, int cols);

// The same board with every marker plain (the dots alone).
Board plainTwin(const Board& board);

// A pose whose board origin lies on the viewing ray of `pixel` at `distance`, the board turned by
// rollDeg about its normal and tilted by tiltDeg about an in-plane axis at tiltAxisDeg, as
// lookAtBoard does it, but relative to that ray: the board normal makes the angle tiltDeg with
// the ray to the board origin.
Pose boardAtPixel(const Camera& camera, const cv::Point2d& pixel, double distance, double tiltDeg,
                  double tiltAxisDeg = 0.0, double rollDeg = 0.0);

struct SceneBoard {
  Board board;
  Pose camFromBoard;
  int boardId = -1;  // written as the board file's "boardID" when > 0
};

struct BoardTruth {
  int boardId = -1;
  Pose camFromBoard;                 // board frame of sim/
  std::vector<int> ids;              // per board marker, as its board file numbers them
  std::vector<MarkerTruth> markers;  // per board marker, in board order
};

struct BoardsRendered {
  cv::Mat image;  // CV_8UC1
  std::vector<BoardTruth> boards;
};

// The boards in one image: each rendered as render() does, the dark areas of all of them
// combined, then blur, noise and 8-bit rounding once for the whole image.
BoardsRendered renderBoards(const Camera& camera, const std::vector<SceneBoard>& boards, const RenderOptions& options);

// Board files "board_<i>.yml" (i from 1) in `dir`, one per board, with what a reader builds from
// each; `posesInFrame` (when not null) receives each board's pose in its file's frame.
std::vector<WrittenBoard> writeSceneBoardFiles(const std::string& dir, const std::vector<SceneBoard>& boards,
                                               std::vector<Pose>* posesInFrame = nullptr, bool* ok = nullptr);

}  // namespace mirvane_sim
