/*
 * Turns a stored optimization result into calibration input, fits cameras, frame poses and board
 * poses to its observations, and turns the solution back into containers, files and printed text.
 * readCalibrationInput builds the camera and target objects; prepareCalibration filters the
 * observations, sets up the positioners and start values and lays out the free parameters;
 * calibrate runs the fit and measures the errors. The fit, the error pass and resultOf all work
 * through the same cams, frames and boards objects held in the outcome, so results are read only
 * after the fit. Input that cannot be fitted ends in a Refusal that says which item is at fault.
 */
#include "host/commands/Calibrate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <tuple>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/CalibrationTargetPlane.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "TeskMirvane/calibration/RelativeFixBoardsWithoutOverlapPositioner.h"
#include "TeskMirvane/calibration/RelativeFixCams.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"
#include "TeskMirvane/persistence/CamSystemPositionerCont.h"
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "host/commands/CommandLine.h"
#include "host/commands/InputChecks.h"
#include "host/commands/ModuleSession.h"
#include "host/optimizer/FitAdapter.h"

namespace mirvane_host {

namespace {

using Orvo::AttrContainer;
using Tesk_1_1::SmartPtr;

// Being noreturn lets functions such as targetFrom end in a refusal without a return value, and
// lets callers use a pointer straight after its null test.
[[noreturn]] void refuse(const std::string& what) { throw Refusal(what); }

// Gives refusals and the residual summary the same wording for an observation: 3, 0, 1, 17 becomes
// "frame 3, camera 0, board 1, marker 17".
std::string ids(int frame, int camera, int board, int marker) {
  return "frame " + std::to_string(frame) + ", camera " + std::to_string(camera) + ", board " + std::to_string(board) +
         ", marker " + std::to_string(marker);
}

// Chooses the target class by the run-time class of the stored data: fixed markers are tried
// first, then a plane, and anything else is refused. The board id is needed only for the messages.
SmartPtr<Orvo::CalibrationTargetBase> targetFrom(const AttrContainer* data, int boardId) {
  const std::string board = "board " + std::to_string(boardId);
  try {
    if (const auto* fix = Orvo::containerCast<Orvo::CalibrationTargetFixMarkersCont>(data))
      return SmartPtr<Orvo::CalibrationTargetBase>(
          new Orvo::CalibrationTargetFixMarkers(SmartPtr<const Orvo::CalibrationTargetFixMarkersCont>(fix)));
    if (Orvo::containerCast<Orvo::CalibrationTargetPlaneCont>(data)) {
      // The plane target starts with no content and is filled from the container, so a false
      // answer from the read must stop here; otherwise an empty target would go on to the fit.
      SmartPtr<Orvo::CalibrationTargetPlane> plane(new Orvo::CalibrationTargetPlane({}, {}));
      if (!plane->readFromContainer(SmartPtr<const AttrContainer>(data))) refuse(board + ": unreadable plane target");
      return plane;
    }
  } catch (const std::runtime_error&) {
    // A runtime_error passes through with its own text; the next handler gives other standard
    // exceptions the board's name, so the order of the two handlers matters.
    throw;
  } catch (const std::exception& e) {
    refuse(board + ": " + describeError(e));
  }
  refuse(board + ": \"TargetData\" holds no fixed-marker or plane target");
}

// A transform whose six-value form is the given values (zeros: the identity). Values that are
// unknown (NaN: not computed) give a transform of NaN, not one of zeros, which would claim an
// exactly known pose.
Tesk_1_1::Mat4d<double> sixValueMatrix(const std::vector<double>& six) {
  // A list that does not hold six values, such as the empty one blockDeviations returns for a
  // block with nothing free, becomes the identity, which is the matrix of six zeros.
  if (six.size() != 6) return Orvo::Trafo().getMat4dd();
  if (!std::all_of(six.begin(), six.end(), [](double v) { return std::isfinite(v); })) {
    // Only the upper three rows become NaN; the last row stays 0 0 0 1, so the matrix keeps the
    // form of a transform. One value that is not finite is enough to make all twelve entries
    // unknown.
    Tesk_1_1::Mat4d<double> unknown = Tesk_1_1::Mat4d<double>::identity();
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) unknown(r, c) = std::numeric_limits<double>::quiet_NaN();
    return unknown;
  }
  return Orvo::Trafo(six).getMat4dd();
}

// The id is written into "channel" because readCalibrationInput takes a camera's id from there;
// without this step a stored camera would not be sure to come back under its own id.
SmartPtr<Orvo::SingleCalibrationContainer> storedCamera(const Orvo::CameraSensor& camera, int id) {
  SmartPtr<Orvo::SingleCalibrationContainer> c = camera.getContainer();
  c->channel(id);
  return c;
}

// The depths (camera z, board units) at which a camera sees its markers at the start values.
std::vector<double> startDepths(const CalibrationProblem& p, int cameraId) {
  // Follows each measured marker from its board position through the frame pose into the rig and
  // then into the camera, and collects the z values. Depths may be negative or not finite here, as
  // nothing is filtered; the caller does that.
  std::vector<double> depths;
  const SmartPtr<const Orvo::CameraSensor> camera = p.cams->getCalibration(cameraId);
  for (const auto& [frameId, byCamera] : p.problem->getObservations().measurements) {
    const auto leaves = byCamera.find(cameraId);
    // A camera need not see every frame, so a frame without an entry for it adds no depths.
    if (leaves == byCamera.end()) continue;
    const Orvo::Trafo& framePose = p.frames->getFramePosition(frameId);
    for (const auto& [boardId, leaf] : leaves->second)
      for (int markerId : leaf.markerIDs) {
        const cv::Point3d m = p.boards->getMarkerPosition(boardId, markerId);
        const cv::Vec3d inRig = framePose.getMat4() * cv::Vec3d(m.x, m.y, m.z);
        depths.push_back(camera->to(cv::Point3d(inRig[0], inRig[1], inRig[2])).z);
      }
  }
  return depths;
}

// A depth-dependent camera scales its focal lengths and radial terms by powers of
// (d0 - c) / (z - c): with a reference depth d0 far from every depth z it sees (a camera made in
// metres for boards in millimetres) that ratio is the same for all its points, and a free depth
// constant c only trades against the focal lengths along a valley with no minimum.
void refuseUnitlessDepthTerms(const CalibrationProblem& p) {
  // Positions in the parameter vector of a depth-dependent camera: 18 holds the reference depth d0
  // and 19 the depth constant c.
  constexpr int kReferenceDepth = 18, kDepthConstant = 19;
  for (const auto& [id, camera] : p.cams->getAllCalibs()) {
    if (!camera->getClassType()->isDerivedFrom(Orvo::CameraSensorDepthDependent::Class())) continue;
    std::vector<int> indexMap;
    const std::vector<double> params = camera->getParamsVector(indexMap);
    // An index map entry equal to its own position marks a free parameter. A camera whose depth
    // constant is fixed or tied to another entry is skipped, because the valley described above
    // needs a free constant.
    if (params.size() <= kDepthConstant || indexMap.size() <= kDepthConstant ||
        indexMap[kDepthConstant] != kDepthConstant)
      continue;
    std::vector<double> depths = startDepths(p, id);
    // Depths behind the camera or not finite would distort the range, and a NaN would break the
    // ordering that minmax_element relies on. If nothing is left, the camera cannot be judged and
    // is passed over.
    std::erase_if(depths, [](double z) { return !std::isfinite(z) || z <= 0; });
    if (depths.empty()) continue;
    const auto [nearest, farthest] = std::minmax_element(depths.begin(), depths.end());
    const double d0 = params[kReferenceDepth];
    // Accepts a reference depth within a factor of ten beyond the observed range. For depths from
    // 800 to 1200 that is 80 to 12000, so a reference of 1000 passes while 1, the same distance
    // given in metres, is refused.
    if (d0 >= *nearest / 10 && d0 <= *farthest * 10) continue;
    char text[512];
    std::snprintf(text, sizeof(text),
                  "start camera %d (%s): its reference depth %g lies far outside the depths at which it sees the "
                  "boards (%.4g to %.4g board units), so its free depth constant is not determined: give the "
                  "reference depth and the depth constant in the boards' unit",
                  id, camera->getClassType()->name().stringAnsi().c_str(), d0, *nearest, *farthest);
    refuse(text);
  }
}

}  // namespace

