/*
 * Trades a one-time undistortion of a whole pixel grid for cheap interpolated lookups afterwards.
 * generateLookupUndistort lists the grid's pixels, sends them through calcUndistort and installs
 * the result as lookupTable; undistortPoints then reads that table and iterates for points off the
 * grid. The table depends on cameraMatrix_ and distortion_ alone, so whatever changes either of
 * them has to rebuild it before the next lookup. Copies may share one table, which works because a
 * rebuild installs a new matrix and does not write into the old one.
 */
#include "TeskMirvane/camera/CameraSensorLUT.h"

#include <cmath>

#include "TeskMirvane/camera/CameraAssert.h"

namespace Orvo {

MIRVANE_DEFINE_CLASS(CameraSensorLUT, CameraSensorDepthDependent)

CameraSensorLUT::CameraSensorLUT(cv::InputArray cameraMatrix, cv::InputArray distortion, cv::InputArray rotation,
                                 cv::InputArray translation)
    : CameraSensorDepthDependent(cameraMatrix, distortion, rotation, translation) {
  // Needed here although initFromParamsVector also rebuilds the table: while the base constructor
  // runs, virtual calls do not reach this class's override, and lookupTable does not exist yet.
  generateLookupUndistort();
}

CameraSensorLUT::CameraSensorLUT(Tesk_1_1::SmartPtr<const CameraSensorLUT> source)
    : CameraSensorDepthDependent(Tesk_1_1::SmartPtr<const CameraSensorDepthDependent>(source)) {
  // Computes a fresh table from the parameters taken over by the base, so unlike the copy
  // constructor this one shares no table with source.
  generateLookupUndistort();
}

CameraSensorLUT::CameraSensorLUT(Tesk_1_1::SmartPtr<const SingleCalibrationContainer> container)
    : CameraSensorDepthDependent(container) {
  generateLookupUndistort();
}

CameraSensorLUT::CameraSensorLUT() { generateLookupUndistort(); }

// std::move only casts, and the base constructor sees just the base part, so reading other's table
// members afterwards is valid. The table is shared by reference count, not taken away.
CameraSensorLUT::CameraSensorLUT(CameraSensorLUT&& other) noexcept
    : CameraSensorDepthDependent(std::move(other)),
      lookupTable(other.lookupTable),
      lookupWidth(other.lookupWidth),
      lookupHeight(other.lookupHeight) {}

CameraSensorLUT& CameraSensorLUT::operator=(CameraSensorLUT&& other) noexcept {
  if (this == &other) return *this;
  CameraSensorDepthDependent::operator=(std::move(other));
  lookupTable = other.lookupTable;
  lookupWidth = other.lookupWidth;
  lookupHeight = other.lookupHeight;
  return *this;
}

// Drops this object's reference; the pixels live on while a copy still holds them.
CameraSensorLUT::~CameraSensorLUT() { lookupTable.release(); }

int CameraSensorLUT::initFromParamsVector(const std::vector<double>& params) {
  const int result = CameraSensorDepthDependent::initFromParamsVector(params);
  // The table must follow the new parameters. After a refusal the old parameters remain, and the
  // old table still matches them.
  if (result == 0) generateLookupUndistort();
  return result;
}

Tesk_1_1::SmartPtr<CameraSensor> CameraSensorLUT::duplicate() const {
  Tesk_1_1::SmartPtr<CameraSensorLUT> copy(new CameraSensorLUT(*this));
  copy->copyFrom(*this);
  // The copy constructor left the copy sharing this object's table; the rebuild gives it its own.
  copy->generateLookupUndistort();
  return copy;
}

// ---- table ---------------------------------------------------------------------------------

void CameraSensorLUT::generateLookupUndistort() {
  const int n = lookupWidth * lookupHeight;
  cv::Mat pixels(n, 1, CV_32FC2);
  cv::Vec2f* pixel = pixels.ptr<cv::Vec2f>();
  const int height = lookupHeight;
  tbb::task_group_context context;
  // Each x fills its own run of height entries, from x * height to x * height + height - 1, so the
  // tasks write to disjoint memory and need no lock.
  tbb::parallel_for(
      tbb::blocked_range<int>(0, lookupWidth),
      [&](const tbb::blocked_range<int>& columns) {
        for (int x = columns.begin(); x != columns.end(); ++x)
          for (int y = 0; y < height; ++y)
            pixel[x * height + y] = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
      },
      tbb::auto_partitioner(), context);
  // Point x * height + y of the list is table element (x, y): the result goes straight into the
  // table's storage. The table is replaced only once it is complete.
  cv::Mat table(lookupWidth, lookupHeight, CV_32FC2);
  // A second header on the table's memory, seen as n rows of one point. It already has the size
  // and type calcUndistort asks for, so create() there keeps the buffer; a reallocation would
  // leave the table unfilled.
  cv::Mat flat = table.reshape(2, n);
  calcUndistort(pixels, flat);
  lookupTable = table;
}

void CameraSensorLUT::calcUndistort(cv::InputArray src, cv::OutputArray dst) const {
  if (src.empty()) return;
  const cv::Mat s = src.getMat();
  MIRVANE_CV_ASSERT_TEXT(s.isContinuous() && (s.depth() == CV_32F || s.depth() == CV_64F) &&
                             ((s.rows == 1 && s.channels() == 2) || s.cols * s.channels() == 2),
                         "src.isContinuous() && (src.depth() == CV_32F || src.depth() == CV_64F) && ((src.rows == 1 "
                         "&& src.channels() == 2) || src.cols * src.channels() == 2)");
  if (s.checkVector(2, -1, true) == 0) {
    dst.clear();
    return;
  }
  // A fixed output type is kept, otherwise the input's is used. Allowing a transposed output means
  // an existing 1 x n vector may serve an n x 1 input.
  dst.create(s.size(), dst.fixedType() ? dst.type() : s.type(), -1, true);
  cv::Mat d = dst.getMat();
  MIRVANE_CV_ASSERT_TEXT(s.dims <= 2 && d.dims <= 2 && d.data && (s.rows == 1 || s.cols == 1),
                         "CV_IS_MAT(&_csrc) && CV_IS_MAT(&_cdst)&&(_csrc.rows == 1 || _csrc.cols == 1)");
  MIRVANE_CV_ASSERT_TEXT(d.rows == 1 || d.cols == 1, "_cdst.rows == 1 || _cdst.cols == 1");
  // Compares lengths, not shapes: for a single row or column, rows + cols - 1 is the number of
  // points, e.g. 1 + 5 - 1 = 5 either way round.
  MIRVANE_CV_ASSERT_TEXT(s.cols + s.rows - 1 == d.rows + d.cols - 1,
                         "_csrc.cols + _csrc.rows - 1 == _cdst.rows + _cdst.cols - 1");
  MIRVANE_CV_ASSERT_TEXT(s.type() == CV_32FC2 || s.type() == CV_64FC2,
                         "CV_MAT_TYPE(_csrc.type) == CV_32FC2 || CV_MAT_TYPE(_csrc.type) == CV_64FC2");
  MIRVANE_CV_ASSERT_TEXT(d.type() == CV_32FC2 || d.type() == CV_64FC2,
                         "CV_MAT_TYPE(_cdst.type) == CV_32FC2 || CV_MAT_TYPE(_cdst.type) == CV_64FC2");
  MIRVANE_CV_ASSERT_TEXT(cameraMatrix_.dims == 2 && cameraMatrix_.data, "CV_IS_MAT(&_ccameraMatrix)");
  MIRVANE_CV_ASSERT_TEXT(cameraMatrixFits(cameraMatrix_), "_ccameraMatrix.rows == 3 && _ccameraMatrix.cols == 3");
  if (!distortion_.empty())
    MIRVANE_CV_ASSERT_TEXT(distortionFits(distortion_),
                           "CV_IS_MAT(_distCoeffs) && (_distCoeffs->rows == 1 || _distCoeffs->cols == 1) && "
                           "(_distCoeffs->rows * _distCoeffs->cols == 4 || _distCoeffs->rows * _distCoeffs->cols == 5 "
                           "|| _distCoeffs->rows * _distCoeffs->cols == 8)");
  const Lens lens = lensOf(cameraMatrix_, distortion_);
  const int iterations = distortion_.empty() ? 1 : 5;
  undistortAtLens(s, d, s.rows + s.cols - 1, lens, iterations, true);
}

// ---- lookup --------------------------------------------------------------------------------

void CameraSensorLUT::undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                                      cv::InputArray /*objectPoints*/) const {
  if (imagePoints.total() == 0) return;
  const cv::Mat src = imagePoints.getMat();
  MIRVANE_CV_ASSERT_TEXT(src.isContinuous() && (src.depth() == CV_32F || src.depth() == CV_64F) &&
                             ((src.rows == 1 && src.channels() == 2) || src.cols * src.channels() == 2),
                         "src.isContinuous() && (src.depth() == CV_32F || src.depth() == CV_64F) && ((src.rows == 1 "
                         "&& src.channels() == 2) || src.cols * src.channels() == 2)");
  const int n = src.checkVector(2, -1, true);
  if (n == 0) {
    normalizedPoints.clear();
    return;
  }
  // Checked before the output is created, so that refused input leaves it alone.
  const int dstType = normalizedPoints.fixedType() ? normalizedPoints.type() : src.type();
  MIRVANE_CV_ASSERT_TEXT(
      pointArraysFit(src, dstType, src.size()),
      "CV_IS_MAT(&_csrc) && CV_IS_MAT(&_cdst) && (_csrc.rows == 1 || _csrc.cols == 1) && (_cdst.rows == 1 || "
      "_cdst.cols == 1) && _csrc.cols + _csrc.rows - 1 == _cdst.rows + _cdst.cols - 1 && (CV_MAT_TYPE(_csrc.type) == "
      "CV_32FC2 || CV_MAT_TYPE(_csrc.type) == CV_64FC2) && (CV_MAT_TYPE(_cdst.type) == CV_32FC2 || "
      "CV_MAT_TYPE(_cdst.type) == CV_64FC2)");
  // The lookup below indexes rows by raw pointer without bounds checks, so the table must have
  // exactly the size the range test assumes.
  MIRVANE_CV_ASSERT(lookupTable.rows == lookupWidth && lookupTable.cols == lookupHeight &&
                    lookupTable.type() == CV_32FC2 && hasLens());
  normalizedPoints.create(src.size(), dstType, -1, true);
  cv::Mat dst = normalizedPoints.getMat();

  const Lens lens = lensOf(cameraMatrix_, distortion_);
  // Same step count as in calcUndistort, so points off the table are treated like those in it.
  const int iterations = distortion_.empty() ? 1 : 5;
  const cv::Mat& table = lookupTable;
  const int lastX = lookupWidth - 1, lastY = lookupHeight - 1;
  const float width = static_cast<float>(lookupWidth), height = static_cast<float>(lookupHeight);
  forEachPoint(src, dst, n, true, [&](int, double u, double v) {
    // The range is tested on the rounded values: a double just below the edge rounds onto it.
    const float x = static_cast<float>(u), y = static_cast<float>(v);
    // Written as a negated conjunction so that NaN, for which every comparison is false, also goes
    // to the iteration. A u of 1279.99999999 becomes 1280.0f and goes there too; as an index it
    // would address row 1280, one past the last.
    if (!(x >= 0.0f && x < width && y >= 0.0f && y < height)) return undistortOne(u, v, lens, iterations);
    const int i = static_cast<int>(x), j = static_cast<int>(y);  // floor for x, y >= 0
    const float ax = x - static_cast<float>(i), bx = static_cast<float>(i + 1) - x;
    const float ay = y - static_cast<float>(j), by = static_cast<float>(j + 1) - y;
    // In single precision, component by component.
    const cv::Vec2f* row = table.ptr<cv::Vec2f>(i);
    const cv::Vec2f* next = i < lastX ? table.ptr<cv::Vec2f>(i + 1) : row;
    float r[2];
    for (int k = 0; k < 2; ++k) {
      // Example: x = 10.25, y = 20.5 gives i = 10, j = 20, ax = 0.25, bx = 0.75, ay = by = 0.5, so
      // the rows for x = 10 and 11 weigh 0.75 and 0.25 and the two y neighbours half each. On the
      // last row or column there is no further neighbour, so that direction is not interpolated: x
      // = 1279.5 uses the value at 1279.
      if (i < lastX && j < lastY)
        r[k] = by * (bx * row[j][k] + ax * next[j][k]) + ay * (bx * row[j + 1][k] + ax * next[j + 1][k]);
      else if (i < lastX)
        r[k] = bx * row[j][k] + ax * next[j][k];
      else if (j < lastY)
        r[k] = by * row[j][k] + ay * row[j + 1][k];
      else
        r[k] = row[j][k];
    }
    return cv::Vec2d(r[0], r[1]);
  });
}

}  // namespace Orvo
