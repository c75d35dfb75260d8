/*
 * Adds the correction-table attributes to the pinhole calibration child and provides the setter
 * that fills the four inherited matrices. The setter fetches the children, settles the form of the
 * rotation, checks the inputs and then writes, with each failed check ending in an exception.
 */
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"

#include <opencv2/calib3d.hpp>

#include "OrvoLib/Exceptions.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(SingleCalibrationContainer_01, SingleCalibrationContainer_00)
MIRVANE_NO_FIELDS(SingleCalibrationContainer_01)

const Mirvane::AttributeTable* SingleCalibrationContainer_01::attributeTable() {
  static const Mirvane::AttributeTable table(1, 16,
                                             {
                                                 {L"sensorResolution", Tesk_1_1::SVec2d<unsigned int>{0, 0}},
                                                 {L"minorVersion", 0},
                                                 {L"tableBasedCorrPtsInOneRow", 10},
                                                 {L"tableBasedCorrValues", std::vector<Tesk_1_1::SVec2d<double>>{}},
                                             });
  return &table;
}

namespace {

// Number of elements for up to two dimensions, else the product of all sizes.
size_t elementCount(const cv::Mat& m) {
  // Above two dimensions OpenCV sets rows and cols to -1, whose product would be 1 whatever the
  // real size.
  if (m.dims <= 2) return static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols);
  size_t n = 1;
  for (int i = 0; i < m.dims; ++i) n *= static_cast<size_t>(m.size[i]);
  return n;
}

// A default-constructed matrix passes, having one channel and no dimensions.
void requirePlain(const cv::Mat& m, const wchar_t* what) {
  if (m.channels() != 1 || m.dims > 2) {
    Tesk_1_1::String message(L"Matrix must be single-channel and 2-D: ");
    message << what;
    ORVO_THROW(message);
  }
}

}  // namespace

void SingleCalibrationContainer_01::setMatDistortionRT(cv::Mat cameraMatrix, cv::Mat distortion, cv::Mat r, cv::Mat t) {
  // The parameters hide the accessors of the same names, hence this->.
  MatrixContainer* children[4] = {this->cameraMatrix(), this->distortion(), this->r(), this->t()};
  for (MatrixContainer* child : children) {
    if (!child) ORVO_THROW(L"Container not initialised: matrix child missing");
  }
  cv::Mat rotation;
  // Channels do not count: a 1x1 matrix with three channels gives 1 and ends up stored empty.
  switch (elementCount(r)) {
    case 9:
      rotation = r;
      break;
    case 3:
      cv::Rodrigues(r, rotation);
      break;
    default:
      break;  // neither a matrix nor a vector: stored empty
  }
  // Check every input before the first write, so that a bad one changes nothing.
  requirePlain(cameraMatrix, L"cameraMatrix");
  requirePlain(distortion, L"distortion");
  // Tests the converted rotation, so an r of some other count passes as an empty matrix.
  requirePlain(rotation, L"r");
  requirePlain(t, L"t");
  children[0]->fromCVMat(cameraMatrix, Tesk_1_1::String::NIL);
  children[1]->fromCVMat(distortion, Tesk_1_1::String::NIL);
  children[2]->fromCVMat(rotation, Tesk_1_1::String::NIL);
  children[3]->fromCVMat(t, Tesk_1_1::String::NIL);
}

}  // namespace Orvo
