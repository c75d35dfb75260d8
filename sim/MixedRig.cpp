/*
 * Makes a complete synthetic recording: boards, rig poses, images and the truth of every marker in
 * every image. The cameras come from makeRigScene, while its board, frame and observations are
 * replaced here. Boards must be in place before the frames are aimed, and both before observations
 * and images are made, since each step reads the ones before it. Marker coordinates in the scene
 * are in the file frame, but rendering works in the board's own frame, so the pose chain for the
 * images carries one more transform.
 */
#include "sim/MixedRig.h"

#include <cmath>
#include <filesystem>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <stdexcept>

#include "sim/BoardScene.h"

namespace mirvane_sim {

namespace {

constexpr double kDeg = CV_PI / 180.0;

cv::Matx33d rotationOf(const cv::Vec3d& rvec) {
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  return r;
}

Camera simCamera(const RigCamera& c) {
  Camera cam;
  cam.width = c.imageSize.width;
  cam.height = c.imageSize.height;
  cam.fx = c.cameraMatrix(0, 0);
  cam.fy = c.cameraMatrix(1, 1);
  cam.cx = c.cameraMatrix(0, 2);
  cam.cy = c.cameraMatrix(1, 2);
  // OpenCV's order has the tangential p1 and p2 before k3, so k3 is the fifth coefficient.
  cam.k1 = c.distortion[0];
  cam.k2 = c.distortion[1];
  cam.p1 = c.distortion[2];
  cam.p2 = c.distortion[3];
  cam.k3 = c.distortion[4];
  return cam;
}

}  // namespace

MixedRig makeMixedRig(const MixedRigOptions& options) {
  if (options.boards < 1 || options.boards > 2) throw std::invalid_argument("makeMixedRig: 1 or 2 boards");
  if (options.frames < 1) throw std::invalid_argument("makeMixedRig: at least one frame");
  if (options.rows < 2 || options.cols < 2) throw std::invalid_argument("makeMixedRig: at least 2 x 2 markers");
  RigSceneOptions base;
  base.cameras = options.cameras;
  // One frame and one board satisfy the checks of makeRigScene, which also rejects a camera count
  // outside 1 to 3; both are discarded below.
  base.frames = 1;
  base.boards = 1;
  base.imageMargin = options.imageMargin;
  MixedRig rig;
  rig.scene = makeRigScene(base);
  rig.scene.boards.clear();

  // Board 1 at the reference; board 4 beside it, turned a little towards the rig.
  const double width = (options.cols - 1) * options.pitch * options.dotRadius;
  const double codedPerBoard = mixedBoardCodedCount(options.rows, options.cols);
  for (int b = 0; b < options.boards; ++b) {
    MixedBoard mixed;
    mixed.id = b == 0 ? 1 : 4;
    // With 4 x 6 markers each board has 9 coded ones, so the second starts at firstCode 10 and
    // shares no code with the first. Plain ids do repeat between boards, so a marker is identified
    // by board id and marker id together.
    mixed.board = mixedBoard(options.rows, options.cols, options.dotRadius, options.pitch,
                             1 + b * static_cast<int>(codedPerBoard));
    mixed.file = boardFileView(mixed.board);
    RigBoard board;
    board.id = mixed.id;
    // The map runs by ascending id, so these lists are not in board order as file.ids is; match
    // them to the truth by id, not by index.
    for (const auto& [id, p] : mixed.file.coordinates) {
      board.markerIds.push_back(id);
      board.markerCoordinates.push_back(p);
    }
    if (b == 1) {
      // In the reference board's file frame: beside it by the board's width and a gap.
      const cv::Vec3d shift(width + 12 * options.dotRadius + 60, 10, 30);
      board.referenceFromBoard = RigPose::fromRotationVector({0, 15 * kDeg, 3 * kDeg}, shift);
    }
    rig.scene.boards.push_back(board);
    rig.boards.push_back(std::move(mixed));
  }

  // The rig looks at the middle of the boards (file coordinates start at the top-left coded
  // marker) from the given distances, turned as given.
  const double height = (options.rows - 1) * options.pitch * options.dotRadius;
  // Half of the joint extent, leaving out the second board's turn: by default the boards span 492
  // + 360 = 852, and 360 + 36 + 30 = 426.
  const cv::Vec3d sceneCentre(options.boards > 1 ? width + 6 * options.dotRadius + 30 : width / 2, height / 2, 0);
  cv::RNG rng(options.seed);
  rig.scene.frames.clear();
  for (int f = 0; f < options.frames; ++f) {
    const double yaw = rng.uniform(-options.maxYawDeg, options.maxYawDeg) * kDeg;
    const double pitch = rng.uniform(-options.maxPitchDeg, options.maxPitchDeg) * kDeg;
    const double roll = rng.uniform(-options.maxRollDeg, options.maxRollDeg) * kDeg;
    const double distance = rng.uniform(options.minDistance, options.maxDistance);
    // The boards' middle lies about between the cameras, a little off their axes.
    const cv::Vec3d aimedAt(options.cameras > 1 ? 110 + rng.uniform(-30.0, 30.0) : rng.uniform(-30.0, 30.0),
                            rng.uniform(-30.0, 30.0), distance);
    RigFrame frame;
    frame.id = f;
    frame.rigFromReference.rotation = rotationOf({0, 0, roll}) * rotationOf({0, yaw, 0}) * rotationOf({pitch, 0, 0});
    // Solves rotation * sceneCentre + translation = aimedAt, so the scene centre lands on aimedAt
    // whatever the turn.
    frame.rigFromReference.translation = aimedAt - frame.rigFromReference.rotation * sceneCentre;
    rig.scene.frames.push_back(frame);
  }
  rig.scene.observations = observeRig(rig.scene, 0.0, options.seed, options.imageMargin);

  // Views rendered in parallel, each with its own noise seed: the same images on any number of
  // threads.
  std::vector<std::pair<const RigFrame*, const RigCamera*>> views;
  // The pointers refer to elements of the scene's vectors, so frames and cameras must not be added
  // or removed until the truth has been collected.
  for (const RigFrame& frame : rig.scene.frames)
    for (const RigCamera& camera : rig.scene.cameras) views.emplace_back(&frame, &camera);
  // Sized beforehand so that each task writes just its own element and needs no lock.
  std::vector<BoardsRendered> rendered(views.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(views.size())), [&](const cv::Range& range) {
    for (int v = range.start; v < range.end; ++v) {
      const RigFrame& frame = *views[size_t(v)].first;
      const RigCamera& camera = *views[size_t(v)].second;
      std::vector<SceneBoard> scene;
      for (size_t b = 0; b < rig.boards.size(); ++b) {
        // sim/'s board frame -> file frame -> reference board -> rig -> camera.
        const RigPose fileFromBoard{rig.boards[b].file.frameFromBoard.rotation,
                                    rig.boards[b].file.frameFromBoard.translation};
        const RigPose camFromBoard =
            camera.camFromRig * frame.rigFromReference * rig.scene.boards[b].referenceFromBoard * fileFromBoard;
        scene.push_back({rig.boards[b].board, Pose{camFromBoard.rotation, camFromBoard.translation}, rig.boards[b].id});
      }
      RenderOptions render = options.render;
      // With two cameras, frame 1 and camera 1 give v = 3, so a render.seed of 1 becomes 4.
      render.seed = options.render.seed + static_cast<uint64_t>(v);
      rendered[size_t(v)] = renderBoards(simCamera(camera), scene, render);
    }
  });
  // Collected after the parallel part, in view order, so the order of the truth does not depend on
  // which thread finished first.
  for (size_t v = 0; v < views.size(); ++v) {
    const RigFrame& frame = *views[v].first;
    const RigCamera& camera = *views[v].second;
    for (size_t b = 0; b < rendered[v].boards.size(); ++b) {
      const BoardTruth& t = rendered[v].boards[b];
      for (size_t k = 0; k < t.markers.size(); ++k) {
        const MarkerTruth& m = t.markers[k];
        // Markers outside the image are kept too, with inside telling them apart; ids and markers
        // of a board share the index k.
        rig.truth.push_back({frame.id, camera.id, rig.boards[b].id, t.ids[k], m.code > 0, m.centre, m.dotEllipseCentre,
                             m.dotEllipse, m.inside});
      }
    }
    rig.views.push_back({frame.id, camera.id, rendered[v].image});
  }
  return rig;
}

std::vector<std::string> writeMixedBoardFiles(const MixedRig& rig, const std::string& dir) {
  std::vector<std::string> paths;
  for (const MixedBoard& b : rig.boards) {
    BoardFileOptions options;
    options.boardId = b.id;
    bool ok = false;
    const std::string path = (std::filesystem::path(dir) / ("board_" + std::to_string(b.id) + ".yml")).string();
    // Apart from the board id these are the default options, as in makeMixedRig, so the file has
    // the frame and ids already held in b.file.
    writeBoardFile(path, b.board, options, &ok);
    // The first failure ends the loop with an empty list; files written before it stay on disk.
    if (!ok) return {};
    paths.push_back(path);
  }
  return paths;
}

}  // namespace mirvane_sim