bool isProjector(const Orvo::CameraSensor& camera) {
  // The class test also holds for classes derived from the projector class. Callers use it to keep
  // projectors out of stored results and to refuse one as the reference camera.
  return camera.getClassType()->isDerivedFrom(Orvo::ProjectorQuasiCamera::Class());
}

// ---- input ---------------------------------------------------------------------------------

CalibrationInput readCalibrationInput(const AttrContainer& stored) {
  // Checks the container's class first, then reads cameras, boards and observations in that order.
  // The first problem found throws, so a caller gets either a complete input or none.
  const auto* result = Orvo::containerCast<Orvo::OptimizationResult>(&stored);
  if (!result) refuse("the file holds a " + stored.getClassType()->name().stringAnsi() + ", not an OptimizationResult");
  CalibrationInput input;

  const Orvo::ArrayContainer* cameras = result->Cameras();
  if (!cameras || cameras->getChildCount() == 0) refuse("no start cameras in \"Cameras\"");
  for (uint32_t i = 0; i < cameras->getChildCount(); ++i) {
    const auto* c = Orvo::containerCast<Orvo::SingleCalibrationContainer>(cameras->getField(i));
    if (!c) refuse("\"Cameras\" child " + std::to_string(i) + " is not a SingleCalibrationContainer");
    // The "channel" value, not the position in the list, is the camera id that observations refer
    // to, so two children with the same channel would be ambiguous and are refused.
    const int id = c->channel();
    const std::string name = "start camera " + std::to_string(id);
    if (input.cameras.count(id)) refuse("two start cameras with \"channel\" " + std::to_string(id));
    // The stored values are checked before a model is built from them, and the built camera is
    // checked again below; a text that is not empty is the reason for refusal.
    if (const std::string problem = checkStoredCamera(*c); !problem.empty()) refuse(name + ": " + problem);
    SmartPtr<const Orvo::CameraSensor> camera;
    try {
      camera = Orvo::CameraSensor::createFromContainer(SmartPtr<const Orvo::SingleCalibrationContainer>(c));
      // A model that cannot say its parameters cannot be fitted.
      std::vector<int> indexMap;
      if (camera) camera->getParamsVector(indexMap);
    } catch (const std::exception& e) {
      refuse(name + ": " + describeError(e));
    }
    if (!camera)
      refuse(name + ": no camera model for \"majorVersion\" " + std::to_string(c->majorVersion()) +
             " or its calibration child is missing");
    if (const std::string problem = checkCameraValues(*camera); !problem.empty()) refuse(name + ": " + problem);
    input.cameras[id] = camera;
  }

  // A missing positioner or a missing list leaves the loop without a pass, and the test for empty
  // targets afterwards turns that into a refusal.
  const Orvo::BoardsPositionerCont* boards = result->Boards();
  const AttrContainer* list = boards ? boards->getField(0) : nullptr;
  bool allInitialised = true;
  int unusablePose = -1;  // a board whose stored pose is not finite
  for (uint32_t i = 0; list && i < list->getChildCount(); ++i) {
    const auto* board = Orvo::containerCast<Orvo::OptimizedCalibrationBoard>(list->getField(i));
    if (!board) refuse("\"Boards\" child " + std::to_string(i) + " is not an OptimizedCalibrationBoard");
    const int id = board->boardID();
    if (input.targets.count(id)) refuse("two boards with \"boardID\" " + std::to_string(id));
    if (board->getField(0))
      if (const std::string problem = checkTargetContainer(*board->getField(0)); !problem.empty())
        refuse("board " + std::to_string(id) + ": " + problem);
    input.targets[id] = targetFrom(board->getField(0), id);
    // One board stored as not initialised clears the flag for the whole set, and the stored poses
    // of all boards are then ignored.
    allInitialised = allInitialised && board->initialized();
    const Tesk_1_1::Mat4d<double> trafo = board->trafo();
    // Only the first board with a bad pose is remembered, and it is not refused at once: whether
    // it matters is known only after the loop, when every board's initialised flag has been seen.
    // If one board is not initialised, the bad pose is never used.
    if (unusablePose < 0 && !std::all_of(trafo.m.begin(), trafo.m.end(), [](double v) { return std::isfinite(v); }))
      unusablePose = id;
  }
  if (input.targets.empty()) refuse("no boards in \"Boards\"");
  // The stored poses are the start only when every board is stored as initialised.
  if (allInitialised && unusablePose >= 0)
    refuse("board " + std::to_string(unusablePose) + ": its stored \"trafo\" is not finite");
  // Takes a counted reference to the stored boards, so they stay alive with the input. The pointer
  // cannot be null here, since at least one target was read through it. When it is left unset,
  // prepareCalibration does not load stored board poses.
  if (allInitialised) input.boardStates = SmartPtr<const Orvo::BoardsPositionerCont>(boards);
  input.observations = result->getObservations();
  return input;
}

