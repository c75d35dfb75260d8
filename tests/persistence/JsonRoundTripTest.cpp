// Every container, filled with non-default values and children, survives the framework's JSON
// persistence with the same classes, names, values and children.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskBase/ClassRegistry.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "TeskMirvane/persistence/CalibrationContainer.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"
#include "TeskMirvane/persistence/CamSystemPositionerCont.h"
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"
#include "TeskMirvane/persistence/CameraSensorFisheyeCont.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/Observation.h"
#include "TeskMirvane/persistence/OptimizationResult.h"
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"
#include "TeskMirvane/persistence/SingleCameraCalibrationModel.h"
#include "TeskMirvane/persistence/VariablePlaneMarkerCont.h"

namespace {

using Orvo::AttrContainer;
using Orvo::AttrValue;
using Tesk_1_1::Mat4d;
using Tesk_1_1::SmartPtr;
using Tesk_1_1::String;
using Tesk_1_1::SVec2d;
using Tesk_1_1::Vec3d;

// A value of the type code that differs from every default and zero value, varied by token.
AttrValue nonDefault(uint32_t type, uint32_t token) {
  // Token 1 gives -7.15 and token 17 gives -5.55. Zero would need a token of 72.5, so the result
  // stays clear of the zero and positive defaults.
  const double d = 0.1 * token - 7.25;
  Mat4d<double> pose = Mat4d<double>::identity();
  pose(0, 3) = d;
  // Negative zero and the smallest denormal double are easily lost on the way through text, so
  // they sit in each pose that is written.
  pose(1, 2) = -0.0;
  pose(2, 1) = std::numeric_limits<double>::denorm_min();
  switch (type) {
    case Orvo::kTypeInt:
      // The subtraction runs in unsigned arithmetic because token is unsigned; the cast brings it
      // back to a negative int, -1001 for token 1.
      return static_cast<int>(-1000 - token);
    case Orvo::kTypeDouble:
      return d;
    case Orvo::kTypeString:
      // The quotes and the line break have to be escaped in JSON, and the accented letter checks
      // the conversion between wide strings and the stored text.
      return String(L"T\u00e9st \"" + std::to_wstring(token) + L"\"\n");
    case Orvo::kTypeBool:
      // One fixed value is enough, since the boolean attributes of these containers default to
      // false.
      return true;
    case Orvo::kTypeVec3d:
      return Vec3d<double>{d, -d, 1e300};
    case Orvo::kTypeVec2d:
      return SVec2d<double>{d, 1.0 / 3.0};
    case Orvo::kTypeVec2u:
      // 4000000000 is above the largest signed 32-bit int, so reading it back through an int would
      // change it.
      return SVec2d<unsigned int>{4000000000u, token};
    case Orvo::kTypeStringList:
      return std::vector<String>{String(L"a"), String::EMPTY, String(L"\u00fc")};
    case Orvo::kTypeMat4d:
      return pose;
    case Orvo::kTypeDoubleList:
      // JSON has no number for NaN, so persistence must store it in some other form. NaN also
      // differs from itself under ==, so the comparison cannot rely on plain equality of doubles.
      return std::vector<double>{d, -0.0, 1e-310, std::nan("")};
    case Orvo::kTypeVec3dList:
      return std::vector<Vec3d<double>>{{1, 2, 3}, {d, 0, -d}};
    case Orvo::kTypeVec2dList:
      return std::vector<SVec2d<double>>{{0.5, -0.5}, {d, d}};
    case Orvo::kTypeIntList:
      return std::vector<int>{static_cast<int>(token), -1, 2147483647};
    case Orvo::kTypeMat4dList:
      return std::vector<Mat4d<double>>{pose, Mat4d<double>{}};
    default:
      // A type code without a case here fails the test and does not slip through with a
      // meaningless value. A new attribute type needs its own case above.
      ADD_FAILURE() << "type " << type;
      return 0;
  }
}

// Sets every attribute of the tree to a non-default value.
void fill(AttrContainer& c) {
  // Overwrites whatever was set before, so callers run it first and assign their particular IDs
  // and matrices afterwards.
  for (const Orvo::Attribute* a : c.attributes()) {
    const AttrValue value = nonDefault(a->type(), a->token());
    // Guards the test itself: were the new value the same as the present one, an attribute dropped
    // by persistence would come back as its default and go unnoticed.
    EXPECT_FALSE(Orvo::attrValuesIdentical(a->value(), value)) << a->name();
    c.setAttributeValue(a->token(), value);
  }
  // Reaches only the children present at the time of the call. Those added later keep the values
  // their own builder gave them.
  for (uint32_t i = 0; i < c.getChildCount(); ++i) {
    if (AttrContainer* child = c.getField(i)) fill(*child);
  }
}

template <class X>
SmartPtr<X> make() {
  SmartPtr<X> x(new X);
  x->init(0, nullptr);
  return x;
}

// Real matrices in place of filled values, so that the reloaded child can be turned back into a
// cv::Mat; the 810 at row 1, column 1 is read again in the last test.
SmartPtr<Orvo::SingleCalibrationContainer_00> pinholeChild() {
  auto child = make<Orvo::SingleCalibrationContainer_00>();
  child->cameraMatrix()->fromCVMat((cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 810, 240, 0, 0, 1), L"cameraMatrix");
  child->distortion()->fromCVMat((cv::Mat_<double>(1, 5) << -0.2, 0.05, 1e-3, -2e-3, 0.01), L"distortion");
  child->r()->fromCVMat(cv::Mat::eye(3, 3, CV_64F), L"r");
  child->t()->fromCVMat((cv::Mat_<double>(3, 1) << 1, 2, 3), L"t");
  return child;
}

SmartPtr<Orvo::CalibrationTargetPlaneCont> planeTarget() {
  auto plane = make<Orvo::CalibrationTargetPlaneCont>();
  fill(*plane);
  for (int i = 0; i < 2; ++i) {
    auto marker = make<Orvo::VariablePlaneMarkerCont>();
    fill(*marker);
    // Set after fill, which gives both markers the same ID of -1001.
    marker->MarkerID(10001 + i);
    // The markers are added without a name, so they are told apart by position.
    plane->variableMarkers()->addField(marker.get(), String::NIL, 16);
  }
  return plane;
}

SmartPtr<Orvo::OptimizedCalibrationBoard> board(int id) {
  auto b = make<Orvo::OptimizedCalibrationBoard>();
  fill(*b);
  b->boardID(id);
  // Puts a typed plane target where init() created a plain AttrContainer. It comes after fill,
  // which would otherwise overwrite the marker IDs of the plane. The temporary SmartPtr ends with
  // this statement, so the board has to hold a reference of its own.
  b->setField(0, planeTarget().get());
  return b;
}

std::vector<SmartPtr<Orvo::Observation>> observationList() {
  std::vector<SmartPtr<Orvo::Observation>> list;
  for (int i = 0; i < 3; ++i) {
    auto o = make<Orvo::Observation>();
    fill(*o);
    // IDs 1001 to 1003 replace the equal ones from fill, so a change of order after reloading
    // becomes visible.
    o->MarkerID(1001 + i);
    list.push_back(o);
  }
  return list;
}

// Takes the base type and so serves both OptimizationResult and SingleCameraCalibrationModel. fill
// comes first because it would overwrite the contents of the children added below it.
void fillResult(Orvo::OptimizationResult& r) {
  fill(r);
  r.setObservations(observationList());
  r.Boards()->Boards()->addField(board(5).get(), String::NIL, 16);
  auto camera = make<Orvo::SingleCalibrationContainer>();
  fill(*camera);
  camera->addField(pinholeChild().get(), L"calib_00", 16);
  r.Cameras()->addField(camera.get(), String::NIL, 16);
}

// One container class. The name must be exactly that of the class, which the test checks. build is
// a function, so the tree is made when the test reaches the case and not when the table is set up.
struct Case {
  const char* name;
  std::function<SmartPtr<AttrContainer>()> build;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"BoardsPositionerCont",
       [] {
         auto c = make<Orvo::BoardsPositionerCont>();
         fill(*c);
         c->Boards()->addField(board(1).get(), String::NIL, 16);
         c->Boards()->addField(board(2).get(), String::NIL, 16);
         return SmartPtr<AttrContainer>(c);
       }},
      {"CalibrationContainer",
       [] {
         auto c = make<Orvo::CalibrationContainer>();
         fill(*c);
         auto camera = make<Orvo::SingleCalibrationContainer>();
         camera->channel(3);
         camera->addField(pinholeChild().get(), L"calib_00", 16);
         c->cameraCalibrations()->addField(camera.get(), String::NIL, 16);
         auto extra = make<Orvo::MatrixContainer>();
         extra->fromCVMat(cv::Mat::ones(2, 4, CV_64F), L"extra");
         // This child has a name while the camera above has none, so the case covers both kinds of
         // array entry.
         c->customMatrices()->addField(extra.get(), L"extra", 16);
         return SmartPtr<AttrContainer>(c);
       }},
      {"CalibrationTargetFixMarkersCont",
       [] {
         auto c = make<Orvo::CalibrationTargetFixMarkersCont>();
         fill(*c);
         return SmartPtr<AttrContainer>(c);
       }},
      {"CalibrationTargetPlaneCont", [] { return SmartPtr<AttrContainer>(planeTarget()); }},
      {"CameraSensorContainer_02",
       [] {
         auto c = make<Orvo::CameraSensorContainer_02>();
         fill(*c);
         return SmartPtr<AttrContainer>(c);
       }},
      {"CameraSensorFisheyeCont",
       [] {
         auto c = make<Orvo::CameraSensorFisheyeCont>();
         fill(*c);
         return SmartPtr<AttrContainer>(c);
       }},
      {"CamSystemPositionerCont",
       [] {
         auto c = make<Orvo::CamSystemPositionerCont>();
         fill(*c);
         return SmartPtr<AttrContainer>(c);
       }},
      {"MatrixContainer",
       [] {
         auto c = make<Orvo::MatrixContainer>();
         // Goes through fromCVMat and not fill, which would store -1002 rows and -1003 columns.
         // Here the sizes 2 and 3 agree with the six values.
         c->fromCVMat((cv::Mat_<double>(2, 3) << 1, -0.0, 1e-300, 4, 5, 6), L"M \u00e4");
         return SmartPtr<AttrContainer>(c);
       }},
      {"Observation",
       [] {
         auto c = make<Orvo::Observation>();
         fill(*c);
         return SmartPtr<AttrContainer>(c);
       }},
      {"OptimizationResult",
       [] {
         auto c = make<Orvo::OptimizationResult>();
         fillResult(*c);
         return SmartPtr<AttrContainer>(c);
       }},
      {"OptimizedCalibrationBoard", [] { return SmartPtr<AttrContainer>(board(9)); }},
      {"SingleCalibrationContainer",
       [] {
         auto c = make<Orvo::SingleCalibrationContainer>();
         fill(*c);
         // Brings the version, which fill made -1002, back in line with the child name: 0 padded
         // to two digits gives "calib_00".
         c->majorVersion(0);
         c->addField(pinholeChild().get(), L"calib_00", 16);
         return SmartPtr<AttrContainer>(c);
       }},
      {"SingleCalibrationContainer_00", [] { return SmartPtr<AttrContainer>(pinholeChild()); }},
      {"SingleCalibrationContainer_01",
       [] {
         auto c = make<Orvo::SingleCalibrationContainer_01>();
         fill(*c);
         // Replaces the arbitrary contents that fill left in the four child matrices. The three
         // rotation values are stored as a 3x3 matrix, so the reloaded container must return nine.
         c->setMatDistortionRT(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(1, 5, CV_64F),
                               (cv::Mat_<double>(3, 1) << 0.1, 0.2, 0.3), (cv::Mat_<double>(3, 1) << 4, 5, 6));
         return SmartPtr<AttrContainer>(c);
       }},
      {"VariablePlaneMarkerCont",
       [] {
         auto c = make<Orvo::VariablePlaneMarkerCont>();
         fill(*c);
         return SmartPtr<AttrContainer>(c);
       }},
      {"SingleCameraCalibrationModel",
       [] {
         auto c = make<Orvo::SingleCameraCalibrationModel>();
         fillResult(*c);
         return SmartPtr<AttrContainer>(c);
       }},
  };
  return all;
}

