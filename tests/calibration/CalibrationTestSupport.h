#pragma once
// Helpers shared by the calibration suites.

#include <functional>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>

#include "OrvoLib/AttrContainer.h"
#include "OrvoLib/Exceptions.h"
#include "OrvoLib/Persistence.h"

namespace calibration_test {

// The message of the InternalErrorException that `f` throws, or a marker text when it throws
// none.
inline std::string internalErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Orvo::InternalErrorException& e) {
    return e.getMessage().stringAnsi();
  }
  return "<no InternalErrorException>";
}

// The qualified name of the function that threw the InternalErrorException of `f`.
inline std::string throwingFunctionOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Orvo::InternalErrorException& e) {
    return e.function();
  }
  return "<no InternalErrorException>";
}

inline double maxAbsDiff(const cv::Matx44d& a, const cv::Matx44d& b) { return cv::norm(a - b, cv::NORM_INF); }

// The container written to JSON text and read back by the framework, as a stored file would be.
inline Tesk_1_1::SmartPtr<Orvo::AttrContainer> throughJson(const Orvo::AttrContainer& container) {
  return Orvo::fromJsonText(Orvo::toJsonText(container));
}

// The message of the std::out_of_range that `f` throws, or a marker text when it throws none.
inline std::string outOfRangeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "<no std::out_of_range>";
}

}  // namespace calibration_test