SmartPtr<Orvo::OptimizationResult> storedInput(const CalibrationInput& input) {
  // The counterpart of readCalibrationInput: cameras, boards and observations go into the places
  // that function reads. Stored board poses are not carried over, so reading the result back gives
  // an input without boardStates.
  SmartPtr<Orvo::OptimizationResult> result(new Orvo::OptimizationResult);
  result->init(0, nullptr);
  for (const auto& [id, camera] : input.cameras) {
    // Refused rather than skipped, because dropping the projector would leave observations that
    // name a camera the file does not hold. resultOf differs here and leaves projectors out.
    if (isProjector(*camera)) refuse("camera " + std::to_string(id) + " is a projector, which has no stored form");
    // The temporary pointer from storedCamera lives until the end of this statement, so the raw
    // pointer stays valid for the whole call.
    result->Cameras()->addField(storedCamera(*camera, id).get(), Tesk_1_1::String::NIL,
                                AttrContainer::kDynamicFieldFlags);
  }
  Orvo::BoardsPositionerCont* boards = result->Boards();
  // The first board id in the map becomes the reference; without targets there is no first entry
  // to read, hence the test.
  if (!input.targets.empty()) boards->ReferenceID(input.targets.begin()->first);
  for (const auto& [id, target] : input.targets) {
    SmartPtr<Orvo::OptimizedCalibrationBoard> board(new Orvo::OptimizedCalibrationBoard);
    board->init(0, nullptr);
    board->boardID(id);
    // Marks the board's pose as not yet known, which makes readCalibrationInput ignore the stored
    // poses.
    board->initialized(false);
    const SmartPtr<AttrContainer> data = target->getAsContainer();
    board->setField(0, data.get());
    boards->getField(0)->addField(board.get(), Tesk_1_1::String::NIL, AttrContainer::kDynamicFieldFlags);
  }
  result->setObservations(input.observations);
  return result;
}

