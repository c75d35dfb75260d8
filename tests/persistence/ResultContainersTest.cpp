// The fit result's observation list and the result containers' children.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/Observation.h"
#include "TeskMirvane/persistence/OptimizationResult.h"
#include "TeskMirvane/persistence/SingleCameraCalibrationModel.h"

namespace {

using Orvo::Observation;
using Tesk_1_1::SmartPtr;

// Makes n observations with consecutive marker ids: observations(3, 1001) gives 1001, 1002 and
// 1003 with frames 0, 1 and 2, all on board 3. The differing ids let the tests check order as well
// as content.
std::vector<SmartPtr<Observation>> observations(int n, int firstMarker) {
  std::vector<SmartPtr<Observation>> list;
  for (int i = 0; i < n; ++i) {
    CircularMarker m;
    m.id = firstMarker + i;
    m.ellipse.center = cv::Point2f(10.f * i, 5.f);
    SmartPtr<Observation> o = Observation::createFromCircularMarker(m);
    o->FrameID(i);
    o->BoardID(3);
    list.push_back(o);
  }
  return list;
}

// A result ready for use: init() has to run before observations are stored in it.
SmartPtr<Orvo::OptimizationResult> initialisedResult() {
  SmartPtr<Orvo::OptimizationResult> r(new Orvo::OptimizationResult);
  r->init(0, nullptr);
  return r;
}

TEST(OptimizationResult, StoresCopiesNamedByIndexAndReturnsNewCopies) {
  SmartPtr<Orvo::OptimizationResult> result = initialisedResult();
  const std::vector<SmartPtr<Observation>> given = observations(3, 1001);
  result->setObservations(given);

  const Orvo::ArrayContainer* array = result->Observations();
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->getChildCount(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(array->getChildName(i).stringAnsi(), "Obs_" + std::to_string(i));
    EXPECT_EQ(array->getChildFlags(i), 16u);
    // The array holds an object of its own, not the caller's.
    EXPECT_NE(array->getField(i), given[i].get());
  }

  const std::vector<SmartPtr<Observation>> back = result->getObservations();
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(back[i]->isEqualTo(*given[i]));
    EXPECT_NE(back[i].get(), given[i].get());
    // Reading copies once more, so given, stored and returned observations are three separate
    // objects with equal content.
    EXPECT_NE(back[i].get(), array->getField(static_cast<uint32_t>(i)));
    EXPECT_EQ(back[i]->refCount(), 1);
  }
  // Changes one copy on each side: a returned one at index 0 and a given one at index 1. Reading
  // again still yields 1001 and 1002, so neither change reached the stored list.
  back[0]->MarkerID(-5);
  given[1]->MarkerID(-6);
  EXPECT_EQ(result->getObservations()[0]->MarkerID(), 1001);
  EXPECT_EQ(result->getObservations()[1]->MarkerID(), 1002);
}

TEST(OptimizationResult, ASecondListReplacesTheFirstAndAnEmptyListLeavesAnEmptyArray) {
  SmartPtr<Orvo::OptimizationResult> result = initialisedResult();
  EXPECT_TRUE(result->getObservations().empty());
  result->setObservations(observations(3, 1001));
  // Shorter than the first list on purpose: appending would give 5 entries and overwriting in
  // place would leave 3, but only 2 may remain.
  result->setObservations(observations(2, 2001));
  const auto back = result->getObservations();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->MarkerID(), 2001);
  EXPECT_EQ(back[1]->MarkerID(), 2002);
  result->setObservations({});
  // An empty list empties the array but does not remove it, so callers still get a non-null
  // pointer with no children.
  ASSERT_NE(result->Observations(), nullptr);
  EXPECT_EQ(result->Observations()->getChildCount(), 0u);
  EXPECT_TRUE(result->getObservations().empty());
}

TEST(SingleCameraCalibrationModel, HasTheResultsChildrenAndOwnLists) {
  Orvo::SingleCameraCalibrationModel model;
  model.init(0, nullptr);
  // Counts the children that init() makes, those of the base class OptimizationResult included.
  EXPECT_EQ(model.getChildCount(), 7u);
  EXPECT_EQ(model.RMS(), 0.0);
  EXPECT_NE(model.CamSystemPositions(), nullptr);
  EXPECT_NE(model.BoardsStd(), nullptr);
  // Setter and getter share one name: a call with an argument stores the list, a call without one
  // reads it.
  model.PictureList({L"a.png", L"b.png"});
  model.BoardIDs({7, 9});
  EXPECT_EQ(model.PictureList().size(), 2u);
  EXPECT_EQ(model.PictureList()[1].stringAnsi(), "b.png");
  // Inherited from OptimizationResult and working on the model without further setup.
  model.setObservations(observations(1, 1001));
  EXPECT_EQ(model.getObservations().size(), 1u);
}

}  // namespace