// Takes two routes for each container: through the JSON object in memory, and through text, which
// also puts the formatting and parsing of numbers and strings to the test.
TEST(JsonRoundTrip, EveryContainerComesBackEqual) {
  ASSERT_EQ(cases().size(), 16u);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const SmartPtr<AttrContainer> original = c.build();
    ASSERT_NE(original, nullptr);
    // Catches a table entry whose builder makes another class than its name says, in which case
    // one container would go untested.
    ASSERT_EQ(original->getClassType()->name().stringAnsi(), c.name);

    const SmartPtr<AttrContainer> fromObject = Orvo::fromJson(Orvo::toJson(*original));
    ASSERT_NE(fromObject, nullptr);
    // A class has a single record, so equal pointers mean that the loader rebuilt the exact class
    // and not a general container with the same contents.
    EXPECT_EQ(fromObject->getClassType(), original->getClassType());
    EXPECT_TRUE(fromObject->isEqualTo(*original));

    const SmartPtr<AttrContainer> fromText = Orvo::fromJsonText(Orvo::toJsonText(*original));
    EXPECT_TRUE(fromText->isEqualTo(*original));
    // Written again, the reloaded tree gives the same text.
    EXPECT_EQ(Orvo::toJsonText(*fromText), Orvo::toJsonText(*original));
  }
}