// ---- the fit -------------------------------------------------------------------------------

CalibrationProblem prepareCalibration(const CalibrationInput& input) {
  // Works in a fixed order: refuse bad values, sort out the usable observations, build the
  // positioners, find start values, then lay out and count the parameters. Later steps rely on the
  // earlier ones, for example on every used observation naming a known camera, board and marker.
  if (input.cameras.empty()) refuse("no start cameras");
  if (input.targets.empty()) refuse("no boards");
  // Frame and board start poses come from the reference camera's pose estimates.
  if (isProjector(*input.cameras.begin()->second))
    refuse("the reference camera (the smallest id, " + std::to_string(input.cameras.begin()->first) +
           ") is a projector, which cannot estimate poses");
  // A value that is not finite would only fail the fit at its start: say where it is instead.
  for (const auto& [id, camera] : input.cameras) {
    std::vector<int> indexMap;
    const std::vector<double> params = camera->getParamsVector(indexMap);
    for (size_t k = 0; k < params.size(); ++k)
      if (!std::isfinite(params[k]))
        refuse("start camera " + std::to_string(id) + ": parameter " + std::to_string(k) + " is not finite");
  }
  CalibrationProblem outcome;
  std::set<int> frameIds;
  std::vector<SmartPtr<Orvo::Observation>> used;
  std::map<int, std::map<int, cv::Point3d>> markersByBoard;
  for (const auto& [id, target] : input.targets) {
    // Keeps the marker positions by board, so the loop over the observations can look up ids
    // without asking the target for them each time.
    markersByBoard[id] = target->getMarkers();
    for (const auto& [markerId, p] : markersByBoard[id])
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
        refuse("board " + std::to_string(id) + ": marker " + std::to_string(markerId) +
               " has coordinates that are not finite");
  }
  std::map<int, int> perFrame;  // used observations per frame (every frame of the input)
  for (size_t i = 0; i < input.observations.size(); ++i) {
    const SmartPtr<Orvo::Observation>& o = input.observations[i];
    // Null entries count towards the total but towards neither the identified observations nor the
    // blobs without an id.
    ++outcome.totalObservations;
    if (!o) continue;
    if (o->BoardID() >= 0 && o->MarkerID() >= 0)
      ++outcome.identifiedObservations;
    else
      ++outcome.blobsWithoutId;
    // Enters the frame with a count of zero before the observation is judged, so a frame whose
    // observations are all unused still gets its note below instead of vanishing silently.
    perFrame.try_emplace(o->FrameID(), 0);
    if (!Orvo::isUsedObservation(o)) continue;
    const std::string where =
        "observation " + std::to_string(i) + " (" + ids(o->FrameID(), o->CameraID(), o->BoardID(), o->MarkerID()) + ")";
    // Unknown ids are refused only for used observations; a deactivated or unidentified one may
    // name a camera or marker that does not exist.
    if (!input.cameras.count(o->CameraID())) refuse(where + ": no start camera of that id");
    const auto board = markersByBoard.find(o->BoardID());
    if (board == markersByBoard.end()) refuse(where + ": no board of that id");
    if (!board->second.count(o->MarkerID())) refuse(where + ": the board has no marker of that id");
    const CircularMarker marker = o->getAsCircularMarker();
    // The corrected centre is what is tested, so a centre correction that is not finite is caught
    // as well.
    const cv::Point2f centre = marker.correctedCenter();
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y)) refuse(where + ": its centre is not finite");
    if (!std::isfinite(marker.weight)) refuse(where + ": its weight is not finite");
    ++perFrame[o->FrameID()];
    used.push_back(o);
  }
  // A frame pose needs a few points; with fewer the frame would only add free values the data do
  // not determine (and a start pose far from the truth).
  for (const auto& [frame, count] : perFrame) {
    // A frame with exactly kLeastFrameObservations is kept. The count runs over all cameras and
    // boards together, not per camera.
    if (count >= kLeastFrameObservations) {
      frameIds.insert(frame);
    } else {
      outcome.notes.push_back("frame " + std::to_string(frame) + " left out: " +
                              (count == 0 ? std::string("no used observation")
                                          : std::to_string(count) + " used observation" + (count == 1 ? "" : "s") +
                                                ", fewer than the " + std::to_string(kLeastFrameObservations) +
                                                " a frame pose needs"));
    }
  }
  // Removes the observations of the frames just left out. This has to come before the counts and
  // checks below, so that they see only what the fit will use.
  std::erase_if(used, [&](const SmartPtr<Orvo::Observation>& o) { return !frameIds.count(o->FrameID()); });
  outcome.usedObservations = static_cast<int>(used.size());
  // Within a leaf the residuals follow the list: in a canonical order the fit does not depend
  // on how the list was ordered.
  const auto key = [](const SmartPtr<Orvo::Observation>& o) {
    // Frame first, then camera, board and marker. The sort is stable, so observations with the
    // same four ids keep their order from the input.
    return std::tuple(o->FrameID(), o->CameraID(), o->BoardID(), o->MarkerID());
  };
  std::stable_sort(used.begin(), used.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  if (outcome.usedObservations == 0)
    refuse(
        "no used observation (each needs a board and marker id of at least 0, must not be deactivated, and its "
        "frame needs " +
        std::to_string(kLeastFrameObservations) + " of them)");
  // Counted after frames were dropped: a camera seen only in frames that were left out has no
  // entry here and is refused.
  std::map<int, int> perCamera;
  for (const auto& o : used) ++perCamera[o->CameraID()];
  for (const auto& [id, camera] : input.cameras)
    if (!perCamera.count(id))
      refuse("camera " + std::to_string(id) + " has no used observation: nothing determines it");

  const int referenceCamera = input.cameras.begin()->first;
  // Receives the filtered list, so a view in a frame that was left out cannot serve to connect a
  // camera or a board.
  refuseUntiedCamerasAndBoards(used, referenceCamera, input.matching);
  outcome.moments = cameraMoments(used, referenceCamera);

  // Cameras as given, their extrinsics estimated from shared board views.
  std::set<int> cameraIds;
  for (const auto& [id, camera] : input.cameras) cameraIds.insert(id);
  SmartPtr<Orvo::RelativeFixCams> cams(new Orvo::RelativeFixCams(cameraIds, input.cameras.begin()->second, -1));
  cams->setCalibs(input.cameras);
  outcome.cams = cams;
  SmartPtr<Orvo::IndependentFramePositions> frames(new Orvo::IndependentFramePositions(frameIds));
  outcome.frames = frames;
  SmartPtr<Orvo::BoardsPositioner> boards(new Orvo::RelativeFixBoardsWithoutOverlapPositioner(input.targets, {}));
  // The stored poses are loaded before rigStartValues runs, because that call receives this
  // positioner.
  if (input.boardStates) boards->readFromContainer(input.boardStates);
  outcome.boards = boards;
  outcome.problem = new Orvo::CameraCalibrationFit(outcome.cams, outcome.frames, outcome.boards, used, false,
                                                   Orvo::CameraCalibrationFit::ProjectionErrors);
  // Has to run before the depth check, which works out marker depths from the start poses of
  // frames and boards, and before the layout is taken.
  outcome.start = rigStartValues(*outcome.problem, cams, frames, boards, &outcome.placed);
  refuseUnitlessDepthTerms(outcome);
  outcome.layout = layoutOf(*outcome.problem);
  // Fewer residuals than free values: no unique solution, whatever the optimiser reports.
  std::vector<char> affects(outcome.layout.parameters.size(), 0);
  // Marks the parameter blocks that at least one residual block of nonzero size refers to. Blocks
  // that no residual touches are left out of the count, as they say nothing about whether the rest
  // is determined.
  for (const ResidualBlockSpec& r : outcome.layout.residuals)
    if (r.size > 0)
      for (int p : r.parameterBlocks) affects[p] = 1;
  int free = 0;
  for (size_t p = 0; p < affects.size(); ++p) free += affects[p] ? outcome.layout.parameters[p].size : 0;
  // Equality is allowed: 46 residuals for 46 free parameters pass, 45 are refused. With equality
  // there is no redundancy left, and calibrate reports a deviation of zero.
  if (outcome.layout.numResiduals < free)
    refuse("the " + std::to_string(outcome.usedObservations) + " used observations give " +
           std::to_string(outcome.layout.numResiduals) + " residuals for " + std::to_string(free) +
           " free parameters: too few to determine them");
  return outcome;
}

