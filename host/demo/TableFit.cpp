/*
 * Fits a rig whose frames are tied to a table: it checks the input, filters the observations,
 * joins cameras, table and boards in one problem and runs the optimiser on it. The table's values
 * are read after the initial estimate and before the fit, so they describe the start.
 * trueTableParameters gives the truth as a vector.
 */
#include "host/demo/TableFit.h"

#include <set>
#include <stdexcept>

#include "TeskMirvane/calibration/RelativeFixBoardsWithoutOverlapPositioner.h"
#include "TeskMirvane/calibration/RelativeFixCams.h"
#include "host/optimizer/FitAdapter.h"

namespace mirvane_host {

TableOutcome calibrateOnTable(const CalibrationInput& input,
                              const Tesk_1_1::SmartPtr<Orvo::TableFramePositioner>& table, const FitOptions& options) {
  if (!table) throw std::runtime_error("no table positioner");
  if (input.cameras.empty()) throw std::runtime_error("no start cameras");
  if (input.targets.empty()) throw std::runtime_error("no boards");
  TableOutcome outcome;
  std::vector<Tesk_1_1::SmartPtr<Orvo::Observation>> used;
  for (const auto& o : input.observations) {
    ++outcome.totalObservations;
    if (Orvo::isUsedObservation(o)) used.push_back(o);
  }
  outcome.usedObservations = static_cast<int>(used.size());
  if (used.empty()) throw std::runtime_error("no used observation");

  std::set<int> cameraIds;
  for (const auto& [id, camera] : input.cameras) cameraIds.insert(id);
  // The first map entry is the camera with the smallest id; reading it needs the check for an
  // empty camera map above.
  Tesk_1_1::SmartPtr<Orvo::RelativeFixCams> cams(
      new Orvo::RelativeFixCams(cameraIds, input.cameras.begin()->second, -1));
  cams->setCalibs(input.cameras);
  outcome.cams = cams;
  // The caller's positioner is used directly, not a copy, so the problem works on the object the
  // caller still holds.
  outcome.table = table;
  outcome.frames = outcome.table;
  outcome.boards = new Orvo::RelativeFixBoardsWithoutOverlapPositioner(input.targets, {});
  if (input.boardStates) outcome.boards->readFromContainer(input.boardStates);
  outcome.problem = new Orvo::CameraCalibrationFit(outcome.cams, outcome.frames, outcome.boards, used, false,
                                                   Orvo::CameraCalibrationFit::ProjectionErrors);
  outcome.start = outcome.problem->getInitialParameters(true, true, true);
  outcome.startValues = outcome.table->getParameters();
  outcome.layout = layoutOf(*outcome.problem);
  outcome.fit = fitCalibration(*outcome.problem, outcome.layout, outcome.start, options);
  return outcome;
}

std::vector<double> trueTableParameters(const mirvane_sim::TableAxis& axis) {
  // Orienting the axis first makes the z component the positive divisor: a direction proportional
  // to (0.1, -0.2, 2) gives 0.05 and -0.1. An axis perpendicular to z cannot be written this way.
  // Four frames give 5 + 4 * 3 = 17 values.
  const mirvane_sim::TableAxis oriented = axis.withPositiveZ();
  const cv::Vec3d u = oriented.direction;
  std::vector<double> values{u[0] / u[2], u[1] / u[2], oriented.origin[0], oriented.origin[1], oriented.origin[2]};
  for (const auto& [frame, r] : oriented.rotations) values.insert(values.end(), {r[0], r[1], r[2]});
  return values;
}

}  // namespace mirvane_host
