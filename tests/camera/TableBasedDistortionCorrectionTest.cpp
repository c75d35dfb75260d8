// The mesh correction table: mesh geometry, interpolation against closed-form fields, point
// arrays, the least-squares fit against OpenCV's SVD solve, sums and the text export.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>

#include "CorrectionTableSupport.h"
#include "OrvoLib/Exceptions.h"

namespace {

using namespace camera_test;
using Table = TableBasedDistortionCorrection;
using Pairs = std::vector<std::pair<cv::Point2f, cv::Point2f>>;

std::vector<Value> constantValues(const Mesh& mesh, Value v) {
  return std::vector<Value>(Table::getInterpolationPts(mesh).size(), v);
}

cv::Point2d affineField(const cv::Point2d& p) {
  return {0.3 + 0.002 * p.x - 0.001 * p.y, -0.7 + 0.0015 * p.x + 0.0025 * p.y};
}

std::vector<cv::Point2f> termsAt(const Table& table, const std::vector<cv::Point2f>& pts) {
  std::vector<cv::Point2f> terms;
  table.getUndistortionTerm(pts, terms);
  return terms;
}

TEST(TableBasedDistortionCorrection, MeshGeometry) {
  struct Case {
    Mesh mesh;
    size_t columns, rows;
    int first, lastX, lastY;
  };
  const Case cases[] = {
      {{1280, 1024, 10}, 12, 10, -64, 1344, 1088},
      {{1000, 800, 7}, 9, 8, -71, 1065, 923},
      {{640, 480, 4}, 6, 5, -80, 720, 560},
      // The node bound: 1024 x 1024 nodes is the most a mesh may have.
      {{1023, 1023, 1023}, 1024, 1024, 0, 1023, 1023},
  };
  for (const Case& c : cases) {
    const auto nodes = Table::getInterpolationPts(c.mesh);
    ASSERT_EQ(nodes.size(), c.columns * c.rows) << c.mesh.x;
    EXPECT_EQ(nodes.front(), Tesk_1_1::SVec2d<int>(c.first, c.first));
    EXPECT_EQ(nodes.back(), Tesk_1_1::SVec2d<int>(c.lastX, c.lastY));
    // Column by column, each column in ascending y.
    EXPECT_EQ(nodes[1].x, c.first);
    EXPECT_GT(nodes[1].y, c.first);
    EXPECT_GT(nodes[c.rows].x, c.first);
    EXPECT_EQ(nodes[c.rows].y, c.first);
  }
  // No nodes: zero components, a zero step, and stored meshes whose geometry passes the int range
  // or the node bound (which would otherwise overflow or ask for billions of nodes).
  const Mesh none[] = {{5, 5, 10},
                       {0, 480, 4},
                       {640, 0, 4},
                       {640, 480, 0},
                       {4294967295u, 4294967295u, 1},
                       {2147483647u, 100, 2},
                       {100, 2147483000u, 1},
                       {100000, 100000, 100000},
                       {1024, 1023, 1024}};
  for (const Mesh& m : none) EXPECT_TRUE(Table::getInterpolationPts(m).empty()) << m.x << " " << m.y << " " << m.z;
  // A hostile stored mesh also builds an empty correction, without a node list to allocate.
  const Table hostile(Mesh(4294967295u, 4294967295u, 1), {});
  EXPECT_TRUE(hostile.getInterpolationValues().empty());
  EXPECT_TRUE(hostile.getUndistortionCorrection().empty());
}

TEST(TableBasedDistortionCorrection, ValuesMustMatchTheNodes) {
  const Table full(kMesh, constantValues(kMesh, Value(1, 2)));
  ASSERT_EQ(full.getUndistortionCorrection().size(), 12u);
  EXPECT_EQ(full.getUndistortionCorrection()[11].size(), 10u);
  EXPECT_EQ(full.getDistortionCorrection()[3][4], cv::Point2f(-1, -2));

  std::vector<Value> short119 = constantValues(kMesh, Value(1, 2));
  short119.pop_back();
  const Table empty(kMesh, short119);
  EXPECT_TRUE(empty.getUndistortionCorrection().empty());
  EXPECT_TRUE(empty.getDistortionCorrection().empty());
  EXPECT_EQ(empty.getInterpolationValues(), constantValues(kMesh, Value(0, 0)));
  EXPECT_EQ(empty.getMeshGridParams(), kMesh);

  const Table noNodes(Mesh(5, 5, 10), {Value(1, 1)});
  EXPECT_TRUE(noNodes.getInterpolationValues().empty());
  const Table blank;
  EXPECT_EQ(blank.getMeshGridParams(), Mesh(0, 0, 0));
  EXPECT_EQ(termsAt(blank, {{10, 10}}), (std::vector<cv::Point2f>{{0, 0}}));
}

TEST(TableBasedDistortionCorrection, InterpolationOfKnownFields) {
  // A node gets its value; (0, 0) the mean of nodes (0, 0) and (1, 1) (the diagonal of the cell).
  const std::vector<Value> values = nodeValues(kMesh, radialField);
  const Table table(kMesh, values);
  const auto nodes = Table::getInterpolationPts(kMesh);
  std::vector<cv::Point2f> at{{64, 64}, {1216, 960}, {0, 0}};
  const std::vector<cv::Point2f> terms = termsAt(table, at);
  auto valueOf = [&](int col, int row) { return cv::Point2f(values[col * 10 + row].x, values[col * 10 + row].y); };
  EXPECT_EQ(nodes[1 * 10 + 1], Tesk_1_1::SVec2d<int>(64, 64));
  EXPECT_EQ(terms[0], valueOf(1, 1));
  EXPECT_EQ(terms[1], valueOf(10, 8));
  EXPECT_NEAR(terms[2].x, 0.5 * (valueOf(0, 0).x + valueOf(1, 1).x), 1e-6);
  EXPECT_NEAR(terms[2].y, 0.5 * (valueOf(0, 0).y + valueOf(1, 1).y), 1e-6);

  // An affine field on the nodes is reproduced anywhere on the sensor, to float rounding.
  const Table affine(kMesh, nodeValues(kMesh, affineField));
  const std::vector<cv::Point2f> pts = sensorPoints(5000, 3);
  const std::vector<cv::Point2f> affineTerms = termsAt(affine, pts);
  double worst = 0;
  for (size_t i = 0; i < pts.size(); ++i)
    worst = std::max(worst, cv::norm(cv::Point2d(affineTerms[i]) - affineField(cv::Point2d(pts[i]))));
  std::printf("affine field reproduced to %.3g px\n", worst);
  EXPECT_LT(worst, 1e-6);

  // A constant field: every sensor point gets it, and undistortion moves every point by -v.
  const Table constant(kMesh, constantValues(kMesh, Value(0.25, -1.5)));
  std::vector<cv::Point2f> moved;
  constant.undistortPoints(pts, moved);
  for (size_t i = 0; i < pts.size(); ++i) ASSERT_EQ(moved[i], pts[i] - cv::Point2f(0.25f, -1.5f)) << i;
}

TEST(TableBasedDistortionCorrection, PointsOffTheSensorKeepTheirPosition) {
  const Table constant(kMesh, constantValues(kMesh, Value(1, 1)));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    cv::Point2f p;
    bool inside;
  };
  const Case cases[] = {{{1279, 1023}, true},   {{0, 0}, true},        {{1279.5f, 10}, false},
                        {{10, 1023.5f}, false}, {{-0.01f, 10}, false}, {{10, -0.01f}, false},
                        {{nan, 10}, false},     {{10, nan}, false},    {{1e30f, 1e30f}, false}};
  for (const Case& c : cases) {
    const cv::Point2f term = termsAt(constant, {c.p})[0];
    EXPECT_EQ(term, c.inside ? cv::Point2f(1, 1) : cv::Point2f(0, 0)) << c.p;
  }
}