CalibrationOutcome calibrate(const CalibrationInput& input, const FitOptions& options) {
  CalibrationOutcome outcome;
  // Assigns only the problem part of the outcome; the fit and the error figures are filled in
  // afterwards. A refusal from the preparation leaves this function before any fit starts.
  static_cast<CalibrationProblem&>(outcome) = prepareCalibration(input);
  outcome.fit = fitCalibration(*outcome.problem, outcome.layout, outcome.start, options);
  const int redundancy = outcome.layout.numResiduals - outcome.fit.freeParameters;
  // Divides by the residuals left over after the free parameters. With 200 residuals, 46 free
  // parameters and a sum of squares of 1.54, this is sqrt(1.54 / 154) = 0.1. Without redundancy
  // there is nothing to estimate from, so it is set to 0, which does not mean a perfect fit.
  outcome.deviation = redundancy > 0 ? std::sqrt(outcome.fit.sumOfSquares / redundancy) : 0.0;

  // Errors of every used observation at the solution.
  double sum = 0;
  // The first half of each pair gathers the camera's squared errors; the second is the entry to be
  // returned, whose rms is set only after all frames have been visited.
  std::map<int, std::pair<double, CameraResiduals>> perCamera;
  for (const auto& [frameId, byCamera] : outcome.problem->getObservations().measurements)
    for (const auto& [cameraId, byBoard] : byCamera)
      for (const auto& [boardId, leaf] : byBoard) {
        // The errors must come in the order of leaf.markerIDs, since the same index k below names
        // the marker of the largest error.
        const std::vector<cv::Point3d> errors =
            outcome.problem->getErrors(outcome.frames, frameId, outcome.cams, cameraId, boardId, outcome.boards);
        auto& [cameraSum, camera] = perCamera[cameraId];
        camera.cameraId = cameraId;
        for (size_t k = 0; k < errors.size(); ++k) {
          const double e2 = errors[k].dot(errors[k]);
          const double e = std::sqrt(e2);
          sum += e2;
          cameraSum += e2;
          ++camera.observations;
          camera.largest = std::max(camera.largest, e);
          // With >= an error equal to the largest so far replaces it, so among equal errors the
          // last one visited is reported.
          if (e >= outcome.largest.error) outcome.largest = {frameId, cameraId, boardId, leaf.markerIDs[k], e};
        }
      }
  // A mean over observations, not over coordinates: errors of (3, 4) and (0, 0) give a sum of 25
  // and an RMS of sqrt(25 / 2), about 3.54. prepareCalibration refuses an input with no used
  // observation, so the divisor is at least 1.
  outcome.rms = std::sqrt(sum / outcome.usedObservations);
  // Makes a failed cost visible in the RMS too, so a comparison with a finite limit cannot pass by
  // accident.
  if (!std::isfinite(outcome.fit.sumOfSquares)) outcome.rms = std::numeric_limits<double>::infinity();
  for (auto& [id, entry] : perCamera) {
    // The map is walked in order of camera id, so perCamera comes out sorted by id.
    entry.second.rms = std::sqrt(entry.first / std::max(1, entry.second.observations));
    outcome.perCamera.push_back(entry.second);
  }
  return outcome;
}

