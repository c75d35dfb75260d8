/*
 * Extends the five-coefficient pinhole camera with a table-based correction of image points, and
 * converts the whole camera to and from two stored forms: a container of major version 1 and a
 * binary record. The two hook overrides hand points to the correction object, which is how
 * inherited operations such as stereo calibration get pinhole points without knowing about the
 * table. Both stored forms share one container layout: a binary record is first turned into such a
 * container, and the container constructor then builds the camera. Sensor resolution and points
 * per row define the mesh that gives the table values their positions, so these three must stay
 * consistent.
 */
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"

#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "TeskMirvane/camera/CameraModelSupport.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(SingleCameraCalibration_01, SingleCameraCalibration)

namespace {

using Basic = SingleCameraCalibration::BasicRepresentationType;
using Tesk_1_1::SmartPtr;

// A matrix absent from the container becomes an empty cv::Mat instead of a null dereference.
cv::Mat storedMatrix(const MatrixContainer* m) { return m ? m->toCVMat() : cv::Mat(); }

// What a version-1 calibration holds, in the order it is written.
struct Version1 {
  int minorVersion = 0;
  Tesk_1_1::SVec2d<unsigned int> resolution{0, 0};
  cv::Mat K, R, t, D;
  int pointsPerRow = 0;
  // One x/y pair per mesh node; the mesh follows from resolution and pointsPerRow, so changing
  // either without the values breaks the match.
  std::vector<Tesk_1_1::SVec2d<double>> values;
};

// Shared by getContainer and takeContainerFromBinary, so a layout change here must be matched in
// the container constructor, which reads it back.
SmartPtr<SingleCalibrationContainer> version1Container(const Version1& v) {
  SmartPtr<SingleCalibrationContainer> outer(new SingleCalibrationContainer(0, nullptr));
  outer->init(0, nullptr);
  outer->majorVersion(1);
  SmartPtr<SingleCalibrationContainer_01> calib(new SingleCalibrationContainer_01(0, nullptr));
  calib->init(0, nullptr);
  calib->minorVersion(v.minorVersion);
  calib->sensorResolution(v.resolution);
  camera_model::storePinholeMatrices(*calib, v.K, v.R, v.t, v.D);
  calib->tableBasedCorrPtsInOneRow(v.pointsPerRow);
  calib->tableBasedCorrValues(v.values);
  // The name must agree with the major version set above: the constructor formats "calib_%02d"
  // with 1 and looks up "calib_01".
  outer->addField(calib.get(), Tesk_1_1::String(L"calib_01"), AttrContainer::kDynamicFieldFlags);
  return outer;
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

SingleCameraCalibration_01::SingleCameraCalibration_01() = default;

SingleCameraCalibration_01::SingleCameraCalibration_01(const BasicRepresentationType& b) : SingleCameraCalibration(b) {}

SingleCameraCalibration_01::SingleCameraCalibration_01(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c) {
  if (!c) ORVO_THROW(L"No calibration container");
  // The child is chosen by major version, so a version 0 container is searched for "calib_00" and
  // is accepted only if that child has the table type.
  const Tesk_1_1::String childName = Tesk_1_1::String::format(L"calib_%02d", c->majorVersion());
  const auto* calib = containerCast<SingleCalibrationContainer_01>(c->getField(childName));
  if (!calib) ORVO_THROW(L"Calibration without a correction-table child");
  sensorResolution_ = calib->sensorResolution();
  minorVersion_ = calib->minorVersion();
  setExtrinsicParameters(storedMatrix(calib->r()), storedMatrix(calib->t()));
  K_ = storedMatrix(calib->cameraMatrix());
  D_ = storedMatrix(calib->distortion());
  // A negative stored count reads as a huge one: a mesh without nodes, so an empty correction.
  const TableBasedDistortionCorrection::Mesh mesh(sensorResolution_.x, sensorResolution_.y,
                                                  static_cast<unsigned int>(calib->tableBasedCorrPtsInOneRow()));
  correction_ = TableBasedDistortionCorrection(mesh, calib->tableBasedCorrValues());
}

// The base constructor deep-copies the matrices and resets the index map to 0..14, so parameter
// fixations of src are not carried over; clone keeps them.
SingleCameraCalibration_01::SingleCameraCalibration_01(Tesk_1_1::SmartPtr<const SingleCameraCalibration_01> src)
    : SingleCameraCalibration(Tesk_1_1::SmartPtr<const SingleCameraCalibration>(src)) {
  correction_ = src->correction_;
  sensorResolution_ = src->sensorResolution_;
  minorVersion_ = src->minorVersion_;
}

// The base takes only its own part of other, so the three members read afterwards are still
// intact. They are copied, which leaves the source with its correction.
SingleCameraCalibration_01::SingleCameraCalibration_01(SingleCameraCalibration_01&& other)
    : SingleCameraCalibration(std::move(other)),
      correction_(other.correction_),
      sensorResolution_(other.sensorResolution_),
      minorVersion_(other.minorVersion_) {}

SingleCameraCalibration_01& SingleCameraCalibration_01::operator=(SingleCameraCalibration_01&& other) {
  if (this == &other) return *this;
  SingleCameraCalibration::operator=(std::move(other));
  correction_ = other.correction_;
  sensorResolution_ = other.sensorResolution_;
  minorVersion_ = other.minorVersion_;
  return *this;
}

SingleCameraCalibration_01::~SingleCameraCalibration_01() = default;

// ---- copies --------------------------------------------------------------------------------

void SingleCameraCalibration_01::copyFrom(const SingleCameraCalibration_01& src) {
  // Plain cv::Mat assignment would share the buffer, and stereoCalibrate writes refined values
  // into K_ and D_ in place, so without clone() refining one camera would change the other.
  R_ = src.R_.clone();
  t_ = src.t_.clone();
  K_ = src.K_.clone();
  D_ = src.D_.clone();
  channelId_ = src.channelId_;
  indexMap_ = src.indexMap_;
  correction_ = src.correction_;
  sensorResolution_ = src.sensorResolution_;
  minorVersion_ = src.minorVersion_;
}

// Built directly rather than through the protected constructor: that one takes a counted
// pointer, which would delete a camera living on the stack, and resets the index map, which a
// camera modifier's copy must keep.
Tesk_1_1::SmartPtr<SingleCameraCalibration> SingleCameraCalibration_01::clone() const {
  Tesk_1_1::SmartPtr<SingleCameraCalibration_01> copy(new SingleCameraCalibration_01());
  copy->copyFrom(*this);
  return copy;
}

// Goes through the virtual clone, so a subclass that overrides clone changes both ways of copying.
Tesk_1_1::SmartPtr<CameraSensor> SingleCameraCalibration_01::duplicate() const { return clone(); }

// ---- hooks ---------------------------------------------------------------------------------

void SingleCameraCalibration_01::undistortToBaseModel(cv::InputArray in, cv::OutputArray out) const {
  correction_.undistortPoints(in, out);
}

void SingleCameraCalibration_01::distortToBaseModel(cv::InputArray in, cv::OutputArray out) const {
  correction_.distortPoints(in, out);
}

// ---- storage -------------------------------------------------------------------------------

Tesk_1_1::SmartPtr<SingleCalibrationContainer> SingleCameraCalibration_01::getContainer() const {
  Version1 v;
  v.minorVersion = minorVersion_;
  v.resolution = sensorResolution_;
  v.K = K_;
  v.R = R_;
  v.t = t_;
  v.D = D_;
  // The constructor casts this count back to unsigned, so a value above the int range, negative
  // here, returns to its original size.
  v.pointsPerRow = static_cast<int>(correction_.getMeshGridParams().z);
  v.values = correction_.getInterpolationValues();
  return version1Container(v);
}

void SingleCameraCalibration_01::toBinary(std::vector<char>& out) const {
  // Raises cv::Exception when the matrices do not have the expected shape and type, before
  // anything is written.
  const Basic b = getBasicRepresentation();
  const TableBasedDistortionCorrection::Mesh mesh = correction_.getMeshGridParams();
  const std::vector<Tesk_1_1::SVec2d<double>> values = correction_.getInterpolationValues();
  // The record keeps this count in 16 bits; 65536 would be stored as 0 and describe a different
  // mesh.
  if (mesh.z > 0xFFFFu) ORVO_THROW(L"Mesh points per row do not fit the binary record");
  // The record is assembled separately and appended at the end, so an exception on the way leaves
  // no partial record in out.
  std::vector<char> record;
  record.reserve(CameraSensorBinaryHeader::kSize + kTableBlockSize + 8 * values.size());
  BinaryRecordWriter writer(record);
  writer.header(CameraSensorBinaryHeader::kTypePinholeTable);
  writer.u16(0);
  for (double v : {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.p1, b.p2, b.k3, b.t0, b.t1, b.t2, b.r0, b.r1, b.r2})
    writer.f64(v);
  writer.u32(sensorResolution_.x);
  writer.u32(sensorResolution_.y);
  writer.u16(static_cast<uint16_t>(mesh.z));
  writer.u32(static_cast<uint32_t>(values.size()));
  writer.u32(0);
  // Offset of the value table, counted from the first byte after the header. The fields up to and
  // including this one take 2 + 120 + 4 + 4 + 2 + 4 + 4 + 4 = 144 bytes, and kTableBlockSize has
  // to equal that sum for the table to be found.
  writer.u32(kTableBlockSize);
  for (const auto& v : values) {
    // Values are narrowed to float, so a binary round trip can lose digits that the container form
    // keeps.
    writer.f32(static_cast<float>(v.x));
    writer.f32(static_cast<float>(v.y));
  }
  out.insert(out.end(), record.begin(), record.end());
}

// Expects it just behind the record header. Too few bytes or a bad table position return null with
// it unmoved; a value count that does not fit the mesh returns null with it already past the
// record.
Tesk_1_1::SmartPtr<const SingleCalibrationContainer> SingleCameraCalibration_01::takeContainerFromBinary(
    std::vector<char>::const_iterator& it, std::vector<char>::const_iterator end) {
  const std::vector<char>::const_iterator block = it;
  BinaryRecordReader reader(block, end);
  if (reader.remaining() < kTableBlockSize) return nullptr;
  // Taken before the fields are read, because the table offset also counts from the start of the
  // block.
  const uint64_t available = reader.remaining();
  uint16_t minor = 0, perRow = 0;
  double p[BasicRepresentationType::kSize];
  uint32_t width = 0, height = 0, count = 0, reserved = 0, offset = 0;
  // The reads must follow the exact order and widths used in toBinary.
  reader.u16(minor);
  for (double& v : p) reader.f64(v);
  reader.u32(width);
  reader.u32(height);
  reader.u16(perRow);
  reader.u32(count);
  reader.u32(reserved);
  reader.u32(offset);
  // The value table must lie behind the block and inside the buffer (64-bit sums: no wrap).
  const uint64_t tableEnd = static_cast<uint64_t>(offset) + 8u * static_cast<uint64_t>(count);
  // With offset 144 and 6 values the table ends at 144 + 48 = 192, so 191 available bytes are
  // refused. A larger offset is accepted and the gap is skipped.
  if (offset < kTableBlockSize || tableEnd > available) return nullptr;
  it = block + static_cast<std::ptrdiff_t>(tableEnd);

  const TableBasedDistortionCorrection::Mesh mesh(width, height, perRow);
  // Each mesh node needs exactly one value; a differing count would pair values with the wrong
  // positions.
  if (count != TableBasedDistortionCorrection::getInterpolationPts(mesh).size()) return nullptr;
  BinaryRecordReader table(block + static_cast<std::ptrdiff_t>(offset), end);
  Version1 v;
  v.values.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    float x = 0, y = 0;
    table.f32(x);
    table.f32(y);
    v.values.emplace_back(x, y);
  }
  v.minorVersion = minor;
  v.resolution = Tesk_1_1::SVec2d<unsigned int>(width, height);
  v.pointsPerRow = perRow;
  // The slices of p follow the parameter vector: 0..3 intrinsics, 4..8 distortion, 9..11
  // translation, 12..14 rotation vector.
  v.K = camera_model::cameraMatrixOf(p[0], p[1], p[2], p[3]);
  v.D = (cv::Mat_<double>(5, 1) << p[4], p[5], p[6], p[7], p[8]);
  v.t = (cv::Mat_<double>(3, 1) << p[9], p[10], p[11]);
  // The record holds a rotation vector, while the container layout takes the 3x3 matrix, so it is
  // expanded here.
  cv::Rodrigues(cv::Vec3d(p[12], p[13], p[14]), v.R);
  return version1Container(v);
}

Tesk_1_1::SmartPtr<const SingleCameraCalibration_01> SingleCameraCalibration_01::fromBinary(
    std::vector<char>::const_iterator& it, std::vector<char>::const_iterator end) {
  const Tesk_1_1::SmartPtr<const SingleCalibrationContainer> stored = takeContainerFromBinary(it, end);
  if (!stored) return nullptr;
  return Tesk_1_1::SmartPtr<const SingleCameraCalibration_01>(new SingleCameraCalibration_01(stored));
}

}  // namespace Orvo