// distortPoints is one step: after undistortPoints it misses p by the change of the term.
TEST(TableBasedDistortionCorrection, DistortAfterUndistortIsOneStep) {
  const Table table(kMesh, nodeValues(kMesh, radialField));
  const std::vector<cv::Point2f> p{{20, 30}, {1200, 1000}, {640, 512}};
  std::vector<cv::Point2f> u, back, termP, termU;
  table.undistortPoints(p, u);
  table.distortPoints(u, back);
  table.getUndistortionTerm(p, termP);
  table.getUndistortionTerm(u, termU);
  for (size_t i = 0; i < p.size(); ++i) {
    const cv::Point2f expected = p[i] - termP[i] + termU[i];
    EXPECT_NEAR(back[i].x, expected.x, 1e-4) << i;
    EXPECT_NEAR(back[i].y, expected.y, 1e-4) << i;
  }
  EXPECT_GT(cv::norm(back[0] - p[0]), 1e-3) << "the corner field changes between the two positions";
  std::vector<cv::Point2f> d;
  table.getDistortionTerm(p, d);
  EXPECT_EQ(d[1], -termP[1]);
}

// Lists of either precision, 2-channel matrices, untyped outputs and one array as in and out.
TEST(TableBasedDistortionCorrection, PointArrays) {
  const Table table(kMesh, nodeValues(kMesh, radialField));
  const std::vector<cv::Point2f> pf{{100.5f, 200.25f}, {1000, 900}, {640, 10}};
  std::vector<cv::Point2d> pd(pf.begin(), pf.end());
  std::vector<cv::Point2f> expected;
  table.undistortPoints(pf, expected);

  std::vector<cv::Point2d> outD;
  table.undistortPoints(pd, outD);
  cv::Mat untyped;
  table.undistortPoints(pd, untyped);
  ASSERT_EQ(untyped.type(), CV_64FC2);
  ASSERT_EQ(untyped.total(), pf.size());
  std::vector<cv::Point2d> inPlace = pd;
  table.undistortPoints(inPlace, inPlace);
  cv::Mat row = cv::Mat(pd).reshape(2, 1).clone();
  table.undistortPoints(row, row);
  ASSERT_EQ(row.rows, 1);
  for (size_t i = 0; i < pf.size(); ++i) {
    // The term is single precision; the difference keeps the input's.
    EXPECT_NEAR(outD[i].x, expected[i].x, 1e-4);
    EXPECT_NEAR(outD[i].y, expected[i].y, 1e-4);
    EXPECT_EQ(untyped.at<cv::Point2d>(static_cast<int>(i)), outD[i]);
    EXPECT_EQ(inPlace[i], outD[i]) << "one array as in and out";
    EXPECT_EQ(row.at<cv::Point2d>(0, static_cast<int>(i)), outD[i]);
  }

  // Terms: an untyped matrix gets the input's type, a preallocated matrix and a list keep theirs.
  const std::vector<cv::Point2f> termsF = termsAt(table, pf);
  cv::Mat untypedTerms, floatTerms(3, 1, CV_32FC2);
  std::vector<cv::Point2d> termsD;
  table.getUndistortionTerm(pd, untypedTerms);
  table.getUndistortionTerm(pd, floatTerms);
  table.getUndistortionTerm(pf, termsD);
  EXPECT_EQ(untypedTerms.type(), CV_64FC2);
  EXPECT_EQ(floatTerms.type(), CV_32FC2);
  ASSERT_EQ(termsD.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(floatTerms.at<cv::Point2f>(i), termsF[i]);
    EXPECT_EQ(cv::Point2f(termsD[i]), termsF[i]);
    EXPECT_EQ(outD[i], pd[i] - cv::Point2d(termsF[i]));
  }

  // Refused arrays raise before the output is written.
  std::vector<cv::Point2f> wrongType{{7, 7}};
  EXPECT_THROW(table.undistortPoints(pd, wrongType), cv::Exception);
  EXPECT_THROW(table.distortPoints(pd, wrongType), cv::Exception);
  EXPECT_EQ(wrongType, (std::vector<cv::Point2f>{{7, 7}}));
  std::vector<cv::Point2i> integerTerms{{7, 7}};
  EXPECT_THROW(table.getUndistortionTerm(pf, integerTerms), cv::Exception);
  EXPECT_EQ(integerTerms, (std::vector<cv::Point2i>{{7, 7}}));
  const std::vector<cv::Point2i> integerPoints{{100, 200}};
  std::vector<cv::Point2i> integerOut;
  EXPECT_THROW(table.undistortPoints(integerPoints, integerOut), cv::Exception);
  const std::vector<cv::Point3f> threeD{{1, 2, 3}};
  EXPECT_THROW(table.undistortPoints(threeD, outD), cv::Exception);

  // An empty input gives an empty output.
  std::vector<cv::Point2f> none{{1, 1}};
  table.undistortPoints(std::vector<cv::Point2f>{}, none);
  EXPECT_TRUE(none.empty());
}

