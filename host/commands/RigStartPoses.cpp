/*
 * Finds start poses for a camera rig from the board views that frames, cameras and boards share,
 * and refuses rigs that no chain of shared frames holds together. The refusal indexes the
 * observations both ways and floods outwards from the reference camera, then from a board it sees.
 * The start values come from the library's own estimators first; comparing poses before and after
 * them tells what they placed. What is left is filled in from individually posed views, pass after
 * pass, and written into the camera, frame and board objects handed in, so later steps read what
 * earlier ones stored.
 */
#include "host/commands/RigStartPoses.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "TeskMirvane/calibration/CalibrationTargetBase.h"
#include "TeskMirvane/calibration/PoseEstimates.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "host/commands/CommandLine.h"

namespace mirvane_host {

namespace {

using Orvo::Trafo;
using Tesk_1_1::SmartPtr;

std::string idList(const std::set<int>& ids) {
  std::string text;
  for (int id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

// frame id -> the cameras, or the boards, seen in it.
struct Moments {
  // The two lines hold the same facts in opposite directions, so an id found in one is a key of
  // its counterpart. tiedTo relies on that when it uses at().
  std::map<int, std::set<int>> camerasIn, boardsIn;
  std::map<int, std::set<int>> framesOfCamera, framesOfBoard;
};

// Sets absorb repeats: a camera that sees three boards in frame 7 has three observations there,
// but frame 7 counts once for it.
Moments momentsOf(const std::vector<SmartPtr<Orvo::Observation>>& used) {
  Moments m;
  for (const auto& o : used) {
    m.camerasIn[o->FrameID()].insert(o->CameraID());
    m.boardsIn[o->FrameID()].insert(o->BoardID());
    m.framesOfCamera[o->CameraID()].insert(o->FrameID());
    m.framesOfBoard[o->BoardID()].insert(o->FrameID());
  }
  return m;
}

// The members tied to `seed` through moments: a moment ties everything seen in it.
std::set<int> tiedTo(int seed, const std::map<int, std::set<int>>& membersIn,
                     const std::map<int, std::set<int>>& framesOf) {
  // A flood fill in which each frame is expanded once. With camera 0 in frame 5, camera 1 in
  // frames 5 and 6 and camera 2 in frame 6, seed 0 reaches 1 through frame 5 and then 2 through
  // frame 6, though 0 and 2 share no frame. The seed must be a key of `framesOf`, or at() throws.
  std::set<int> tied{seed}, framesDone;
  std::vector<int> pending{seed};
  while (!pending.empty()) {
    const int member = pending.back();
    pending.pop_back();
    for (int frame : framesOf.at(member)) {
      if (!framesDone.insert(frame).second) continue;
      for (int other : membersIn.at(frame))
        if (tied.insert(other).second) pending.push_back(other);
    }
  }
  return tied;
}

// "camera 0" or "camera 0 or the cameras tied to it (1, 2)".
std::string tiedText(const std::string& kind, int seed, std::set<int> tied) {
  // `tied` is taken by value so that the seed, always a member of its own group, can be dropped
  // from the list.
  tied.erase(seed);
  std::string text = kind + " " + std::to_string(seed);
  if (!tied.empty()) text += " or the " + kind + "s tied to it (" + idList(tied) + ")";
  return text;
}

// Compares exactly, without a tolerance, since the question is whether an estimator touched the
// pose, not whether it moved far. A pose set again to the identical matrix reads as untouched.
bool sameTrafo(const Trafo& a, const Trafo& b) { return a.getMat4().matrix == b.getMat4().matrix; }

// One board view: camera c sees board b in frame f; cameraFromBoard maps board coordinates into c's.
struct View {
  int frame = 0, camera = 0, board = 0;
  size_t markers = 0;
  Trafo cameraFromBoard;
};

std::vector<View> boardViews(const Orvo::ObservationMap& observations, const Orvo::CamsModifier& cams,
                             const Orvo::BoardsPositioner& boards) {
  std::vector<View> views;
  // Marker positions by board id, fetched once per board however many views show it.
  std::map<int, std::map<int, cv::Point3d>> markersOf;
  for (const auto& [frameId, byCamera] : observations.measurements)
    for (const auto& [cameraId, byBoard] : byCamera)
      for (const auto& [boardId, leaf] : byBoard) {
        // Three points leave a camera pose ambiguous, so a view needs at least four markers.
        if (leaf.markerIDs.size() < 4) continue;
        auto known = markersOf.find(boardId);
        if (known == markersOf.end()) known = markersOf.emplace(boardId, boards.getBoard(boardId)->getMarkers()).first;
        std::vector<cv::Point3d> objectPoints;
        for (int id : leaf.markerIDs) {
          const auto p = known->second.find(id);
          // An id the board does not know ends the loop early, and the size check below then drops
          // the whole view: with six ids and the third unknown, 2 points stand against 6. The
          // points go to the pose estimate beside the leaf's centers, so one side alone cannot
          // skip a marker.
          if (p == known->second.end()) break;
          objectPoints.push_back(p->second);
        }
        if (objectPoints.size() != leaf.markerIDs.size()) continue;
        View v{frameId, cameraId, boardId, objectPoints.size(), {}};
        // A projector cannot pose a view: estimateViewPose says false.
        if (Orvo::estimateViewPose(cams.getCameraRef(cameraId), objectPoints, Orvo::getCorrectedCenters(leaf),
                                   v.cameraFromBoard))
          views.push_back(v);
      }
  return views;
}

// Boards the reference camera never posed, from views in which one camera sees them beside a
// placed board: B_t = B_d · P_d⁻¹ · P_t. Breadth first from the placed boards.
void placeBoardsBesidePlacedOnes(const std::vector<View>& views, Orvo::BoardsPositioner& boards, std::set<int>& placed,
                                 std::vector<int>& placedHere) {
  // Each round scans with `placed` unchanged and adds its finds afterwards. If board 1 is placed,
  // board 2 is seen beside 1 and board 3 only beside 2, then 2 comes in the first round and 3 in
  // the second. A round that adds nothing ends the loop.
  for (bool progress = true; progress;) {
    progress = false;
    std::map<int, std::pair<size_t, Trafo>> best;  // board -> (smaller marker count, pose)
    for (const View& t : views) {
      if (placed.count(t.board)) continue;
      for (const View& d : views) {
        if (d.frame != t.frame || d.camera != t.camera || !placed.count(d.board)) continue;
        // A pair is as good as its weaker view: 12 and 5 markers score 5 and lose to 8 and 7,
        // which score 7. On equal scores the earlier pair stays.
        const size_t score = std::min(t.markers, d.markers);
        const auto it = best.find(t.board);
        if (it != best.end() && it->second.first >= score) continue;
        // Both views share one camera and one frame, so those two transforms cancel out and
        // neither has to be known yet.
        best[t.board] = {score,
                         boards.getBoardPosition(d.board).mult(d.cameraFromBoard.getInverse()).mult(t.cameraFromBoard)};
      }
    }
    for (const auto& [board, candidate] : best) {
      boards.setBoardPosition(board, candidate.second);
      placed.insert(board);
      placedHere.push_back(board);
      progress = true;
    }
  }
}

}  // namespace

std::map<int, CameraMoments> cameraMoments(const std::vector<SmartPtr<Orvo::Observation>>& used, int referenceCamera) {
  const Moments m = momentsOf(used);
  std::map<int, CameraMoments> result;
  // Without observations of the reference camera every `shared` stays 0. Otherwise count() adds 0
  // or 1 per frame: reference frames 1, 2, 3 against 2, 3, 4 give frames 3 and shared 2, and the
  // reference camera shares all of its own.
  const auto reference = m.framesOfCamera.find(referenceCamera);
  for (const auto& [camera, frames] : m.framesOfCamera) {
    CameraMoments& c = result[camera];
    c.frames = static_cast<int>(frames.size());
    if (reference != m.framesOfCamera.end())
      for (int f : frames) c.shared += static_cast<int>(reference->second.count(f));
  }
  return result;
}

void refuseUntiedCamerasAndBoards(const std::vector<SmartPtr<Orvo::Observation>>& used, int referenceCamera,
                                  const FrameMatching& matching) {
  const Moments m = momentsOf(used);
  // This return also keeps tiedTo from being called with a seed that has no frames.
  if (!m.framesOfCamera.count(referenceCamera)) return;  // the caller refuses a camera without observations
  const std::set<int> cameras = tiedTo(referenceCamera, m.camerasIn, m.framesOfCamera);
  for (const auto& [camera, frames] : m.framesOfCamera) {
    if (cameras.count(camera)) continue;
    throw Refusal("camera " + std::to_string(camera) + " shares no moment with " +
                  tiedText("camera", referenceCamera, cameras) + " (" + std::to_string(frames.size()) + " " +
                  matching.unit + ", 0 of them at a moment " +
                  (cameras.size() == 1 ? "camera " + std::to_string(referenceCamera) + " has" : "one of those has") +
                  "): " + matching.rule +
                  ", and a camera is placed in the rig only through moments in which it and a placed camera both "
                  "see a board");
  }
  // The boards are tied to the lowest one the reference camera sees.
  int seed = -1;
  // -1 means no board yet, so board ids are expected to be non-negative. The check above
  // guarantees that at least one observation sets the seed.
  for (const auto& o : used)
    if (o->CameraID() == referenceCamera && (seed < 0 || o->BoardID() < seed)) seed = o->BoardID();
  const std::set<int> boards = tiedTo(seed, m.boardsIn, m.framesOfBoard);
  for (const auto& [board, frames] : m.framesOfBoard) {
    if (boards.count(board)) continue;
    throw Refusal("board " + std::to_string(board) + " shares no moment with " + tiedText("board", seed, boards) +
                  " (seen in " + std::to_string(frames.size()) + " frames, none of them one in which " +
                  (boards.size() == 1 ? "board " + std::to_string(seed) + " is" : "one of those is") +
                  " seen): its pose against the other boards is placed only through moments in which both are "
                  "seen, by any camera");
  }
}

Eigen::VectorXd rigStartValues(Orvo::CameraCalibrationFit& fit, const SmartPtr<Orvo::RelativeFixCams>& cams,
                               const SmartPtr<Orvo::IndependentFramePositions>& frames,
                               const SmartPtr<Orvo::BoardsPositioner>& boards, StartPlacements* placedOut) {
  const Orvo::ObservationMap& observations = fit.getObservations();
  const SmartPtr<const Orvo::CamsModifier> constCams(cams);
  const SmartPtr<const Orvo::CamSystemPositioner> constFrames(frames);
  const SmartPtr<const Orvo::BoardsPositioner> constBoards(boards);
  StartPlacements placed;

  // The order matters: the boards' estimate is handed the frames, the frames' estimate the boards,
  // and the cameras' estimate both.
  frames->preInit();
  boards->setInitialParameters(observations, constCams, constFrames);
  // The views are posed only when the library leaves something unplaced (a whole rig needs none).
  std::optional<std::vector<View>> posedViews;
  // Poses the views on first use and keeps them. They stay valid while extrinsics change below,
  // because each maps a board into its camera's own coordinates.
  const auto views = [&]() -> const std::vector<View>& {
    if (!posedViews) posedViews = boardViews(observations, *cams, *boards);
    return *posedViews;
  };
  std::set<int> boardsPlaced;
  for (int id : boards->getBoardIDs())
    if (boards->isBoardInitialized(id)) boardsPlaced.insert(id);
  if (boardsPlaced.size() < boards->getBoardIDs().size())
    placeBoardsBesidePlacedOnes(views(), *boards, boardsPlaced, placed.boards);

  // What the library's frame and camera estimations place is what they change.
  const Orvo::CamSystemPositioner::FrameMap framesBefore = frames->getAllFrames();
  std::map<int, Trafo> extrinsicsBefore;
  for (const auto& [id, camera] : cams->getAllCalibs()) extrinsicsBefore[id] = cams->getRelativeCamPosition(id);
  frames->setInitialParameters(observations, constCams, constBoards);
  cams->setInitialParameters(observations, constFrames, constBoards);
  // The reference camera counts as placed from the outset; it would not show up as a change.
  std::set<int> framesPlaced, camerasPlaced{cams->getRefId()};
  for (const auto& [id, pose] : frames->getAllFrames())
    if (!framesBefore.count(id) || !sameTrafo(framesBefore.at(id), pose)) framesPlaced.insert(id);
  for (const auto& [id, before] : extrinsicsBefore)
    if (!sameTrafo(before, cams->getRelativeCamPosition(id))) camerasPlaced.insert(id);

  // E_c · F_f · B_b = P: each pass places what views with the other two placed determine.
  const auto cameraFromRig = [&](int camera) { return cams->getRelativeCamPosition(camera); };
  const bool allPlaced = framesPlaced.size() == frames->getAllFrames().size() &&
                         camerasPlaced.size() == cams->getAllCalibs().size() &&
                         boardsPlaced.size() == boards->getBoardIDs().size();
  // When everything is placed the loop is skipped and no view is posed for it. Each pass that
  // continues has added an id to a placed set, so the passes run out.
  for (bool progress = !allPlaced; progress;) {
    progress = false;
    // The pointers lead into the cached views, which are not altered after they are built. On
    // equal marker counts the first view stays.
    std::map<int, const View*> frameView;  // the view with the most markers
    for (const View& v : views())
      if (!framesPlaced.count(v.frame) && camerasPlaced.count(v.camera) && boardsPlaced.count(v.board) &&
          (!frameView.count(v.frame) || frameView[v.frame]->markers < v.markers))
        frameView[v.frame] = &v;
    for (const auto& [frame, v] : frameView) {
      frames->replacePose(frame, cameraFromRig(v->camera)
                                     .getInverse()
                                     .mult(v->cameraFromBoard)
                                     .mult(boards->getBoardPosition(v->board).getInverse()));
      framesPlaced.insert(frame);
      placed.frames.push_back(frame);
      progress = true;
    }
    // Frames placed just above already count here. Poses are gathered for all cameras and boards
    // before any is stored, so a view lacking both its camera and its board waits for a later
    // pass: once camera 2 is placed, a board only it sees can follow in the next one.
    std::map<int, std::vector<Trafo>> cameraPoses, boardPoses;
    for (const View& v : views()) {
      const bool framePlaced = framesPlaced.count(v.frame) > 0;
      if (framePlaced && !camerasPlaced.count(v.camera) && boardsPlaced.count(v.board))
        cameraPoses[v.camera].push_back(v.cameraFromBoard.mult(boards->getBoardPosition(v.board).getInverse())
                                            .mult(frames->getFramePosition(v.frame).getInverse()));
      if (framePlaced && camerasPlaced.count(v.camera) && !boardsPlaced.count(v.board))
        boardPoses[v.board].push_back(frames->getFramePosition(v.frame)
                                          .getInverse()
                                          .mult(cameraFromRig(v.camera).getInverse())
                                          .mult(v.cameraFromBoard));
    }
    for (const auto& [camera, poses] : cameraPoses) {
      const Trafo extrinsics = Orvo::meanTrafo(poses);
      // The extrinsics are set on a duplicate, which then takes the camera's place; the
      // calibration held by `cams` is not edited directly.
      const SmartPtr<Orvo::CameraSensor> moved = cams->getCalibration(camera)->duplicate();
      moved->setExtrinsicParameters(extrinsics.getRot(), extrinsics.getTrans());
      cams->replaceCameraWithDuplicate(camera, moved);
      camerasPlaced.insert(camera);
      placed.cameras.push_back(camera);
      progress = true;
    }
    for (const auto& [board, poses] : boardPoses) {
      boards->setBoardPosition(board, Orvo::meanTrafo(poses));
      boardsPlaced.insert(board);
      placed.boards.push_back(board);
      progress = true;
    }
  }
  // Ids were appended in the order of placement, over several passes and, for boards, from two
  // steps. Each was added once, so sorting is enough.
  for (std::vector<int>* list : {&placed.boards, &placed.frames, &placed.cameras})
    std::sort(list->begin(), list->end());
  if (placedOut) *placedOut = placed;
  return fit.getCurrentParameters();
}

}  // namespace mirvane_host
