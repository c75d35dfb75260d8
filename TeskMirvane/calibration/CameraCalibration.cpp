#include "TeskMirvane/calibration/CameraCalibration.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/calibration/RigProjection.h"

namespace Orvo {

bool isUsedObservation(const Tesk_1_1::SmartPtr<Observation>& observation) {
  return observation && observation->BoardID() >= 0 && observation->MarkerID() >= 0 && !observation->Deactivated();
}

ObservationMap getObservationMap(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations) {
  ObservationMap map;
  for (const Tesk_1_1::SmartPtr<Observation>& observation : observations) {
    if (!isUsedObservation(observation)) continue;
    BoardMeasurementType& leaf =
        map.measurements[observation->FrameID()][observation->CameraID()][observation->BoardID()];
    leaf.markerIDs.push_back(observation->MarkerID());
    leaf.markers.push_back(observation->getAsCircularMarker());
    leaf.observations.push_back(observation);
  }
  return map;
}

namespace {

// F · p, a projector test and the projection of rig points: one arithmetic for the residual
// operator, the public error functions and the refinement, so all give bitwise the same numbers.
using rig_projection::applyPose;
using rig_projection::isProjector;
using rig_projection::projectInto;

// The observed image position of a marker record: the raw centre, or the centre plus its
// correction summed in single precision (both are stored as floats).
cv::Point2d observedCentreOf(const CircularMarker& marker, bool raw) {
  if (raw) return {marker.ellipse.center.x, marker.ellipse.center.y};
  const cv::Point2f c = marker.correctedCenter();
  return {c.x, c.y};
}

std::vector<cv::Point3d> positionsInRig(const Trafo& framePose, const BoardsPositioner& boards, int boardID,
                                        const std::vector<int>& markerIDs) {
  std::vector<cv::Point3d> positions;
  positions.reserve(markerIDs.size());
  for (const int id : markerIDs) positions.push_back(applyPose(framePose, boards.getMarkerPosition(boardID, id)));
  return positions;
}

// The leaf of (frame, camera, board); std::out_of_range for a missing level.
const BoardMeasurementType& leafOf(const ObservationMap& map, int frameID, int cameraID, int boardID) {
  return map.measurements.at(frameID).at(cameraID).at(boardID);
}

BoardMeasurementType withExtras(const BoardMeasurementType& leaf, const CameraCalibrationFit::ExtraMarkers* extra) {
  BoardMeasurementType copy = leaf;
  if (extra) {
    if (extra->first.size() != extra->second.size()) ORVO_THROW(L"Extra marker ids and records differ in number.");
    copy.markerIDs.insert(copy.markerIDs.end(), extra->first.begin(), extra->first.end());
    copy.markers.insert(copy.markers.end(), extra->second.begin(), extra->second.end());
  }
  return copy;
}

template <class T>
void requireOwner(const T& owner, const wchar_t* message) {
  if (!owner) ORVO_THROW(message);
}

}  // namespace

// ---- construction and counts ---------------------------------------------------------------

CameraCalibrationFit::CameraCalibrationFit(Tesk_1_1::SmartPtr<CamsModifier> cams,
                                           Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                           Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                                           const std::vector<Tesk_1_1::SmartPtr<Observation>>& observationList,
                                           bool useRawEllipseCenterIn, OptimizationMode mode) {
  requireOwner(cams, L"No camera modifier given.");
  requireOwner(frames, L"No frame positioner given.");
  requireOwner(boards, L"No boards positioner given.");
  const int valueCount = countValues(observationList, mode);
  const int inputCount = countParameters(cams, frames, boards);
  m_inputs = numParameters = inputCount;
  m_values = numValues = valueCount;
  camsModifier = std::move(cams);
  boardsPositioner = std::move(boards);
  camSystemPositioner = std::move(frames);
  observations = getObservationMap(observationList);
  evaluationPlan = makeEvaluationPlan(observations);
  useRawEllipseCenter = useRawEllipseCenterIn;
  optimizationMode = mode;
}

CameraCalibrationFit::CameraCalibrationFit(const CameraCalibrationFit& other) = default;

CameraCalibrationFit::CameraCalibrationFit(CameraCalibrationFit&& other) noexcept
    : GeneralFitFunctor<double, -1, -1>(other),
      Tesk_1_1::BaseNode(other),
      numParameters(other.numParameters),
      numValues(other.numValues),
      camsModifier(other.camsModifier),
      boardsPositioner(other.boardsPositioner),
      camSystemPositioner(other.camSystemPositioner),
      observations(std::move(other.observations)),
      useRawEllipseCenter(other.useRawEllipseCenter),
      optimizationMode(other.optimizationMode),
      evaluationPlan(std::move(other.evaluationPlan)) {
  // The source has no observations left, so it has nothing to count either.
  other.observations.measurements.clear();
  other.numParameters = other.numValues = other.m_inputs = other.m_values = 0;
}

CameraCalibrationFit::~CameraCalibrationFit() = default;

int CameraCalibrationFit::countParameters(const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                          const Tesk_1_1::SmartPtr<CamSystemPositioner>& frames,
                                          const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) {
  return cams->getNumParameters() + frames->getNumParameters() + boards->getNumParameters();
}

int CameraCalibrationFit::componentsPerMarker(OptimizationMode mode) {
  if (mode == ProjectionErrors) return 2;
  if (mode == PositionErrors3D) return 3;
  ORVO_THROW(L"Unknown optimization mode.");
}

int CameraCalibrationFit::countValues(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observationList,
                                      OptimizationMode mode) {
  int values = 0;
  for (const Tesk_1_1::SmartPtr<Observation>& observation : observationList) {
    if (!isUsedObservation(observation)) continue;
    if (mode != ProjectionErrors && mode != PositionErrors3D) ORVO_THROW(L"Unknown optimization mode.");
    values += mode == ProjectionErrors ? 2 : 3;
  }
  return values;
}

bool CameraCalibrationFit::isUsedObservation(const Tesk_1_1::SmartPtr<Observation>& observation) {
  return ::Orvo::isUsedObservation(observation);
}

ObservationMap CameraCalibrationFit::getObservationMap(const std::vector<Tesk_1_1::SmartPtr<Observation>>& list) {
  return ::Orvo::getObservationMap(list);
}

// ---- parameter transfer --------------------------------------------------------------------

namespace {

// fromEigen once x is known to hold at least the owners' count of values.
void writeOwners(const Eigen::VectorXd& x, const Tesk_1_1::SmartPtr<CamsModifier>& cams,
                 const Tesk_1_1::SmartPtr<CamSystemPositioner>& frames,
                 const Tesk_1_1::SmartPtr<BoardsPositioner>& boards) {
  // The boards positioner, written last, needs a reference board to take values; reading its
  // values raises the same errors, before the cameras and frames have been written.
  boards->getParameters();
  std::vector<double> params(x.data(), x.data() + x.size());
  cams->takeFromParameters(params);
  frames->takeFromParameters(params);
  boards->takeFromParameters(params);
  boards->updateCameraDependentMarkers(cams, frames);
}

}  // namespace

Eigen::VectorXd CameraCalibrationFit::toEigen(const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                              const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames,
                                              const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards) {
  requireOwner(cams, L"No camera modifier given.");
  requireOwner(frames, L"No frame positioner given.");
  requireOwner(boards, L"No boards positioner given.");
  std::vector<double> all = cams->getParameters();
  const std::vector<double> f = frames->getParameters();
  const std::vector<double> b = boards->getParameters();
  all.insert(all.end(), f.begin(), f.end());
  all.insert(all.end(), b.begin(), b.end());
  return Eigen::Map<const Eigen::VectorXd>(all.data(), static_cast<Eigen::Index>(all.size()));
}

void CameraCalibrationFit::fromEigen(const Eigen::VectorXd& x, Tesk_1_1::SmartPtr<CamsModifier>& cams,
                                     Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                     Tesk_1_1::SmartPtr<BoardsPositioner>& boards) {
  requireOwner(cams, L"No camera modifier given.");
  requireOwner(frames, L"No frame positioner given.");
  requireOwner(boards, L"No boards positioner given.");
  const Eigen::Index needed =
      static_cast<Eigen::Index>(cams->getNumParameters()) + frames->getNumParameters() + boards->getNumParameters();
  if (x.size() < needed) ORVO_THROW(L"Not enough parameters.");
  writeOwners(x, cams, frames, boards);
}

Eigen::VectorXd CameraCalibrationFit::getCurrentParameters() const {
  return toEigen(camsModifier, camSystemPositioner, boardsPositioner);
}

Eigen::VectorXd CameraCalibrationFit::getInitialParameters(bool initCams, bool initFrames, bool initBoards) {
  if (initFrames) camSystemPositioner->preInit();
  if (initBoards) boardsPositioner->setInitialParameters(observations, camsModifier, camSystemPositioner);
  if (initFrames) camSystemPositioner->setInitialParameters(observations, camsModifier, boardsPositioner);
  if (initCams) camsModifier->setInitialParameters(observations, camSystemPositioner, boardsPositioner);
  // Start values may have added frames or moved the reference board: count again.
  m_inputs = numParameters = countParameters(camsModifier, camSystemPositioner, boardsPositioner);
  return getCurrentParameters();
}

CameraCalibrationFit::ParameterLayout CameraCalibrationFit::getParameterLayout() const {
  ParameterLayout layout;
  const int nc = camsModifier->getNumParameters();
  const int nf = camSystemPositioner->getNumParameters();
  const int nb = boardsPositioner->getNumParameters();
  layout.cams = {-1, 0, nc};
  layout.frames = {-1, nc, nf};
  layout.boards = {-1, nc + nf, nb};
  const auto shifted = [](std::vector<ParameterBlock> blocks, int by) {
    for (ParameterBlock& b : blocks) b.offset += by;
    return blocks;
  };
  layout.cameras = shifted(camsModifier->getParameterBlocks(), 0);
  layout.framePoses = shifted(camSystemPositioner->getParameterBlocks(), nc);
  const BoardsPositioner::ParameterBlocks boardBlocks = boardsPositioner->getParameterBlocks();
  layout.targets = shifted(boardBlocks.targets, nc + nf);
  layout.boardPoses = shifted(boardBlocks.poses, nc + nf);
  return layout;
}

std::vector<CameraCalibrationFit::ResidualBlock> CameraCalibrationFit::getResidualBlocks() const {
  std::vector<ResidualBlock> blocks;
  if (observations.measurements.empty()) return blocks;
  const int components = componentsPerMarker(optimizationMode);
  int offset = 0;
  for (const auto& [frameID, cameras] : observations.measurements)
    for (const auto& [cameraID, boards] : cameras)
      for (const auto& [boardID, leaf] : boards) {
        const int count = components * static_cast<int>(leaf.markerIDs.size());
        blocks.push_back({frameID, cameraID, boardID, offset, count});
        offset += count;
      }
  return blocks;
}

// ---- residuals -----------------------------------------------------------------------------

// What an evaluation needs beyond the observation map, worked out once from it. Marker
// positions B · m depend neither on the frame nor on the camera: an evaluation asks the boards
// positioner once per distinct (board, marker) pair, on the calling thread, and the frame tasks
// read them from a list instead of walking the positioner's and the targets' maps for every
// observation. The frames, leaves and rows let the calling thread lay out the tasks without
// walking the map; each task checks that its part of the map still is what the plan describes.
struct CameraCalibrationFit::EvaluationPlan {
  struct Leaf {
    int frameID = -1;
    int cameraID = -1;
    int boardID = -1;
    size_t count = 0;      // markers of the leaf
    size_t firstSlot = 0;  // its first entry in pairOf
  };
  std::vector<int> pairBoard, pairMarker;  // the distinct pairs, in order of first use
  std::vector<int> pairOf;                 // for every marker of every leaf, in residual order
  std::vector<Leaf> leaves;                // in residual order
  std::vector<FrameWork> frames;           // ascending id
};

// One frame task: its leaves [firstLeaf, endLeaf) of the plan and its first marker in residual
// order.
struct CameraCalibrationFit::FrameWork {
  int frameID = -1;
  size_t firstLeaf = 0;
  size_t endLeaf = 0;
  size_t firstMarker = 0;
};

std::shared_ptr<const CameraCalibrationFit::EvaluationPlan> CameraCalibrationFit::makeEvaluationPlan(
    const ObservationMap& map) {
  if (map.measurements.empty()) return nullptr;
  auto plan = std::make_shared<EvaluationPlan>();
  std::map<std::pair<int, int>, int> pairs;  // (board, marker) -> its index
  for (const auto& [frameID, cameras] : map.measurements) {
    plan->frames.push_back({frameID, plan->leaves.size(), 0, plan->pairOf.size()});
    for (const auto& [cameraID, boards] : cameras)
      for (const auto& [boardID, leaf] : boards) {
        plan->leaves.push_back({frameID, cameraID, boardID, leaf.markerIDs.size(), plan->pairOf.size()});
        for (const int id : leaf.markerIDs) {
          const auto [it, added] = pairs.try_emplace({boardID, id}, static_cast<int>(plan->pairBoard.size()));
          if (added) {
            plan->pairBoard.push_back(boardID);
            plan->pairMarker.push_back(id);
          }
          plan->pairOf.push_back(it->second);
        }
      }
    plan->frames.back().endLeaf = plan->leaves.size();
  }
  return plan;
}

cv::Point2d CameraCalibrationFit::observedCentre(const CircularMarker& marker) const {
  return observedCentreOf(marker, useRawEllipseCenter);
}

namespace {

[[noreturn]] void observationMapChanged() {
  ORVO_THROW(L"The observation map changed since the fit was built; build a new fit.");
}

}  // namespace

void CameraCalibrationFit::evaluateFrame(const FrameWork& work, const Trafo& givenPose,
                                         const std::vector<cv::Point3d>& markerPositions, double* out) const {
  // Only plain references below: no counted pointer is copied per marker or per leaf.
  const CamsModifier& cams = *camsModifier;
  const BoardsPositioner& boards = *boardsPositioner;
  const EvaluationPlan& plan = *evaluationPlan;
  const auto entry = observations.measurements.find(work.frameID);
  if (entry == observations.measurements.end()) observationMapChanged();
  const Trafo framePose = givenPose;  // a copy: kept in registers
  const EvaluationPlan::Leaf* planned = plan.leaves.data() + work.firstLeaf;
  const EvaluationPlan::Leaf* const plannedEnd = plan.leaves.data() + work.endLeaf;
  const bool raw = useRawEllipseCenter;
  // The frame's own lists, not per-thread ones: a camera may wait inside its projection for
  // parallel work of its own, and the thread may run another frame's task meanwhile.
  std::vector<cv::Point3d> inRig;
  std::vector<cv::Point2d> image;
  for (const auto& [cameraID, perBoard] : entry->second) {
    const CameraSensor& camera = cams.getCameraRef(cameraID);
    // F · (B · m) of every marker the camera sees in this frame, boards ascending, with B · m as
    // the boards positioner gave it for this evaluation.
    size_t total = 0;
    for (const auto& [boardID, leaf] : perBoard) total += leaf.markerIDs.size();
    inRig.resize(total);
    cv::Point3d* dst = inRig.data();
    for (const auto& [boardID, leaf] : perBoard) {
      const size_t n = leaf.markerIDs.size();
      // The rows of the frame were laid out from the plan: the leaf must be the planned one.
      if (planned == plannedEnd || planned->cameraID != cameraID || planned->boardID != boardID ||
          planned->count != n || leaf.markers.size() != n || leaf.observations.size() != n)
        observationMapChanged();
      const int* pairs = plan.pairOf.data() + planned->firstSlot;
      for (size_t k = 0; k < n; ++k) {
        const int id = leaf.markerIDs[k];
        const bool known = plan.pairMarker[size_t(pairs[k])] == id;
        dst[k] =
            applyPose(framePose, known ? markerPositions[size_t(pairs[k])] : boards.getMarkerPosition(boardID, id));
      }
      dst += n;
      ++planned;
    }
    // One projection for all boards of the camera: a camera projects each point on its own, so
    // this gives the numbers that one projection per board gives.
    size_t next = 0;
    if (optimizationMode == ProjectionErrors) {
      projectInto(camera, work.frameID, inRig, image);
      const cv::Point2d* projected = image.data();
      for (const auto& [boardID, leaf] : perBoard)
        for (const CircularMarker& marker : leaf.markers) {
          const cv::Point2d error = projected[next++] - observedCentreOf(marker, raw);
          const double w = marker.weight;
          *out++ = w * error.x;
          *out++ = w * error.y;
        }
    } else if (optimizationMode == PositionErrors3D) {
      for (const auto& [boardID, leaf] : perBoard)
        for (size_t k = 0; k < leaf.markers.size(); ++k) {
          const Tesk_1_1::Vec3d<double> measured = leaf.observations[k]->CamCoords3d();
          const cv::Point3d model = camera.to(inRig[next++]);
          const double w = leaf.markers[k].weight;
          *out++ = w * (model.x - measured.x);
          *out++ = w * (model.y - measured.y);
          *out++ = w * (model.z - measured.z);
        }
    } else {
      ORVO_THROW(L"Optimization mode not supported.");
    }
  }
  if (planned != plannedEnd) observationMapChanged();
}

int CameraCalibrationFit::operator()(const Eigen::VectorXd& x, Eigen::VectorXd& fvec) const {
  if (x.size() != numParameters) ORVO_THROW(L"Parameter vector length differs from the fit's number of unknowns.");
  if (countParameters(camsModifier, camSystemPositioner, boardsPositioner) != numParameters)
    ORVO_THROW(L"The owners' parameter count changed since the fit was counted; build a new fit.");
  const EvaluationPlan* plan = evaluationPlan.get();
  if ((plan ? plan->frames.size() : 0) != observations.measurements.size()) observationMapChanged();
  // Every frame, camera and board of the observations must have its owner entry: refused here,
  // before x is written, rather than from inside the parallel tasks. The plan's leaves name them
  // in the map's order, without walking the map.
  if (plan) {
    std::vector<int> checkedCameras, checkedBoards;  // few: looked for linearly
    const auto firstSeen = [](std::vector<int>& seen, int id) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) return false;
      seen.push_back(id);
      return true;
    };
    int frameID = 0;
    for (size_t i = 0; i < plan->leaves.size(); ++i) {
      const EvaluationPlan::Leaf& leaf = plan->leaves[i];
      if (i == 0 || leaf.frameID != frameID) camSystemPositioner->getFramePosition(frameID = leaf.frameID);
      if (firstSeen(checkedCameras, leaf.cameraID)) camsModifier->getCameraRef(leaf.cameraID);
      if (firstSeen(checkedBoards, leaf.boardID)) {
        boardsPositioner->getBoard(leaf.boardID);
        boardsPositioner->getBoardPosition(leaf.boardID);
      }
    }
  }
  // Each frame writes its own rows of fvec, laid out from the plan, so the tasks share nothing
  // they write.
  const Eigen::Index components = optimizationMode == PositionErrors3D ? 3 : 2;
  const Eigen::Index rows = plan ? components * static_cast<Eigen::Index>(plan->pairOf.size()) : 0;
  fvec.resize(numValues);
  // Every row is written below; a failure leaves zeros, as if nothing had been evaluated.
  try {
    if (rows > fvec.size()) ORVO_THROW(L"More residuals than the fit counted.");
    // x holds exactly the owners' count, checked above: no second count.
    writeOwners(x, camsModifier, camSystemPositioner, boardsPositioner);
    fvec.tail(fvec.size() - rows).setZero();
    if (plan) {
      std::vector<cv::Point3d> markerPositions;
      markerPositions.reserve(plan->pairBoard.size());
      for (size_t i = 0; i < plan->pairBoard.size(); ++i)
        markerPositions.push_back(boardsPositioner->getMarkerPosition(plan->pairBoard[i], plan->pairMarker[i]));
      // The frame poses as copies, made here right after they were written: the tasks read
      // these, so the positioner's own poses stay with this thread for the next evaluation's
      // writes instead of moving between the threads' caches.
      std::vector<Trafo> framePoses;
      framePoses.reserve(plan->frames.size());
      for (const FrameWork& frame : plan->frames)
        framePoses.push_back(camSystemPositioner->getFramePosition(frame.frameID));
      tbb::task_group_context context;
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, plan->frames.size()),
          [&](const tbb::blocked_range<size_t>& range) {
            for (size_t i = range.begin(); i != range.end(); ++i) {
              const FrameWork& frame = plan->frames[i];
              evaluateFrame(frame, framePoses[i], markerPositions,
                            fvec.data() + components * static_cast<Eigen::Index>(frame.firstMarker));
            }
          },
          context);
    }
  } catch (...) {
    fvec.setZero();
    throw;
  }
  return 0;
}

