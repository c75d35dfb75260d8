#pragma once
// `mirvane calibrate`: a rig calibration from start cameras, boards and observations, fitted with
// the host optimiser, and its results as stored containers.
//
// Owners of the fit: the cameras keep their own intrinsics; their extrinsics start from the
// mean relative poses of shared board views (the reference camera, the smallest id, stays
// fixed; a camera without such views keeps the given extrinsics); one free pose per frame;
// boards in fixed relative poses, the reference board chosen from the reference camera's views
// (stored poses are the start when every board is stored as initialised).

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "OrvoLib/AttrContainer.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "TeskMirvane/persistence/Observation.h"
#include "TeskMirvane/persistence/OptimizationResult.h"
#include "host/commands/CommandLine.h"
#include "host/commands/OutputFiles.h"
#include "host/commands/RigStartPoses.h"
#include "host/optimizer/CeresFit.h"

namespace mirvane_host {

// Whether a camera is a projector (ProjectorQuasiCamera or derived): no stored form, no poses.
bool isProjector(const Orvo::CameraSensor& camera);

struct CalibrationInput {
  Orvo::CamsModifier::CameraMap cameras;      // camera id -> start camera
  Orvo::BoardsPositioner::TargetMap targets;  // board id -> target
  // The stored boards, restored into the positioner when every board is stored as initialised.
  Tesk_1_1::SmartPtr<const Orvo::BoardsPositionerCont> boardStates;
  std::vector<Tesk_1_1::SmartPtr<Orvo::Observation>> observations;
  FrameMatching matching;  // how the frames were matched across cameras, for messages
};

// The input held by a stored OptimizationResult: "Cameras" (SingleCalibrationContainer children,
// "channel" = camera id), "Boards" (each board's target in "TargetData") and "Observations".
// Throws std::runtime_error saying what is missing or broken.
CalibrationInput readCalibrationInput(const Orvo::AttrContainer& stored);

// The input as an OptimizationResult (cameras, boards, observations); throws for a camera
// without a stored form (a projector).
Tesk_1_1::SmartPtr<Orvo::OptimizationResult> storedInput(const CalibrationInput& input);

struct ObservationError {
  int frameId = -1, cameraId = -1, boardId = -1, markerId = -1;
  double error = 0;  // image error length, pixels
};

struct CameraResiduals {
  int cameraId = -1;
  int observations = 0;
  double rms = 0;  // of the image error lengths, pixels
  double largest = 0;
};

// The owners of a fit over the used observations (in a canonical order: frame, camera, board,
// marker id), the fit, its start values and its layout.
struct CalibrationProblem {
  Tesk_1_1::SmartPtr<Orvo::CamsModifier> cams;
  Tesk_1_1::SmartPtr<Orvo::CamSystemPositioner> frames;
  Tesk_1_1::SmartPtr<Orvo::BoardsPositioner> boards;
  Tesk_1_1::SmartPtr<Orvo::CameraCalibrationFit> problem;
  Eigen::VectorXd start;
  FitLayout layout;
  int usedObservations = 0;
  int totalObservations = 0;
  int identifiedObservations = 0;        // observations with a board and a marker id (used or not)
  int blobsWithoutId = 0;                // observations without them: candidates for the identification
  std::vector<std::string> notes;        // what was left out of the fit and why (frames dropped)
  std::map<int, CameraMoments> moments;  // camera id -> its frames in the fit, and those shared with the reference
  StartPlacements placed;                // start poses found through other cameras than the reference camera
};

// A frame needs this many used observations: fewer cannot pose it (they are named and left out).
constexpr int kLeastFrameObservations = 4;

struct CalibrationOutcome : CalibrationProblem {
  FitSummary fit;
  double rms = 0;        // root mean square of the image error lengths of the used observations, pixels
  double deviation = 0;  // estimated noise of one image coordinate: sqrt(sum of squares / redundancy)
  ObservationError largest;
  std::vector<CameraResiduals> perCamera;  // ascending camera id
};

// Builds the owners and the fit and estimates the start values (rigStartValues). A frame with fewer
// than kLeastFrameObservations used observations is left out (named in `notes`). Throws Refusal
// (std::runtime_error) for an input that cannot be fitted: no camera, a projector as reference
// camera, a camera without a used observation, a camera or board that no moment ties to the rest,
// an observation naming a camera, board or marker that the input lacks, a value that is not
// finite, or fewer residuals than free parameters.
CalibrationProblem prepareCalibration(const CalibrationInput& input);

// prepareCalibration, then the fit; the solution is in the owners afterwards.
CalibrationOutcome calibrate(const CalibrationInput& input, const FitOptions& options);

// Why a finished fit is not to be trusted (empty when it is): the optimiser ended in anything but
// convergence, the final cost is not finite, or the RMS exceeds maxRms (pixels).
std::vector<std::string> untrustedReasons(const CalibrationOutcome& outcome, double maxRms);

// Standard deviations of one block's values (zeros when the block is empty or unknown).
std::vector<double> blockDeviations(const CalibrationOutcome& outcome, BlockKind kind, int ownerId);
// A camera's standard deviations in its parameter-vector layout (0 for fixed values, a coupled
// value that of the value it follows).
std::vector<double> cameraDeviations(const CalibrationOutcome& outcome, int cameraId);

// The result: "RMS" (pixels, per observation), "Deviation", "NumPts" (used observations), the
// frame poses, cameras and boards, and beside each its standard deviations: a frame's or board's
// as the transform whose six-value form (rotation vector, translation) they are, a camera's as
// the model whose parameter vector they are. Projectors, which have no stored form, are left
// out of "Cameras".
Tesk_1_1::SmartPtr<Orvo::OptimizationResult> resultOf(const CalibrationOutcome& outcome, const CalibrationInput& input);

// Stages dir/result.json and dir/camera_<id>.json (a SingleCalibrationContainer each) in `files`.
void stageCalibrationResults(const CalibrationOutcome& outcome, const CalibrationInput& input,
                             const std::filesystem::path& dir, OutputFiles& files);
// The same, written at once; the files written.
std::vector<std::filesystem::path> writeCalibrationResults(const CalibrationOutcome& outcome,
                                                           const CalibrationInput& input,
                                                           const std::filesystem::path& dir);

// Termination, the observations used against those identified, RMS overall and per camera,
// largest error.
void printResidualSummary(const CalibrationOutcome& outcome, std::ostream& out);

}  // namespace mirvane_host