std::vector<std::string> untrustedReasons(const CalibrationOutcome& outcome, double maxRms) {
  // Collects reasons instead of stopping at the first, so a fit can be reported both for not
  // converging and for its error. An empty list means that neither test objected.
  std::vector<std::string> reasons;
  char line[512];
  if (outcome.fit.termination != "CONVERGENCE") {
    std::snprintf(line, sizeof(line), "the fit ended %s after %d iterations, not in convergence (%s)",
                  outcome.fit.termination.c_str(), outcome.fit.iterations, outcome.fit.message.c_str());
    reasons.push_back(line);
  }
  // Tested before the limit because a NaN compares false with everything and would slip past the
  // RMS test. An RMS equal to maxRms is still accepted.
  if (!std::isfinite(outcome.fit.sumOfSquares) || !std::isfinite(outcome.rms)) {
    reasons.push_back("the final cost is not finite");
  } else if (outcome.rms > maxRms) {
    std::snprintf(line, sizeof(line), "RMS %.6g px exceeds --max-rms %g px", outcome.rms, maxRms);
    reasons.push_back(line);
  }
  return reasons;
}

std::vector<double> blockDeviations(const CalibrationOutcome& outcome, BlockKind kind, int ownerId) {
  // Cuts one block's values out of the vector over all free parameters: offset 12 and size 6 give
  // entries 12 to 17.
  for (const ParameterBlockSpec& b : outcome.layout.parameters)
    if (b.kind == kind && b.ownerId == ownerId && b.size > 0)
      return std::vector<double>(outcome.fit.standardDeviations.data() + b.offset,
                                 outcome.fit.standardDeviations.data() + b.offset + b.size);
  // Reached when there is no such block or it has nothing free. Callers turn the empty list into
  // zero deviations: sixValueMatrix into the identity, cameraDeviations into zeros.
  return {};
}

