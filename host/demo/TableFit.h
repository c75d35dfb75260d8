#pragma once
// A rig calibration whose frames lie on a table: the frames share one table axis and keep one
// orientation each (LinearTableFramePositions, TurnTableFramePositions), fitted with the host
// optimiser.
//
// Owners as for `mirvane calibrate`: the cameras keep their own intrinsics, their extrinsics
// start from shared board views (the reference camera, the smallest id, stays fixed); boards in
// fixed relative poses (the stored ones when the input holds them). The table estimates its own start values (the
// linear table from the reference camera's board poses) or starts from what it holds (the turn table).

#include <map>
#include <vector>

#include "TeskMirvane/calibration/TableFramePositioner.h"
#include "host/commands/Calibrate.h"
#include "sim/TableRig.h"

namespace mirvane_host {

struct TableOutcome : CalibrationProblem {
  Tesk_1_1::SmartPtr<Orvo::TableFramePositioner> table;  // the same object as `frames`
  std::vector<double> startValues;                       // the table's values at the start
  FitSummary fit;
};

// The table positioner holds the frames' table values. Throws std::runtime_error for an input
// without cameras, boards or used observations; the module's errors pass through.
TableOutcome calibrateOnTable(const CalibrationInput& input,
                              const Tesk_1_1::SmartPtr<Orvo::TableFramePositioner>& table, const FitOptions& options);

// The table's values for an axis of sim/: a, b, the origin, then each frame's rotation vector
// (the axis taken with its direction of positive z, as the estimation orients it).
std::vector<double> trueTableParameters(const mirvane_sim::TableAxis& axis);

}  // namespace mirvane_host
