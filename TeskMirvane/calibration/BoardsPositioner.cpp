/*
 * Keeps targets, poses and initialised flags in three maps keyed by board id and moves the poses
 * into a new frame when the reference board changes. Parameter calls walk the target map in
 * ascending id, so the values handed out, taken back and described as blocks share one layout. A
 * marker lookup takes the board point from its target and carries it through the board's pose.
 * Changing the reference and reading a container both work on copies and replace the members last.
 * A reference has to be set before the positioner can be written to a container.
 */
#include "TeskMirvane/calibration/BoardsPositioner.h"

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/CalibrationTargetPlane.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/CamsModifier.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"

namespace Orvo {

namespace {

// Re-expresses every pose relative to the board newID (P -> N⁻¹·P) when the current reference
// has a pose. False, with `poses` untouched, when the new reference is not initialised; a new
// reference without flag or pose throws std::out_of_range.
bool reexpressPoses(std::map<int, Trafo>& poses, const std::map<int, bool>& initialised, int currentRef, int newID) {
  // Without a posed reference there is no frame to convert from: the poses stay as they are and
  // newID's flag is not consulted, so a first reference can be chosen before any board is
  // initialised.
  if (currentRef < 0 || poses.find(currentRef) == poses.end()) return true;
  if (!initialised.at(newID)) return false;
  // The inverse is computed before the loop because the loop also overwrites newID's own pose.
  // With pure shifts N = (10, 0, 0) and P = (25, 0, 0), P becomes (15, 0, 0) and N becomes the
  // identity.
  const Trafo newRefInverse = poses.at(newID).getInverse();
  for (auto& [id, pose] : poses) pose = newRefInverse.mult(pose);
  return true;
}

Tesk_1_1::String notInitialisedMessage(int newID) {
  Tesk_1_1::String message(L"Trying to set board id to ");
  message << newID << L". But board is not yet initialized. Maybe not detected during data acqusition?";
  return message;
}

Tesk_1_1::String boardNotFoundMessage(int boardID) {
  Tesk_1_1::String message(L"Board not found: ");
  message << boardID;
  return message;
}

}  // namespace

BoardsPositioner::BoardsPositioner(const TargetMap& targets) : targets_(targets) {
  for (const auto& [id, target] : targets_) {
    // Null targets are refused here so that the other methods can call through the pointers
    // without checking.
    if (!target) {
      Tesk_1_1::String message(L"Board without target: ");
      message << id;
      ORVO_THROW(message);
    }
    // Both maps get an entry for every target id; the at() calls in getAsContainer depend on that.
    poses_[id] = Trafo();
    initialised_[id] = false;
  }
}

int BoardsPositioner::getNumParameters() const {
  int n = 0;
  for (const auto& [id, target] : targets_) n += target->getNumParameters();
  return n;
}

void BoardsPositioner::takeFromParameters(std::vector<double>& params) {
  if (params.size() < static_cast<size_t>(getNumParameters())) ORVO_THROW(L"Not enough parameters.");
  // A target removes what it consumes from the front, so the next one finds its values at index 0.
  // With targets of 2 and 4 values and 8 given, the last 2 remain in the vector for the caller.
  for (auto& [id, target] : targets_) target->takeFromParameters(params);
}

std::vector<double> BoardsPositioner::getParameters() const {
  std::vector<double> params;
  for (const auto& [id, target] : targets_) {
    const std::vector<double> own = target->getParameters();
    params.insert(params.end(), own.begin(), own.end());
  }
  return params;
}

void BoardsPositioner::setInitialParameters(const ObservationMap& observations,
                                            const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                            const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames) {
  for (auto& [id, target] : targets_) target->setInitialParameters(observations, cams, frames, id);
}

BoardsPositioner::ParameterBlocks BoardsPositioner::getParameterBlocks() const {
  ParameterBlocks blocks;
  int offset = 0;
  for (const auto& [id, target] : targets_) {
    const int count = target->getNumParameters();
    // The offset counts the values of all targets before this one: counts 4, 0, 2 give offsets 0,
    // 4, 4. It matches the order in which getParameters concatenates.
    blocks.targets.push_back({id, offset, count});
    offset += count;
  }
  return blocks;
}

Tesk_1_1::SmartPtr<const CalibrationTargetBase> BoardsPositioner::getBoard(int boardID) const {
  const auto it = targets_.find(boardID);
  if (it == targets_.end()) {
    ORVO_THROW(boardNotFoundMessage(boardID));
  }
  return it->second;
}

std::set<int> BoardsPositioner::getBoardIDs() const {
  std::set<int> ids;
  for (const auto& [id, target] : targets_) ids.insert(id);
  return ids;
}

const Trafo& BoardsPositioner::getBoardPosition(int boardID) const {
  const auto it = poses_.find(boardID);
  if (it == poses_.end()) ORVO_THROW(L"Board not found in positions.");
  return it->second;
}

cv::Point3d BoardsPositioner::getMarkerPosition(int boardID, int markerID) const {
  // Searches the map directly because getBoard returns a SmartPtr by value, which would touch the
  // reference counter.
  const auto target = targets_.find(boardID);
  if (target == targets_.end()) {
    ORVO_THROW(boardNotFoundMessage(boardID));
  }
  const cv::Point3d m = target->second->getMarkerPosition(markerID);
  // Until a pose is set it is the identity, and the marker comes back in plain board coordinates.
  const cv::Vec3d inReference = getBoardPosition(boardID).getMat4() * cv::Vec3d(m.x, m.y, m.z);
  return cv::Point3d(inReference[0], inReference[1], inReference[2]);
}

int BoardsPositioner::getRefID() const {
  if (refID_ < 0) ORVO_THROW(L"No reference board set");
  return refID_;
}

void BoardsPositioner::setRefID(int boardID) {
  if (boardID < 0) ORVO_THROW(L"Invalid reference board id given.");
  // The copy keeps poses_ whole if the conversion throws midway. Naming the current reference
  // again takes the same path, so that board must be initialised too once it has a pose.
  std::map<int, Trafo> poses = poses_;
  if (!reexpressPoses(poses, initialised_, refID_, boardID)) ORVO_THROW(notInitialisedMessage(boardID));
  poses_ = std::move(poses);
  refID_ = boardID;
}

bool BoardsPositioner::isBoardInitialized(int boardID) const {
  const auto it = initialised_.find(boardID);
  return it != initialised_.end() && it->second;
}

void BoardsPositioner::setBoardPosition(int boardID, const Trafo& pose) {
  // The pose is taken as already relative to the reference board; no other pose is adjusted, not
  // even when boardID is the reference itself.
  poses_[boardID] = pose;
  initialised_[boardID] = true;
}

void BoardsPositioner::setBoardPosition(int boardID, const Tesk_1_1::Mat4d<double>& pose) {
  setBoardPosition(boardID, Trafo(pose));
}

bool BoardsPositioner::replacePose(int boardID, const Trafo& pose) {
  // Uses find rather than operator[], which would add an entry for an unknown id.
  const auto it = poses_.find(boardID);
  if (it == poses_.end()) return false;
  it->second = pose;
  return true;
}

void BoardsPositioner::updateCameraDependentMarkers(const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                                    const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames) const {
  // Holds a counted reference until the loop is done. Another SmartPtr must already own the
  // object, otherwise dropping this one would release the last reference.
  const Tesk_1_1::SmartPtr<const BoardsPositioner> self(this);
  for (const auto& [id, target] : targets_) target->updateCameraDependentMarkers(cams, frames, self, id);
}

Tesk_1_1::SmartPtr<BoardsPositionerCont> BoardsPositioner::getAsContainer() const {
  Tesk_1_1::SmartPtr<BoardsPositionerCont> container(new BoardsPositionerCont(0, nullptr));
  container->init(0, nullptr);
  container->ReferenceID(getRefID());
  AttrContainer* boards = container->getField(0);
  // Walks the targets, not the poses, so a pose set for an id without a target is not stored.
  for (const auto& [id, target] : targets_) {
    Tesk_1_1::SmartPtr<OptimizedCalibrationBoard> board(new OptimizedCalibrationBoard(0, nullptr));
    board->init(0, nullptr);
    board->trafo(poses_.at(id).getMat4dd());
    board->boardID(id);
    board->initialized(initialised_.at(id));
    const Tesk_1_1::SmartPtr<AttrContainer> targetData = target->getAsContainer();
    board->setField(0, targetData.get());
    boards->addField(board.get(), Tesk_1_1::String::NIL, AttrContainer::kDynamicFieldFlags);
  }
  return container;
}

void BoardsPositioner::readFromContainer(Tesk_1_1::SmartPtr<const BoardsPositionerCont> container) {
  const AttrContainer* boards = container ? container->getField(0) : nullptr;
  if (!boards) ORVO_THROW(L"No boards container given.");

  // Read into copies and take them over only when every board was understood.
  TargetMap targets = targets_;
  std::map<int, Trafo> poses = poses_;
  std::map<int, bool> initialised = initialised_;
  for (uint32_t i = 0; i < boards->getChildCount(); ++i) {
    const auto* board = containerCast<OptimizedCalibrationBoard>(boards->getField(i));
    if (!board) continue;
    const int id = board->boardID();
    if (targets.find(id) == targets.end()) continue;
    const AttrContainer* targetData = board->getField(0);
    // The class of the stored data decides the target type, whatever the board held before. A new
    // object is built instead of reading into the existing target, because that one is shared with
    // duplicates and could not be restored if a later board fails.
    Tesk_1_1::SmartPtr<CalibrationTargetBase> target;
    if (const auto* fixCont = containerCast<CalibrationTargetFixMarkersCont>(targetData)) {
      target = new CalibrationTargetFixMarkers(Tesk_1_1::SmartPtr<const CalibrationTargetFixMarkersCont>(fixCont));
    } else if (containerCast<CalibrationTargetPlaneCont>(targetData)) {
      // Starts empty because the plane target's readFromContainer keeps variable markers it
      // already has; this way only the stored ones end up in it.
      Tesk_1_1::SmartPtr<CalibrationTargetPlane> plane(new CalibrationTargetPlane({}, {}));
      if (!plane->readFromContainer(Tesk_1_1::SmartPtr<const AttrContainer>(targetData)))
        ORVO_THROW(L"Error creating calibration board from given container.");
      target = plane;
    } else {
      Tesk_1_1::String message(L"Could not identify target type for id: ");
      message << id;
      ORVO_THROW(message);
    }
    initialised[id] = board->initialized();
    poses[id] = Trafo(board->trafo());
    targets[id] = target;
  }
  const int newRef = container->ReferenceID();
  if (newRef < 0) ORVO_THROW(L"Invalid reference board id given.");
  // Converts the merged copy, restored and kept poses alike, when refID_ has a pose there. If the
  // stored pose of newRef is the identity, the multiplication changes nothing. The flag tested is
  // the one just read, not the old member.
  if (!reexpressPoses(poses, initialised, refID_, newRef)) ORVO_THROW(notInitialisedMessage(newRef));

  // Every check lies above this point, so the four members change together or not at all.
  targets_ = std::move(targets);
  poses_ = std::move(poses);
  initialised_ = std::move(initialised);
  refID_ = newRef;
}

}  // namespace Orvo