TEST(TableBasedDistortionCorrection, IndicesOfACell) {
  size_t i = 0, j = 0;
  double fx = 0, fy = 0;
  Table::getInterpolationIndices({0, 0}, 128, i, j, fx, fy);
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(j, 0u);
  EXPECT_EQ(fx, 0.5);
  EXPECT_EQ(fy, 0.5);
  Table::getInterpolationIndices({1279, 100}, 128, i, j, fx, fy);
  EXPECT_EQ(i, 10u);
  EXPECT_EQ(j, 1u);
  EXPECT_DOUBLE_EQ(fx, 63.0 / 128);
  EXPECT_DOUBLE_EQ(fy, 36.0 / 128);
  Table::getInterpolationIndices({std::numeric_limits<float>::quiet_NaN(), 64}, 128, i, j, fx, fy);
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(fx, 0.0);
  EXPECT_EQ(j, 1u);
  EXPECT_THROW(Table::getInterpolationIndices({10, 10}, 0, i, j, fx, fy), cv::Exception);
  EXPECT_THROW(Table::getInterpolationIndices({10, 10}, -5, i, j, fx, fy), cv::Exception);
}

// Tables rebuilt for another mesh are read with the stored mesh's step and bounds: lookups that
// fall outside the smaller table give (0, 0) instead of reading past it.
TEST(TableBasedDistortionCorrection, TablesRebuiltForAnotherMeshAreReadInBounds) {
  Table table(kMesh, constantValues(kMesh, Value(1, 1)));
  const Mesh small(640, 480, 4);
  table.setupCachedTables(constantValues(small, Value(2, 2)), small);
  EXPECT_EQ(table.getUndistortionCorrection().size(), 6u);
  EXPECT_EQ(table.getMeshGridParams(), kMesh);
  const std::vector<cv::Point2f> terms = termsAt(table, {{100, 100}, {1200, 1000}});
  EXPECT_EQ(terms[0], cv::Point2f(2, 2));
  EXPECT_EQ(terms[1], cv::Point2f(0, 0));
  // Values that do not fit the other mesh empty the tables, and only them.
  table.setupCachedTables(constantValues(kMesh, Value(2, 2)), small);
  EXPECT_TRUE(table.getUndistortionCorrection().empty());
  EXPECT_EQ(table.getInterpolationValues().size(), 120u);
  // A stored mesh without a step (more points per row than pixels, or past the int range) has no
  // cells: tables built for another mesh give (0, 0) there instead of a division by zero.
  for (const Mesh& stepless : {Mesh(5, 5, 10), Mesh(4294967295u, 4294967295u, 1)}) {
    Table none(stepless, {});
    none.setupCachedTables(constantValues(kMesh, Value(2, 2)), kMesh);
    ASSERT_EQ(none.getUndistortionCorrection().size(), 12u);
    EXPECT_EQ(termsAt(none, {{2, 2}, {1000, 900}}), (std::vector<cv::Point2f>{{0, 0}, {0, 0}})) << stepless.x;
  }
}