bool CameraCalibrationFit::operator()(const double* const* parameters, double* residuals) const {
  if (!parameters || (numParameters > 0 && !parameters[0])) ORVO_THROW(L"No parameter block given.");
  if (numValues > 0 && !residuals) ORVO_THROW(L"No residual block given.");
  Eigen::VectorXd x(numParameters);
  for (int i = 0; i < numParameters; ++i) x[i] = parameters[0][i];
  Eigen::VectorXd fvec;
  (*this)(x, fvec);
  for (int i = 0; i < numValues; ++i) residuals[i] = fvec[i];
  return true;
}

// ---- per-leaf functions --------------------------------------------------------------------

std::vector<cv::Point3d> CameraCalibrationFit::getMarkerPositionsInFrameCS(
    Tesk_1_1::SmartPtr<CamSystemPositioner> frames, int frameID, Tesk_1_1::SmartPtr<CamsModifier> cams, int cameraID,
    int boardID, Tesk_1_1::SmartPtr<BoardsPositioner> boards, ExtraMarkers* extra,
    BoardMeasurementType* measurement) const {
  requireOwner(frames, L"No frame positioner given.");
  requireOwner(cams, L"No camera modifier given.");
  requireOwner(boards, L"No boards positioner given.");
  const Trafo& framePose = frames->getFramePosition(frameID);
  cams->getCameraRef(cameraID);
  const BoardMeasurementType leaf = withExtras(leafOf(observations, frameID, cameraID, boardID), extra);
  std::vector<cv::Point3d> positions = positionsInRig(framePose, *boards, boardID, leaf.markerIDs);
  if (measurement) *measurement = leaf;
  return positions;
}

