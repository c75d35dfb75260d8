#pragma once
// Running statistics: values are added one at a time, then finish() turns the sums into mean,
// minimum, maximum, standard deviation and (for the median set) the median.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "TeskBase/BaseNode.h"

namespace Orvo {

// Mean, minimum, maximum and standard deviation of a finished set.
template <typename T>
class StatisticVal : public Tesk_1_1::BaseNode {
 public:
  T mean{};
  T minimum{};
  T maximum{};
  T deviation{};
};

// While values are added, `mean` holds their sum and `deviation` the sum of their squares.
// finish() with no value gives all four figures 0.
template <typename T>
class StatisticValSet : public StatisticVal<T> {
 public:
  void addValue(T value) {
    ++count;
    this->mean += value;
    this->deviation += value * value;
    if (count == 1) {
      this->minimum = value;
      this->maximum = value;
    } else if (value < this->minimum) {
      this->minimum = value;
    } else if (value > this->maximum) {
      this->maximum = value;
    }
  }

  // Turns the sums into the figures; call once, after the last value.
  const StatisticVal<T>& finish() {
    if (count == 0) {
      this->mean = this->minimum = this->maximum = this->deviation = T{};
      return *this;
    }
    const T n = static_cast<T>(count);
    this->mean = this->mean / n;
    this->deviation = std::sqrt(std::max(this->deviation / n - this->mean * this->mean, T{}));
    return *this;
  }

  uint64_t count = 0;
};

template <typename T>
class StatisticValMedian : public StatisticVal<T> {
 public:
  T median{};
};

// As StatisticValSet, and keeps every value for the median: the sorted value at index
// count / 2 (for an even count the upper of the two middle values).
template <typename T>
class StatisticValMedianSet : public StatisticValMedian<T> {
 public:
  void addValue(T value) {
    ++count;
    this->mean += value;
    this->deviation += value * value;
    if (count == 1) {
      this->minimum = value;
      this->maximum = value;
    } else if (value < this->minimum) {
      this->minimum = value;
    } else if (value > this->maximum) {
      this->maximum = value;
    }
    values.push_back(value);
  }

  const StatisticValMedian<T>& finish() {
    if (count == 0) {
      this->mean = this->minimum = this->maximum = this->deviation = this->median = T{};
      return *this;
    }
    const T n = static_cast<T>(count);
    this->mean = this->mean / n;
    // Constant inputs can leave a tiny negative rounding residue; the deviation is then 0.
    this->deviation = std::sqrt(std::max(this->deviation / n - this->mean * this->mean, T{}));
    std::sort(values.begin(), values.end());
    this->median = values[count / 2];
    return *this;
  }

  uint64_t count = 0;
  std::vector<T> values;
};

}  // namespace Orvo