// ---- fit -----------------------------------------------------------------------------------

Pairs pairsOf(const std::vector<cv::Point2f>& at, cv::Point2d (*field)(const cv::Point2d&)) {
  Pairs pairs;
  for (const auto& p : at) {
    const cv::Point2d v = field(cv::Point2d(p));
    pairs.emplace_back(p, cv::Point2f(static_cast<float>(v.x), static_cast<float>(v.y)));
  }
  return pairs;
}

// The literal least-squares system of the fit (one row of triangle weights per pair), solved by
// OpenCV's SVD (as cv::solve with DECOMP_SVD): the minimum-norm reference.
std::vector<Value> svdReference(const Pairs& pairs, const Mesh& mesh) {
  const auto nodes = Table::getInterpolationPts(mesh);
  const int step = static_cast<int>(mesh.x / mesh.z);
  const size_t rows = [&] {
    size_t r = 0;
    while (r < nodes.size() && nodes[r].x == nodes[0].x) ++r;
    return r;
  }();
  cv::Mat A = cv::Mat::zeros(static_cast<int>(pairs.size()), static_cast<int>(nodes.size()), CV_64F);
  cv::Mat b = cv::Mat::zeros(static_cast<int>(pairs.size()), 2, CV_64F);
  for (size_t r = 0; r < pairs.size(); ++r) {
    size_t i, j;
    double fx, fy;
    Table::getInterpolationIndices(pairs[r].first, step, i, j, fx, fy);
    const int a = static_cast<int>(i * rows + j), c = static_cast<int>((i + 1) * rows + j + 1);
    const int row = static_cast<int>(r);
    if (fx > fy) {
      A.at<double>(row, a) = 1 - fx;
      A.at<double>(row, static_cast<int>((i + 1) * rows + j)) = fx - fy;
      A.at<double>(row, c) = fy;
    } else {
      A.at<double>(row, a) = 1 - fy;
      A.at<double>(row, static_cast<int>(i * rows + j + 1)) = fy - fx;
      A.at<double>(row, c) = fx;
    }
    b.at<double>(row, 0) = pairs[r].second.x;
    b.at<double>(row, 1) = pairs[r].second.y;
  }
  // cv::solve refuses under-determined systems; its SVD back-substitution is the same solve.
  cv::Mat x;
  cv::SVD(A).backSubst(b, x);
  std::vector<Value> values;
  for (int n = 0; n < x.rows; ++n) values.emplace_back(x.at<double>(n, 0), x.at<double>(n, 1));
  return values;
}

