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

namespace statistic_detail {

// Adds the `count`-th value (count already raised): `mean` holds the sum, `deviation` the sum of
// squares until finish.
template <typename T>
void add(StatisticVal<T>& s, uint64_t count, T value) {
  s.mean += value;
  s.deviation += value * value;
  if (count == 1) {
    s.minimum = value;
    s.maximum = value;
  } else if (value < s.minimum) {
    s.minimum = value;
  } else if (value > s.maximum) {
    s.maximum = value;
  }
}

// Sums to figures; no value gives all four 0. Constant inputs can leave a tiny negative rounding
// residue under the root; the deviation is then 0.
template <typename T>
void finish(StatisticVal<T>& s, uint64_t count) {
  if (count == 0) {
    s.mean = s.minimum = s.maximum = s.deviation = T{};
    return;
  }
  const T n = static_cast<T>(count);
  s.mean = s.mean / n;
  s.deviation = std::sqrt(std::max(s.deviation / n - s.mean * s.mean, T{}));
}

}  // namespace statistic_detail

// While values are added, `mean` holds their sum and `deviation` the sum of their squares.
// finish() with no value gives all four figures 0.
template <typename T>
class StatisticValSet : public StatisticVal<T> {
 public:
  void addValue(T value) { statistic_detail::add<T>(*this, ++count, value); }

  // Turns the sums into the figures; call once, after the last value.
  const StatisticVal<T>& finish() {
    statistic_detail::finish<T>(*this, count);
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
    statistic_detail::add<T>(*this, ++count, value);
    values.push_back(value);
  }

  const StatisticValMedian<T>& finish() {
    statistic_detail::finish<T>(*this, count);
    if (count == 0) {
      this->median = T{};
      return *this;
    }
    std::sort(values.begin(), values.end());
    this->median = values[count / 2];
    return *this;
  }

  uint64_t count = 0;
  std::vector<T> values;
};

}  // namespace Orvo
