#pragma once
// A calibration fit as the optimiser sees it: one parameter block per camera, frame, target and
// free board pose, one residual block per (frame, camera, board) leaf depending on the blocks of
// its camera, its frame (or the frame positioner's one block when its values are not per frame;
// a table positioner's axis block beside its frame's), its board's target and its board's pose.

#include "TeskMirvane/calibration/CameraCalibration.h"
#include "host/optimizer/CeresFit.h"

namespace mirvane_host {

// The layout of the fit's owners as they are now: call after the start values.
FitLayout layoutOf(const Orvo::CameraCalibrationFit& fit);

// The fit's residual operator; the owners hold the evaluated vector afterwards.
ResidualFunction residualsOf(const Orvo::CameraCalibrationFit& fit);

// fitWithCeres on the fit from x (its start values), the solution written back into the owners
// through fromEigen.
FitSummary fitCalibration(Orvo::CameraCalibrationFit& fit, const Eigen::VectorXd& start, const FitOptions& options);
// The same with the fit's layout (layoutOf) already at hand.
FitSummary fitCalibration(Orvo::CameraCalibrationFit& fit, const FitLayout& layout, const Eigen::VectorXd& start,
                          const FitOptions& options);

}  // namespace mirvane_host
