#pragma once
// Pinhole camera of SingleCameraCalibration with a mesh-based correction table between the
// measured image and the pinhole model: measured points are corrected by the table before the
// pinhole undistortion, projected pinhole points are distorted by it before they are returned.
// The parameter vector, fixing, pose and stereo tools are the pinhole model's; the table and the
// sensor resolution are not fit parameters. An empty table passes every point unchanged, so the
// model then behaves exactly as SingleCameraCalibration.
//
// Stored as calibration container version 1 ("calib_01", SingleCalibrationContainer_01) and as
// binary record type 1: a 144-byte block (u16 minor version, 15 f64 pinhole values, u32 width,
// u32 height, u16 mesh points per row, u32 value count N, u32 reserved, u32 offset of the value
// table from the block start) and N pairs of f32 correction values in node order.

#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/camera/TableBasedDistortionCorrection.h"

namespace Orvo {

class SingleCameraCalibration_01 : public SingleCameraCalibration {
  MIRVANE_DECLARE_CLASS(SingleCameraCalibration_01)

 public:
  static constexpr uint32_t kTableBlockSize = 144;

  // The pinhole from its 15 values, an empty correction, resolution (0, 0), minor version 0.
  explicit SingleCameraCalibration_01(const BasicRepresentationType& b);
  // Reads a stored calibration of version 1. Throws InternalErrorException for a null container
  // or one without a "calib_%02d" child of class SingleCalibrationContainer_01. A value list
  // that does not match the stored mesh gives an empty correction. Channel id -1.
  explicit SingleCameraCalibration_01(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c);
  SingleCameraCalibration_01(const SingleCameraCalibration_01&) = default;
  // Moves share K and D with the source as copies do, and copy the correction.
  SingleCameraCalibration_01(SingleCameraCalibration_01&& other);
  SingleCameraCalibration_01& operator=(const SingleCameraCalibration_01&) = default;
  SingleCameraCalibration_01& operator=(SingleCameraCalibration_01&& other);
  ~SingleCameraCalibration_01() override;

  static void initStatics() {}
  static void clearStatics() {}

  Tesk_1_1::SVec2d<unsigned int> getSensorResolution() const { return sensorResolution_; }
  TableBasedDistortionCorrection getTableBasedDistortionCorrection() const { return correction_; }

  // An independent copy that keeps the index map and channel id.
  Tesk_1_1::SmartPtr<CameraSensor> duplicate() const override;
  Tesk_1_1::SmartPtr<SingleCameraCalibration> clone() const override;
  Tesk_1_1::SmartPtr<SingleCalibrationContainer> getContainer() const override;
  // Appends the type-1 record (minor version written as 0). Raises InternalErrorException,
  // appending nothing, for a table whose mesh points per row do not fit the record's u16.
  void toBinary(std::vector<char>& out) const override;

  // A model from the type-1 block and value table at it, within [it, end). A block or value table
  // that does not fit, or a table offset below the block size, gives null with it unchanged; a
  // value count that does not match the mesh gives null with it past the record.
  static Tesk_1_1::SmartPtr<const SingleCameraCalibration_01> fromBinary(std::vector<char>::const_iterator& it,
                                                                         std::vector<char>::const_iterator end);

 protected:
  // Deep copies of src's pinhole, channel id, correction, resolution and minor version; the
  // index map is reset to 0..14.
  explicit SingleCameraCalibration_01(Tesk_1_1::SmartPtr<const SingleCameraCalibration_01> src);

  void undistortToBaseModel(cv::InputArray in, cv::OutputArray out) const override;
  void distortToBaseModel(cv::InputArray in, cv::OutputArray out) const override;

 private:
  SingleCameraCalibration_01();
  void copyFrom(const SingleCameraCalibration_01& src);
  static Tesk_1_1::SmartPtr<const SingleCalibrationContainer> takeContainerFromBinary(
      std::vector<char>::const_iterator& it, std::vector<char>::const_iterator end);

  TableBasedDistortionCorrection correction_;
  Tesk_1_1::SVec2d<unsigned int> sensorResolution_{0, 0};
  int minorVersion_ = 0;
};

}  // namespace Orvo
