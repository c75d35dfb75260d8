#pragma once
// The protocol shared by everything that contributes values to the flat parameter vector of a
// calibration: the camera modifier, the frame positioner, the boards positioner and the
// calibration targets. The vector holds the camera modifier's values first, then the frame
// positioner's, then the boards positioner's (which begins with its targets' values).

#include <vector>

namespace Orvo {

// The owners name each other in their start-value estimations.
class CamsModifier;
class CamSystemPositioner;
class BoardsPositioner;
class CalibrationTargetBase;
struct ObservationMap;
struct BoardMeasurementType;

// A run of an owner's values that belongs to one camera, frame or board (`id`): `count` values
// from `offset`, counted from the owner's first value.
struct ParameterBlock {
  int id = -1;
  int offset = 0;
  int count = 0;
  friend bool operator==(const ParameterBlock&, const ParameterBlock&) = default;
};

class ParameterOwner {
 public:
  virtual ~ParameterOwner() = default;

  // How many values this owner contributes.
  virtual int getNumParameters() const = 0;
  // Exactly getNumParameters() values, in the owner's own order.
  virtual std::vector<double> getParameters() const = 0;
  // Consumes getNumParameters() values from the front of `params` and applies them; the values
  // behind them stay in `params`, in order. A vector that is too short throws
  // InternalErrorException ("Not enough parameters.") and nothing is consumed.
  virtual void takeFromParameters(std::vector<double>& params) = 0;

 protected:
  ParameterOwner() = default;
  ParameterOwner(const ParameterOwner&) = default;
  ParameterOwner& operator=(const ParameterOwner&) = default;
};

}  // namespace Orvo
