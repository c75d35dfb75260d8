/*
 * Feeds the same values to the plain accumulator and to the median accumulator, finishes both, and
 * compares the results with figures known in closed form. The shared figures are read through the
 * common base type, so one loop covers both results; the median is checked separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "TeskMirvane/detection/StatisticVal.h"

namespace {

struct StatCase {
  std::vector<double> values;
  double mean, minimum, maximum, deviation, median;
};

class StatisticsTable : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatisticsTable, BothSetsFinishToTheClosedFormFigures) {
  const StatCase& c = GetParam();
  Orvo::StatisticValSet<double> set;
  Orvo::StatisticValMedianSet<double> medianSet;
  for (double v : c.values) {
    set.addValue(v);
    medianSet.addValue(v);
  }
  const Orvo::StatisticVal<double>& s = set.finish();
  const Orvo::StatisticValMedian<double>& m = medianSet.finish();
  for (const Orvo::StatisticVal<double>* r :
       {static_cast<const Orvo::StatisticVal<double>*>(&s), static_cast<const Orvo::StatisticVal<double>*>(&m)}) {
    EXPECT_DOUBLE_EQ(r->mean, c.mean);
    EXPECT_DOUBLE_EQ(r->minimum, c.minimum);
    EXPECT_DOUBLE_EQ(r->maximum, c.maximum);
    // Deviation divides by n, not n - 1: for 1, 2, 3 the squared distances sum to 2, giving
    // sqrt(2/3). The absolute tolerance is wide because a square root magnifies rounding: a
    // residue of 1e-16 under the root comes out as 1e-8.
    EXPECT_NEAR(r->deviation, c.deviation, 1e-7);
    EXPECT_FALSE(std::isnan(r->deviation));
  }
  EXPECT_DOUBLE_EQ(m.median, c.median);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatisticsTable,
                         ::testing::Values(StatCase{{1, 2, 3}, 2, 1, 3, std::sqrt(2.0 / 3.0), 2},
                                           StatCase{{}, 0, 0, 0, 0, 0},
                                           StatCase{{4, 1, 3, 2}, 2.5, 1, 4, std::sqrt(1.25), 3},  // upper middle value
                                           StatCase{{7.5}, 7.5, 7.5, 7.5, 0, 7.5},
                                           // constant values leave a negative rounding residue under the root
                                           StatCase{{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 0.1, 0.1, 0.1, 0, 0.1},
                                           StatCase{{3, -1, 10, -4}, 2, -4, 10, std::sqrt(27.5), 3}));

}  // namespace