std::vector<double> cameraDeviations(const CalibrationOutcome& outcome, int cameraId) {
  // Spreads the deviations of the free parameters over the full parameter vector. With index map
  // {0, 0, -1, 3} and free values {0.5, 0.2} the result is {0.5, 0.5, 0, 0.2}: entry 1 copies
  // entry 0, entry 2 is fixed, and entry 3 takes the second free value.
  std::vector<int> indexMap;
  const std::vector<double> params = outcome.cams->getCalibration(cameraId)->getParamsVector(indexMap);
  const std::vector<double> free = blockDeviations(outcome, BlockKind::Camera, cameraId);
  std::vector<double> deviations(params.size(), 0.0);
  size_t next = 0;
  for (size_t i = 0; i < indexMap.size() && i < deviations.size(); ++i) {
    const int entry = indexMap[i];
    // Free entries use up the values in order, so the camera's block must list its free parameters
    // by ascending position. A tied entry refers to an earlier one, which this loop has already
    // filled.
    if (entry == static_cast<int>(i))
      deviations[i] = next < free.size() ? free[next++] : 0.0;
    else if (entry >= 0 && entry < static_cast<int>(i))
      deviations[i] = deviations[entry];
  }
  return deviations;
}

// ---- results -------------------------------------------------------------------------------

