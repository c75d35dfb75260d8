#pragma once
// The model shared by the table-driven frame positioners: all frames stand on one straight table
// axis in reference-board coordinates, at the table value d_f the host read for frame f, and only
// the rig's orientation r_f per frame is free.
//
// Table pose T: table coordinates to reference-board coordinates; the columns of its rotation
// are the table axes x, y, z (z the direction of travel), its translation the table origin.
// M_f = (R(r_f), (0, 0, d_f)) is the rig's pose in table coordinates, and the frame pose
// (reference board to rig) is F_f = M_f⁻¹ · T⁻¹.
//
// Values: a, b (direction of travel (a, b, 1), normalised), the origin (3), then the three
// components of r_f for every frame in ascending id. Every frame held has a table value.

#include <map>
#include <opencv2/core.hpp>

#include "TeskMirvane/calibration/CamSystemPositioner.h"

namespace Orvo {

class TableFramePositioner : public CamSystemPositioner {
 public:
  ~TableFramePositioner() override = default;

  // 3 per frame + 5.
  int getNumParameters() const override;
  // a, b and the origin of the table pose, then per frame the rotation vector of (F_f · T)⁻¹.
  std::vector<double> getParameters() const override;
  // Rebuilds the table pose and every frame pose from the model. "Not enough parameters." for a
  // short vector, std::out_of_range for a frame without table value; either way nothing changes
  // and nothing is consumed.
  void takeFromParameters(std::vector<double>& params) override;
  void preInit() override {}
  // The axis block (id -1, the five values shared by all frames), then one block of three per
  // frame (id = frame id).
  std::vector<ParameterBlock> getParameterBlocks() const override;

  const std::map<int, double>& getTableValues() const { return tableValues_; }
  const Trafo& getTablePose() const { return tablePose_; }
  int getValuesPerFrame() const { return valuesPerFrame_; }

 protected:
  // One identity frame pose per table value; identity table pose.
  explicit TableFramePositioner(const std::map<int, double>& tableValues);
  TableFramePositioner(const TableFramePositioner&) = default;
  TableFramePositioner(TableFramePositioner&&) = default;
  TableFramePositioner& operator=(const TableFramePositioner&) = default;
  TableFramePositioner& operator=(TableFramePositioner&&) = default;

  // The table pose whose z axis is (a, b, 1) normalised, x = (0, 1, 0) × z normalised,
  // y = z × x, and whose origin is `origin`.
  static Trafo getLinTableToBoardTrafoFromParams(const cv::Vec3d& origin, double a, double b);
  // [R(0,2)/R(2,2), R(1,2)/R(2,2), t.x, t.y, t.z] of a table pose.
  static std::vector<double> getParamsFromLinTableTrafo(const Trafo& pose);
  // F = M⁻¹ · T⁻¹ with M = (R(rotation), (0, 0, d)).
  static Trafo modelFramePose(const Trafo& tablePose, const cv::Vec3d& rotation, double d);
  // The table value of a frame; std::out_of_range "invalid map<K, T> key" for a frame without one.
  double tableValueOf(int frameID) const;

  // The copy a duplicate() gives: a T built from the table values, then given getParameters().
  template <class T>
  Tesk_1_1::SmartPtr<CamSystemPositioner> duplicateAs() const {
    Tesk_1_1::SmartPtr<T> copy(new T(tableValues_));
    std::vector<double> params = getParameters();
    copy->takeFromParameters(params);
    return copy;
  }

  std::map<int, double> tableValues_;
  Trafo tablePose_;
  int valuesPerFrame_ = 3;
};

}  // namespace Orvo