double maxDifference(const std::vector<Value>& a, const std::vector<Value>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t n = 0; n < a.size() && n < b.size(); ++n)
    m = std::max({m, std::abs(a[n].x - b[n].x), std::abs(a[n].y - b[n].y)});
  return m;
}

// Nodes (0, 9) and (11, 0) of mesh (1280, 1024, 10) lie in no triangle a sensor point reaches.
bool reachable(size_t node) { return node != 9 && node != 110; }

TEST(TableBasedDistortionCorrection, FitGivesBackTheInterpolatedField) {
  const std::vector<Value> truth = nodeValues(kMesh, affineField);
  const Pairs pairs = pairsOf(sensorPoints(3000, 11), affineField);
  const Table fit = Table::matrixBasedFit(pairs, kMesh, 100.0, nullptr);
  const std::vector<Value> values = fit.getInterpolationValues();
  ASSERT_EQ(values.size(), 120u);
  double worst = 0;
  for (size_t n = 0; n < values.size(); ++n) {
    if (reachable(n)) {
      worst = std::max({worst, std::abs(values[n].x - truth[n].x), std::abs(values[n].y - truth[n].y)});
    } else {
      EXPECT_EQ(values[n], Value(0, 0)) << n;
    }
  }
  std::printf("affine node values fitted back to %.3g px\n", worst);
  EXPECT_LT(worst, 1e-6);
}

TEST(TableBasedDistortionCorrection, FitOfTheRadialField) {
  const Pairs pairs = pairsOf(sensorPoints(4000, 5), radialField);
  const Table fit = Table::matrixBasedFit(pairs, kMesh, 100.0, nullptr);
  const std::vector<cv::Point2f> probe = sensorPoints(20000, 77);
  const std::vector<cv::Point2f> terms = termsAt(fit, probe);
  double worst = 0, sum2 = 0;
  for (size_t i = 0; i < probe.size(); ++i) {
    const double e = cv::norm(cv::Point2d(terms[i]) - radialField(cv::Point2d(probe[i])));
    worst = std::max(worst, e);
    sum2 += e * e;
  }
  const double rms = std::sqrt(sum2 / probe.size());
  std::printf("radial field fitted from 4000 pairs: max %.4f px, RMS %.4f px\n", worst, rms);
  RecordProperty("radial_fit_max_px", std::to_string(worst));
  EXPECT_LT(worst, 0.04);
  EXPECT_LT(rms, 0.01);
}

