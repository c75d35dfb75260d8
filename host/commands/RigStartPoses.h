#pragma once
// How the moments of a rig tie its cameras and boards together, and start poses for what the
// reference camera did not see.
//
// The library's start values rest on the reference camera: the boards' poses and the frames'
// poses come from its views alone, the other cameras' extrinsics from board views they share with
// a camera already placed. A frame the reference camera missed, or a board it never saw, would
// start at the identity (the board in the camera's centre), and the fit does not recover from
// that. Every view (camera c sees board b in frame f, P its pose from the camera's solvePnP) is one
// equation E_c · F_f · B_b = P, so what the library leaves unplaced follows from views whose other
// two transforms are placed.

#include <map>
#include <string>
#include <vector>

#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "TeskMirvane/calibration/RelativeFixCams.h"
#include "TeskMirvane/persistence/Observation.h"

namespace mirvane_host {

// What one camera's frame is called in messages, and how frames are matched across cameras.
struct FrameMatching {
  std::string unit = "frames";  // "images" for photographs
  std::string rule = "frames are matched by their \"FrameID\"";
};

// The moments of one camera among the used observations.
struct CameraMoments {
  int frames = 0;  // frames in which it sees a board
  int shared = 0;  // of those, frames in which the reference camera sees one too
};
std::map<int, CameraMoments> cameraMoments(const std::vector<Tesk_1_1::SmartPtr<Orvo::Observation>>& used,
                                           int referenceCamera);

// Refuses (Refusal) the first camera that no chain of moments in which two cameras see a board
// ties to the reference camera, and the first board that no chain of moments in which two boards
// are seen ties to the boards the reference camera sees: their poses would trade against those of
// the frames only they are seen in.
void refuseUntiedCamerasAndBoards(const std::vector<Tesk_1_1::SmartPtr<Orvo::Observation>>& used, int referenceCamera,
                                  const FrameMatching& matching);

// What rigStartValues placed beyond the library's estimation (ids ascending).
struct StartPlacements {
  std::vector<int> boards, frames, cameras;
};

// The start values of the fit: the library's estimation in its order (frames' preInit, boards,
// frames, cameras), and two completions:
// - after the boards: a board the reference camera never posed gets its pose from a view of a
//   camera that sees it beside a placed board in one frame (B_t = B_d · P_d⁻¹ · P_t, the view whose
//   smaller marker count is largest);
// - after the cameras: a frame the reference camera posed no board in gets F = E_c⁻¹ · P · B⁻¹
//   from the view with the most markers among cameras whose extrinsics are known (the reference
//   camera, those the library placed, those placed here); a camera the library did not reach gets
//   E_c = P · B⁻¹ · F⁻¹, the mean over its views in placed frames; a board still unplaced
//   B = F⁻¹ · E_c⁻¹ · P likewise; repeated while anything is placed.
// What stays unplaced keeps what the library gave it. Returns the fit's current parameters.
Eigen::VectorXd rigStartValues(Orvo::CameraCalibrationFit& fit, const Tesk_1_1::SmartPtr<Orvo::RelativeFixCams>& cams,
                               const Tesk_1_1::SmartPtr<Orvo::IndependentFramePositions>& frames,
                               const Tesk_1_1::SmartPtr<Orvo::BoardsPositioner>& boards,
                               StartPlacements* placed = nullptr);

}  // namespace mirvane_host