std::vector<cv::Point2d> CameraCalibrationFit::projectBoardPts(Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                                               int frameID, Tesk_1_1::SmartPtr<CamsModifier> cams,
                                                               int cameraID, int boardID,
                                                               Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                                                               ExtraMarkers* extra, BoardMeasurementType* measurement,
                                                               std::vector<cv::Point3d>* cameraPoints) const {
  const auto frame = observations.measurements.find(frameID);
  if (frame == observations.measurements.end()) return {};
  const auto camera = frame->second.find(cameraID);
  if (camera == frame->second.end()) return {};
  const bool extraIDs = extra && !extra->first.empty();
  if (!extraIDs && camera->second.find(boardID) == camera->second.end()) return {};
  const std::vector<cv::Point3d> inRig =
      getMarkerPositionsInFrameCS(frames, frameID, cams, cameraID, boardID, boards, extra, measurement);
  const CameraSensor& model = cams->getCameraRef(cameraID);
  if (cameraPoints) {
    cameraPoints->clear();
    for (const cv::Point3d& p : inRig) cameraPoints->push_back(model.to(p));
  }
  return projectInto(model, frameID, inRig);
}

std::vector<cv::Point2d> CameraCalibrationFit::getProjectionErrors(Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                                                   int frameID, Tesk_1_1::SmartPtr<CamsModifier> cams,
                                                                   int cameraID, int boardID,
                                                                   Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                                                                   ExtraMarkers* extra) const {
  BoardMeasurementType measurement;
  const std::vector<cv::Point2d> projected =
      projectBoardPts(frames, frameID, cams, cameraID, boardID, boards, extra, &measurement, nullptr);
  std::vector<cv::Point2d> errors(projected.size());
  for (size_t k = 0; k < projected.size(); ++k) errors[k] = projected[k] - observedCentre(measurement.markers[k]);
  return errors;
}