// Against OpenCV's SVD of the same system: well posed, and rank-deficient (a few pairs, so the
// minimum norm decides).
TEST(TableBasedDistortionCorrection, FitIsTheMinimumNormLeastSquaresSolution) {
  const Mesh mesh(640, 480, 4);
  struct Case {
    const char* name;
    int pairs;
  };
  for (const Case c : {Case{"well posed", 400}, Case{"rank deficient", 7}}) {
    const Pairs pairs = pairsOf(
        [&] {
          std::vector<cv::Point2f> at;
          cv::RNG rng(static_cast<uint64_t>(c.pairs));
          for (int i = 0; i < c.pairs; ++i) at.emplace_back(rng.uniform(0.0f, 639.0f), rng.uniform(0.0f, 479.0f));
          return at;
        }(),
        radialField);
    const std::vector<Value> ours = Table::matrixBasedFit(pairs, mesh, 1e9, nullptr).getInterpolationValues();
    const double diff = maxDifference(ours, svdReference(pairs, mesh));
    std::printf("%s: fit differs from the SVD solution by %.3g\n", c.name, diff);
    EXPECT_LT(diff, 1e-9) << c.name;
  }
}

TEST(TableBasedDistortionCorrection, FitEdgeCases) {
  const Mesh mesh(640, 480, 4);
  const Pairs pairs = pairsOf(sensorPoints(200, 9), [](const cv::Point2d&) { return cv::Point2d(2.0, -3.0); });
  auto valuesOf = [&](const Pairs& p, double maxAbs, const std::set<size_t>* excluded) {
    return Table::matrixBasedFit(p, mesh, maxAbs, excluded).getInterpolationValues();
  };
  const std::vector<Value> zeros(30, Value(0, 0));

  std::set<size_t> all;
  for (size_t r = 0; r < pairs.size(); ++r) all.insert(r);
  EXPECT_EQ(valuesOf(pairs, 100, &all), zeros) << "every pair excluded";
  EXPECT_EQ(valuesOf({}, 100, nullptr), zeros) << "no pairs";
  EXPECT_TRUE(Table::matrixBasedFit(pairs, Mesh(5, 5, 10), 100, nullptr).getInterpolationValues().empty());

  // Pairs located off the sensor (or at NaN) are left out like excluded ones.
  Pairs withOutliers = pairs;
  withOutliers.emplace_back(cv::Point2f(-5, 10), cv::Point2f(1e6f, 1e6f));
  withOutliers.emplace_back(cv::Point2f(700, 10), cv::Point2f(1e6f, 1e6f));
  withOutliers.emplace_back(cv::Point2f(std::numeric_limits<float>::quiet_NaN(), 10), cv::Point2f(1e6f, 1e6f));
  EXPECT_EQ(valuesOf(withOutliers, 100, nullptr), valuesOf(pairs, 100, nullptr));
  std::set<size_t> some{0, 5, 7};
  Pairs withoutSome;
  for (size_t r = 0; r < pairs.size(); ++r)
    if (!some.count(r)) withoutSome.push_back(pairs[r]);
  EXPECT_LT(maxDifference(valuesOf(pairs, 100, &some), valuesOf(withoutSome, 100, nullptr)), 1e-12);

  // The solve keeps only the reached nodes: a fine mesh with a few pairs is cheap, pairs reaching
  // more than kMaxFitNodes nodes are refused.
  const Mesh fine(1023, 1023, 1023);  // 1024 x 1024 nodes, one pixel apart
  const Pairs few = pairsOf(sensorPoints(50, 4), [](const cv::Point2d&) { return cv::Point2d(1.0, 1.0); });
  const std::vector<Value> fineValues = Table::matrixBasedFit(few, fine, 100, nullptr).getInterpolationValues();
  EXPECT_EQ(fineValues.size(), 1024u * 1024u);
  Pairs many;
  for (int i = 0; i < 3000; ++i)
    many.emplace_back(cv::Point2f(0.25f + i % 300, 0.75f + 3 * (i / 300)), cv::Point2f(1, 1));
  EXPECT_THROW(Table::matrixBasedFit(many, fine, 100, nullptr), Orvo::InternalErrorException);

  // maxAbsValue: strictly greater drops the node (both components); equal keeps it.
  const Pairs one{{cv::Point2f(80, 80), cv::Point2f(2, -3)}};  // exactly at node (1, 1)
  const std::vector<Value> kept = valuesOf(one, 3.0, nullptr);
  EXPECT_NEAR(kept[1 * 5 + 1].x, 2.0, 1e-12);
  EXPECT_NEAR(kept[1 * 5 + 1].y, -3.0, 1e-12);
  EXPECT_EQ(valuesOf(one, 2.9999, nullptr)[1 * 5 + 1], Value(0, 0));
}