// Where the test above compares whole trees, this one reads the loaded tree the way a user would,
// by typed getters, casts and child names.
TEST(JsonRoundTrip, ReloadedTreesKeepTheirTypedChildren) {
  auto result = make<Orvo::OptimizationResult>();
  fillResult(*result);
  const SmartPtr<AttrContainer> loaded = Orvo::fromJsonText(Orvo::toJsonText(*result));
  const auto* back = Orvo::containerCast<Orvo::OptimizationResult>(loaded.get());
  // The cast gives null if the tree was rebuilt as another class, so it is checked before use, as
  // are the casts below.
  ASSERT_NE(back, nullptr);
  const auto observations = back->getObservations();
  ASSERT_EQ(observations.size(), 3u);
  EXPECT_EQ(observations[2]->MarkerID(), 1003);
  // setObservations was given no names; it numbers the children from 0, so the third is "Obs_2",
  // and the name survives the round trip.
  EXPECT_EQ(back->Observations()->getChildName(2).stringAnsi(), "Obs_2");

  const auto* boards = back->Boards();
  ASSERT_NE(boards, nullptr);
  // The board was added without a name and is therefore fetched by its position.
  const auto* stored = Orvo::containerCast<Orvo::OptimizedCalibrationBoard>(boards->Boards()->getField(0));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->boardID(), 5);
  // TargetData is declared as a plain AttrContainer, so this cast succeeds only if the class of
  // the stored child, and not the declared one, was used for loading.
  const auto* target = Orvo::containerCast<Orvo::CalibrationTargetPlaneCont>(stored->TargetData());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->variableMarkers()->getChildCount(), 2u);

  const auto* camera = Orvo::containerCast<Orvo::SingleCalibrationContainer>(back->Cameras()->getField(0));
  ASSERT_NE(camera, nullptr);
  const auto* calib = Orvo::containerCast<Orvo::SingleCalibrationContainer_00>(camera->getField(L"calib_00"));
  ASSERT_NE(calib, nullptr);
  // Follows one number through four levels, from the result over the camera and its versioned
  // child down to the matrix element.
  EXPECT_EQ(calib->cameraMatrix()->toCVMat().at<double>(1, 1), 810.0);
}

}  // namespace