SmartPtr<Orvo::OptimizationResult> resultOf(const CalibrationOutcome& outcome, const CalibrationInput& input) {
  // Each set of values is stored beside a second set of the same shape that holds the standard
  // deviations: frames in fields 0 and 1, boards in fields 4 and 5, cameras in Cameras and
  // CamerasStd.
  SmartPtr<Orvo::OptimizationResult> result(new Orvo::OptimizationResult);
  result->init(0, nullptr);
  result->RMS(outcome.rms);
  result->Deviation(outcome.deviation);
  result->NumPts(outcome.usedObservations);

  const SmartPtr<Orvo::CamSystemPositionerCont> frames = outcome.frames->getAsContainer();
  result->setField(0, frames.get());
  SmartPtr<Orvo::CamSystemPositionerCont> frameDeviations(new Orvo::CamSystemPositionerCont);
  frameDeviations->init(0, nullptr);
  // Built by walking FrameIds, so matrix i belongs to frame id i of the same list; the two lists
  // written below must keep that order.
  std::vector<Tesk_1_1::Mat4d<double>> frameMatrices;
  for (int id : frames->FrameIds())
    frameMatrices.push_back(sixValueMatrix(blockDeviations(outcome, BlockKind::Frame, id)));
  frameDeviations->FrameIds(frames->FrameIds());
  frameDeviations->FramePositions(frameMatrices);
  result->setField(1, frameDeviations.get());

  for (const auto& [id, camera] : outcome.cams->getAllCalibs()) {
    // Projectors have no stored form, so they appear in neither camera list, although they took
    // part in the fit.
    if (isProjector(*camera)) continue;
    result->Cameras()->addField(storedCamera(*camera, id).get(), Tesk_1_1::String::NIL,
                                AttrContainer::kDynamicFieldFlags);
    // The deviations are written into a duplicate of the camera, because initFromParamsVector
    // replaces parameter values and the fitted camera is still needed.
    const SmartPtr<Orvo::CameraSensor> deviations = camera->duplicate();
    deviations->initFromParamsVector(cameraDeviations(outcome, id));
    result->CamerasStd()->addField(storedCamera(*deviations, id).get(), Tesk_1_1::String::NIL,
                                   AttrContainer::kDynamicFieldFlags);
  }

  const SmartPtr<Orvo::BoardsPositionerCont> boards = outcome.boards->getAsContainer();
  result->setField(4, boards.get());
  // The loop below overwrites each trafo in place, so it must work on a container other than the
  // one stored in field 4, or the fitted poses would be lost.
  const SmartPtr<Orvo::BoardsPositionerCont> boardDeviations = outcome.boards->getAsContainer();
  const AttrContainer* list = boardDeviations->getField(0);
  for (uint32_t i = 0; list && i < list->getChildCount(); ++i)
    if (auto* board = Orvo::containerCast<Orvo::OptimizedCalibrationBoard>(list->getField(i)))
      board->trafo(sixValueMatrix(blockDeviations(outcome, BlockKind::Board, board->boardID())));
  result->setField(5, boardDeviations.get());

  // Stores the whole list of the input, including observations that were not used in the fit.
  result->setObservations(input.observations);
  return result;
}

void stageCalibrationResults(const CalibrationOutcome& outcome, const CalibrationInput& input,
                             const std::filesystem::path& dir, OutputFiles& files) {
  files.makeFolder(dir);
  // The JSON text is produced here, at staging time, so an object that cannot be converted throws
  // before writeCalibrationResults reaches its commit.
  files.stage(dir / "result.json", Orvo::toJsonText(*resultOf(outcome, input)));
  for (const auto& [id, camera] : outcome.cams->getAllCalibs()) {
    if (isProjector(*camera)) continue;
    files.stage(dir / ("camera_" + std::to_string(id) + ".json"), Orvo::toJsonText(*storedCamera(*camera, id)));
  }
}

std::vector<std::filesystem::path> writeCalibrationResults(const CalibrationOutcome& outcome,
                                                           const CalibrationInput& input,
                                                           const std::filesystem::path& dir) {
  OutputFiles files;
  // Staging comes first for all files, and commit then returns the list of paths handed back to
  // the caller.
  stageCalibrationResults(outcome, input, dir, files);
  return files.commit();
}

void printResidualSummary(const CalibrationOutcome& outcome, std::ostream& out) {
  char line[256];
  std::snprintf(line, sizeof(line), "termination: %s after %d iterations (%s)\n", outcome.fit.termination.c_str(),
                outcome.fit.iterations, outcome.fit.message.c_str());
  out << line;
  // The identified count also includes markers that were deactivated or whose frame was left out,
  // so it can be larger than the used count.
  std::snprintf(line, sizeof(line), "observations used: %d of %d identified markers (%d blobs without an id)\n",
                outcome.usedObservations, outcome.identifiedObservations, outcome.blobsWithoutId);
  out << line;
  // The two numbers differ by design: the RMS divides the squared errors by the observations, the
  // noise estimate divides the fit's sum of squares by the redundancy.
  std::snprintf(line, sizeof(line), "RMS: %.5f px per observation (noise estimate %.5f px per coordinate)\n",
                outcome.rms, outcome.deviation);
  out << line;
  std::snprintf(
      line, sizeof(line), "largest error: %.5f px (%s)\n", outcome.largest.error,
      ids(outcome.largest.frameId, outcome.largest.cameraId, outcome.largest.boardId, outcome.largest.markerId)
          .c_str());
  out << line;
  for (const CameraResiduals& c : outcome.perCamera) {
    std::snprintf(line, sizeof(line), "  camera %d: RMS %.5f px, largest %.5f px, %d observations\n", c.cameraId, c.rms,
                  c.largest, c.observations);
    out << line;
  }
}

}  // namespace mirvane_host