// ---- sum -----------------------------------------------------------------------------------

TEST(TableBasedDistortionCorrection, Sums) {
  const Table b(kMesh, nodeValues(kMesh, radialField));
  Table a;
  const Table result = a + b;
  EXPECT_EQ(a.getInterpolationValues(), b.getInterpolationValues());
  EXPECT_EQ(a.getUndistortionCorrection(), b.getUndistortionCorrection());
  EXPECT_EQ(result.getMeshGridParams(), kMesh);

  Table other(Mesh(640, 480, 4), constantValues(Mesh(640, 480, 4), Value(1, 1)));
  const Table unchanged = other + b;
  EXPECT_EQ(other.getInterpolationValues(), constantValues(Mesh(640, 480, 4), Value(1, 1)));
  EXPECT_EQ(unchanged.getMeshGridParams(), Mesh(640, 480, 4));

  Table c(kMesh, constantValues(kMesh, Value(0.5, -0.25)));
  const Table sum = c + b;
  const auto bv = b.getInterpolationValues();
  const auto cvals = c.getInterpolationValues();
  const auto bt = b.getUndistortionCorrection();
  const auto ct = c.getUndistortionCorrection();
  for (size_t n = 0; n < bv.size(); ++n) {
    EXPECT_EQ(cvals[n], Value(bv[n].x + 0.5, bv[n].y - 0.25)) << n;
    EXPECT_EQ(ct[n / 10][n % 10], bt[n / 10][n % 10] + cv::Point2f(0.5f, -0.25f)) << n;
    EXPECT_EQ(c.getDistortionCorrection()[n / 10][n % 10], -ct[n / 10][n % 10]) << n;
  }
  EXPECT_EQ(sum.getInterpolationValues(), cvals);
}

// ---- text file -----------------------------------------------------------------------------

std::string readFile(const std::filesystem::path& p) {
  std::ifstream is(p, std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

TEST(TableBasedDistortionCorrection, TextFileReadsBackAsTheFloatTable) {
  // Of this process alone: other runs on the machine use the same temporary folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mirvane-table-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Table table(kMesh, nodeValues(kMesh, radialField));
  const auto file = dir / "table.txt";
  ASSERT_TRUE(table.writeUndistortionData(Tesk_1_1::String(file.string())));
  std::istringstream lines(readFile(file));
  const auto u = table.getUndistortionCorrection();
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int i = -1, j = -1;
    char x[64] = {}, y[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%63[^,],%63s", &i, &j, x, y), 4) << line;
    EXPECT_EQ(i, count / 10) << line;
    EXPECT_EQ(j, count % 10) << line;
    EXPECT_EQ(std::strtof(x, nullptr), u[i][j].x) << line;
    EXPECT_EQ(std::strtof(y, nullptr), u[i][j].y) << line;
    ++count;
  }
  EXPECT_EQ(count, 120);

  // An empty correction writes an empty file, replacing what was there.
  ASSERT_TRUE(Table().writeUndistortionData(Tesk_1_1::String(file.string())));
  EXPECT_EQ(readFile(file), "");
  // A file that cannot be written answers false.
  EXPECT_FALSE(table.writeUndistortionData(Tesk_1_1::String((dir / "missing" / "table.txt").string())));
  EXPECT_FALSE(table.writeUndistortionData(Tesk_1_1::String::NIL));
  std::filesystem::remove_all(dir);
}

}  // namespace
