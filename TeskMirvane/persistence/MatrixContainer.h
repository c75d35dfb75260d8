#pragma once
// A dense matrix of doubles: "data" row by row (element (i, j) at i * cols + j), "rows", "cols"
// and a "name".

#include <opencv2/core/mat.hpp>

#include "TeskMirvane/persistence/PersistentContainer.h"

namespace Orvo {

class MatrixContainer : public Mirvane::Container<MatrixContainer, AttrContainer> {
  MIRVANE_DECLARE_CONTAINER(MatrixContainer)

 public:
  MIRVANE_ATTRIBUTE(std::vector<double>, data, 1)
  MIRVANE_ATTRIBUTE(int, rows, 2)
  MIRVANE_ATTRIBUTE(int, cols, 3)
  MIRVANE_ATTRIBUTE(Tesk_1_1::String, name, 4)

  // Stores a single-channel 2-D matrix of any depth, converted to doubles, under `name`.
  // Throws InternalErrorException, storing nothing, for a multi-channel or n-D matrix or an
  // uninitialised container.
  void fromCVMat(const cv::Mat& m, const Tesk_1_1::String& name);
  // The stored matrix as CV_64F; an empty matrix when the sizes are negative or do not match the
  // number of values.
  cv::Mat toCVMat() const;
};

}  // namespace Orvo