std::vector<cv::Point3d> CameraCalibrationFit::get3DPositionError(Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                                                  int frameID, Tesk_1_1::SmartPtr<CamsModifier> cams,
                                                                  int cameraID, int boardID,
                                                                  Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                                                                  ExtraMarkers* extra) const {
  BoardMeasurementType measurement;
  const std::vector<cv::Point3d> inRig =
      getMarkerPositionsInFrameCS(frames, frameID, cams, cameraID, boardID, boards, extra, &measurement);
  const CameraSensor& camera = cams->getCameraRef(cameraID);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<cv::Point3d> errors;
  errors.reserve(inRig.size());
  for (size_t k = 0; k < inRig.size(); ++k) {
    if (k >= measurement.observations.size() || !measurement.observations[k]) {
      errors.emplace_back(nan, nan, nan);  // an extra marker has no measured position
      continue;
    }
    const Tesk_1_1::Vec3d<double> measured = measurement.observations[k]->CamCoords3d();
    const cv::Point3d model = camera.to(inRig[k]);
    errors.emplace_back(model.x - measured.x, model.y - measured.y, model.z - measured.z);
  }
  return errors;
}

std::vector<cv::Point3d> CameraCalibrationFit::getErrors(Tesk_1_1::SmartPtr<CamSystemPositioner> frames, int frameID,
                                                         Tesk_1_1::SmartPtr<CamsModifier> cams, int cameraID,
                                                         int boardID, Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                                                         ExtraMarkers* extra) const {
  if (optimizationMode == PositionErrors3D)
    return get3DPositionError(frames, frameID, cams, cameraID, boardID, boards, extra);
  if (optimizationMode != ProjectionErrors) ORVO_THROW(L"Unknown optimization mode.");
  std::vector<cv::Point3d> errors;
  for (const cv::Point2d& e : getProjectionErrors(frames, frameID, cams, cameraID, boardID, boards, extra))
    errors.emplace_back(e.x, e.y, 0.0);
  return errors;
}

}  // namespace Orvo
