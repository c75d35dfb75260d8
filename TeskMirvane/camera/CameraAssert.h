#pragma once
// Input-shape checks of the camera models: raise OpenCV's assertion error (cv::Exception with
// code cv::Error::StsAssert) carrying the failed condition and the qualified function name.
// CV_Assert records an unqualified name on g++, hence our own macro.

#include <opencv2/core.hpp>

#include "OrvoLib/Exceptions.h"

#define MIRVANE_CV_ASSERT(condition)                                                                              \
  do {                                                                                                            \
    if (!(condition)) {                                                                                           \
      ::cv::error(::cv::Error::StsAssert, #condition, ::Orvo::qualifiedFunctionName(__PRETTY_FUNCTION__).c_str(), \
                  __FILE__, __LINE__);                                                                            \
    }                                                                                                             \
  } while (false)

// As MIRVANE_CV_ASSERT, but records `text` verbatim as the failed condition (for checks whose
// reported wording must not follow the source formatting of the expression).
#define MIRVANE_CV_ASSERT_TEXT(condition, text)                                                               \
  do {                                                                                                        \
    if (!(condition)) {                                                                                       \
      ::cv::error(::cv::Error::StsAssert, (text), ::Orvo::qualifiedFunctionName(__PRETTY_FUNCTION__).c_str(), \
                  __FILE__, __LINE__);                                                                        \
    }                                                                                                         \
  } while (false)
