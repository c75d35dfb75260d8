#include "TeskMirvane/persistence/MatrixContainer.h"

#include "OrvoLib/Exceptions.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(MatrixContainer, AttrContainer)
MIRVANE_NO_FIELDS(MatrixContainer)

const Mirvane::AttributeTable* MatrixContainer::attributeTable() {
  static const Mirvane::AttributeTable table(1, 16,
                                             {
                                                 {L"data", std::vector<double>{}},
                                                 {L"rows", 0},
                                                 {L"cols", 0},
                                                 {L"name", Tesk_1_1::String::NIL},
                                             });
  return &table;
}

void MatrixContainer::fromCVMat(const cv::Mat& m, const Tesk_1_1::String& name) {
  if (m.channels() != 1 || m.dims > 2) {
    Tesk_1_1::String message(L"Matrix must be single-channel and 2-D, got channels ");
    message << m.channels() << L", dims " << m.dims;
    ORVO_THROW(message);
  }
  // Every attribute must exist before the first write, so a failure leaves the container as it was.
  Attribute& dataAttr = Mirvane::writableAttribute(*this, 1, kTypeDoubleList);
  Attribute& rowsAttr = Mirvane::writableAttribute(*this, 2, kTypeInt);
  Attribute& colsAttr = Mirvane::writableAttribute(*this, 3, kTypeInt);
  Attribute& nameAttr = Mirvane::writableAttribute(*this, 4, kTypeString);

  cv::Mat values;
  if (m.depth() == CV_64F) {
    values = m;
  } else {
    m.convertTo(values, CV_64F);
  }
  std::vector<double> elements;
  elements.reserve(values.total());
  for (int i = 0; i < values.rows; ++i) {
    const double* row = values.ptr<double>(i);
    elements.insert(elements.end(), row, row + values.cols);
  }
  const int rowCount = values.rows;
  const int colCount = values.cols;
  dataAttr.set(&elements, nullptr, 0);
  rowsAttr.set(&rowCount, nullptr, 0);
  colsAttr.set(&colCount, nullptr, 0);
  nameAttr.set(&name, nullptr, 0);
}

cv::Mat MatrixContainer::toCVMat() const {
  const std::vector<double> values = data();
  const int rowCount = rows();
  const int colCount = cols();
  // A stored file may hold any sizes: never trust them beyond the values actually present.
  if (rowCount < 0 || colCount < 0) return cv::Mat();
  if (static_cast<int64_t>(rowCount) * static_cast<int64_t>(colCount) != static_cast<int64_t>(values.size())) {
    return cv::Mat();
  }
  cv::Mat m = cv::Mat::zeros(rowCount, colCount, CV_64F);
  // Without values there is nothing to copy; a stored row count in the billions must not cost a walk.
  if (values.empty()) return m;
  for (int i = 0; i < rowCount; ++i) {
    double* row = m.ptr<double>(i);
    for (int j = 0; j < colCount; ++j) row[j] = values[static_cast<size_t>(i) * colCount + j];
  }
  return m;
}

}  // namespace Orvo
