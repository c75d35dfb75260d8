// Bad input to the containers: uninitialised containers, matrices of other shapes, inconsistent
// stored sizes, refused observation lists and stored files with unexpected content. Each case
// expects one clear error or a documented failure value, and nothing half-changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "OrvoLib/Exceptions.h"
#include "OrvoLib/Persistence.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/Observation.h"
#include "TeskMirvane/persistence/OptimizationResult.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"

namespace {

using Orvo::Observation;
using Tesk_1_1::SmartPtr;

SmartPtr<Orvo::MatrixContainer> initialisedMatrix() {
  SmartPtr<Orvo::MatrixContainer> m(new Orvo::MatrixContainer);
  m->init(0, nullptr);
  return m;
}

// init() creates the "Observations" array that setObservations fills, so a result has to pass
// through here before it can take a list.
SmartPtr<Orvo::OptimizationResult> initialisedResult() {
  SmartPtr<Orvo::OptimizationResult> r(new Orvo::OptimizationResult);
  r->init(0, nullptr);
  return r;
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.type() == b.type() && a.size == b.size && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

CircularMarker sampleMarker() {
  CircularMarker m;
  m.ellipse = cv::RotatedRect(cv::Point2f(100.5f, 200.25f), cv::Size2f(12.f, 10.f), 30.f);
  m.id = 1017;
  return m;
}

// Marker IDs count up from firstMarker, so observations(2, 1001) gives 1001 and 1002. The tests
// use them to tell which list, and which place in it, an entry came from.
std::vector<SmartPtr<Observation>> observations(int n, int firstMarker) {
  std::vector<SmartPtr<Observation>> list;
  for (int i = 0; i < n; ++i) {
    CircularMarker m;
    m.id = firstMarker + i;
    list.push_back(Observation::createFromCircularMarker(m));
  }
  return list;
}

// Sets the stored value of the named attribute in a container's JSON.
void setStored(nlohmann::json& node, const char* name, const nlohmann::json& value) {
  // A name that matches no attribute changes nothing and reports nothing, so the names passed in
  // must be spelled exactly as they are stored.
  for (auto& attribute : node["attributes"]) {
    if (attribute["name"] == name) attribute["value"] = value;
  }
}

// The setters have no attribute to write to before init(). The attribute lists are checked after
// the throws to show that a refused call did not create one on the way.
TEST(ContainerBadInput, SettersOnAnUninitialisedContainerThrowAndWriteNothing) {
  Orvo::Observation observation;
  EXPECT_THROW(observation.MarkerID(5), Orvo::InternalErrorException);
  EXPECT_THROW(observation.RawEllipseCenter({1.0, 2.0}), Orvo::InternalErrorException);
  Orvo::MatrixContainer matrix;
  EXPECT_THROW(matrix.name(L"m"), Orvo::InternalErrorException);
  EXPECT_TRUE(observation.attributes().empty());
  EXPECT_TRUE(matrix.attributes().empty());

  // A refused setter leaves the object usable: init() still works afterwards and the same call
  // then succeeds.
  observation.init(0, nullptr);
  observation.MarkerID(5);
  EXPECT_EQ(observation.MarkerID(), 5);
}

// One container serves both bad matrices, so the second round also shows that the first refusal
// left it intact.
TEST(ContainerBadInput, RejectsMultiChannelAndNDimensionalMatricesAndKeepsItsValues) {
  SmartPtr<Orvo::MatrixContainer> m = initialisedMatrix();
  m->fromCVMat(cv::Mat::eye(2, 2, CV_64F), L"keep");
  const int sizes[3] = {2, 2, 2};
  // The first matrix is 3x1 with three channels, and the second has three dimensions of 2 each,
  // for which OpenCV reports rows and cols as -1. Neither can be described by one row count, one
  // column count and a flat list of doubles.
  const cv::Mat cases[] = {cv::Mat(3, 1, CV_64FC3, cv::Scalar(1, 2, 3)), cv::Mat(3, sizes, CV_64F, cv::Scalar(1))};
  for (const cv::Mat& bad : cases) {
    EXPECT_THROW(m->fromCVMat(bad, L"bad"), Orvo::InternalErrorException);
    // The name passed with the bad matrix must not be stored either, so the shape has to be
    // checked before the first write.
    EXPECT_EQ(m->name().stringAnsi(), "keep");
    EXPECT_TRUE(identical(m->toCVMat(), cv::Mat::eye(2, 2, CV_64F)));
  }
  Orvo::MatrixContainer uninitialised;
  // The matrix itself is valid here, which leaves the missing init() as the only cause for the
  // throw.
  EXPECT_THROW(uninitialised.fromCVMat(cv::Mat::eye(2, 2, CV_64F), L"m"), Orvo::InternalErrorException);
  EXPECT_TRUE(uninitialised.attributes().empty());
}

TEST(ContainerBadInput, InconsistentStoredSizesGiveAnEmptyMatrix) {
  struct Case {
    const char* what;
    int rows, cols;
    size_t values;
    bool valid;
  };
  // The wrapping rows defeat a check done in 32 bits: 65536 * 65536 is 2^32, which wraps to 0 and
  // matches an empty list, and 65537 * 65537 is 2^32 + 131073, which wraps to the 131073 values
  // supplied. Likewise -3 * -3 gives 9, so the signs must be checked apart from the product.
  const Case cases[] = {
      {"consistent", 3, 3, 9, true},
      {"one value short", 3, 3, 8, false},
      {"one value too many", 3, 3, 10, false},
      {"both sizes negative, product matches", -3, -3, 9, false},
      {"negative rows, zero values", -1, 0, 0, false},
      {"32-bit product wraps to 0", 65536, 65536, 0, false},
      {"32-bit product wraps to the value count", 65537, 65537, 131073, false},
      {"zero rows", 0, 4, 0, true},
      {"zero columns, rows in the billions", 2147483647, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmartPtr<Orvo::MatrixContainer> m = initialisedMatrix();
    // The three setters accept values that do not fit together, so the consistency check has to
    // happen when toCVMat reads them.
    m->data(std::vector<double>(c.values, 1.5));
    m->rows(c.rows);
    m->cols(c.cols);
    const cv::Mat out = m->toCVMat();
    // Sizes with a zero in them are consistent with zero values, so the result keeps its stored
    // rows and columns even though it holds no elements.
    if (c.valid) {
      EXPECT_EQ(out.rows, c.rows);
      EXPECT_EQ(out.cols, c.cols);
      EXPECT_EQ(out.type(), CV_64F);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(out.total(), 0u);
    }
  }
  // A fresh container and an uninitialised one both give the empty matrix.
  EXPECT_TRUE(initialisedMatrix()->toCVMat().empty());
  EXPECT_TRUE(Orvo::MatrixContainer().toCVMat().empty());
}

TEST(ContainerBadInput, SetMatDistortionRTChangesNothingOnBadInput) {
  SmartPtr<Orvo::SingleCalibrationContainer_01> calib(new Orvo::SingleCalibrationContainer_01);
  calib->init(0, nullptr);
  const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
  const cv::Mat twoChannel(3, 1, CV_64FC2, cv::Scalar(1, 2));
  // The bad matrix is the last argument. All four must therefore be checked before the first is
  // stored, or the camera matrix would already have changed when the call throws.
  EXPECT_THROW(calib->setMatDistortionRT(K, K, K, twoChannel), Orvo::InternalErrorException);
  EXPECT_TRUE(calib->cameraMatrix()->data().empty());
  EXPECT_TRUE(calib->r()->data().empty());

  Orvo::SingleCalibrationContainer_01 uninitialised;
  EXPECT_THROW(uninitialised.setMatDistortionRT(K, K, K, K), Orvo::InternalErrorException);
}

TEST(ContainerBadInput, SetFromAMarkerOnAnUninitialisedObservationThrowsAndWritesNothing) {
  Orvo::Observation o;
  // The marker is an ordinary one, so the refusal can only come from the missing init().
  EXPECT_THROW(o.setFromCircularMarker(sampleMarker()), Orvo::InternalErrorException);
  EXPECT_TRUE(o.attributes().empty());
}

TEST(ContainerBadInput, RefusedListsKeepTheStoredOne) {
  SmartPtr<Orvo::OptimizationResult> result = initialisedResult();
  result->setObservations(observations(2, 1001));
  std::vector<SmartPtr<Observation>> withNull = observations(2, 3001);
  // The list becomes 3001, null, 3002. With a valid entry in front of the null, a setter that
  // replaced children while walking the list would already have lost 1001.
  withNull.insert(withNull.begin() + 1, SmartPtr<Observation>());
  EXPECT_THROW(result->setObservations(withNull), Orvo::InternalErrorException);
  ASSERT_EQ(result->getObservations().size(), 2u);
  EXPECT_EQ(result->getObservations()[0]->MarkerID(), 1001);

  // An uninitialised result has no "Observations" child to replace.
  Orvo::OptimizationResult uninitialised;
  EXPECT_THROW(uninitialised.setObservations(observations(1, 1)), Orvo::InternalErrorException);
  EXPECT_EQ(uninitialised.getChildCount(), 0u);
  EXPECT_TRUE(uninitialised.getObservations().empty());
}

TEST(ContainerBadInput, ChildrenOfOtherClassesInTheArrayAreSkipped) {
  SmartPtr<Orvo::OptimizationResult> result = initialisedResult();
  result->setObservations(observations(2, 1001));
  SmartPtr<Orvo::MatrixContainer> stranger(new Orvo::MatrixContainer);
  stranger->init(0, nullptr);
  // The name carries on the numbering of the two stored observations, so only the class of the
  // child sets it apart. getObservations has to go by class and not by name or count.
  result->Observations()->addField(stranger.get(), L"Obs_2", 16);
  const auto back = result->getObservations();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1]->MarkerID(), 1002);
}

TEST(ContainerBadInput, AStoredMatrixAskingForMoreValuesThanItHoldsReadsAsEmpty) {
  SmartPtr<Orvo::MatrixContainer> m = initialisedMatrix();
  m->fromCVMat(cv::Mat::eye(2, 2, CV_64F), L"m");
  // The JSON is edited after writing, which gives a file whose parts disagree: no data, yet 65536
  // by 65536. That product is 0 in 32-bit arithmetic and would then match the empty list.
  nlohmann::json stored = Orvo::toJson(*m);
  setStored(stored, "data", nlohmann::json::array());
  setStored(stored, "rows", 65536);
  setStored(stored, "cols", 65536);
  const SmartPtr<Orvo::AttrContainer> loaded = Orvo::fromJson(stored);
  const auto* matrix = Orvo::containerCast<Orvo::MatrixContainer>(loaded.get());
  ASSERT_NE(matrix, nullptr);
  // Loading does not refuse or correct the sizes; they come back as stored, and only the
  // conversion to a cv::Mat answers with an empty matrix.
  EXPECT_EQ(matrix->rows(), 65536);
  EXPECT_TRUE(matrix->toCVMat().empty());
}

TEST(ContainerBadInput, AStoredResultWithAForeignChildAmongItsObservationsYieldsOnlyTheObservations) {
  SmartPtr<Orvo::OptimizationResult> result = initialisedResult();
  result->setObservations(observations(1, 1001));
  SmartPtr<Orvo::MatrixContainer> stranger = initialisedMatrix();
  result->Observations()->addField(stranger.get(), L"Obs_1", 16);
  // The foreign child is written and loaded along with the observation, so the skipping has to
  // work on the rebuilt tree as well as on the one in memory.
  const SmartPtr<Orvo::AttrContainer> loaded = Orvo::fromJsonText(Orvo::toJsonText(*result));
  const auto* back = Orvo::containerCast<Orvo::OptimizationResult>(loaded.get());
  ASSERT_NE(back, nullptr);
  const auto list = back->getObservations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->MarkerID(), 1001);
}

}  // namespace
