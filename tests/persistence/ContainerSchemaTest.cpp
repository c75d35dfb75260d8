// The stored schema of every container: attribute tokens, names, type codes, flags and defaults,
// declared children, and the zero values that getters give before init().
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "OrvoLib/Exceptions.h"
#include "TeskBase/ClassRegistry.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "TeskMirvane/persistence/CalibrationContainer.h"
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/Observation.h"
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"
#include "TeskMirvane/persistence/SingleCameraCalibrationModel.h"

namespace {

using Orvo::AttrContainer;
using Orvo::AttrValue;
using Tesk_1_1::Mat4d;
using Tesk_1_1::SmartPtr;
using Tesk_1_1::String;
using Tesk_1_1::SVec2d;
using Tesk_1_1::Vec3d;

// One expected attribute. The type codes are plain numbers and not the named constants, so a
// changed constant shows up as a failure here. The literal given as default also selects the value
// type: 0 is an int and 0.0 a double.
struct AttrRow {
  uint32_t token;
  const char* name;
  uint32_t type;
  AttrValue defaultValue;
};
// One expected child; its position in the list is its field token. childClass is compared both
// with the class of the object that init() creates and with the registry prefix reported for it.
struct FieldRow {
  const char* name;
  const char* childClass;
};
// One container as init() should leave it. flags holds for all its attributes alike. Attribute
// tokens start at 1, so lastAttr equals the number of attributes and is 0 when there are none;
// field tokens start at 0, so lastField is one less than the number of children, or kNone without
// any.
struct SchemaRow {
  const char* className;
  uint32_t flags;
  std::vector<AttrRow> attributes;  // including those of a container base
  std::vector<FieldRow> fields;     // including those of a container base
  uint32_t lastAttr;
  uint32_t lastField;
};

// The typed empty lists tell the table which kind of list a default is; a bare pair of braces
// would not.
const std::vector<int> kNoInts;
const std::vector<Vec3d<double>> kNoPoints;
const std::vector<String> kNoStrings;
// What the token lookups return for an unknown name, and what getLastFieldToken returns for a
// container that declares no children.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Shared by the four containers that carry a camera matrix, distortion, r and t. The order counts,
// because the position is the token: cameraMatrix is 0 and t is 3.
const std::vector<FieldRow> kPinholeFields = {{"cameraMatrix", "MatrixContainer"},
                                              {"distortion", "MatrixContainer"},
                                              {"r", "MatrixContainer"},
                                              {"t", "MatrixContainer"}};
// Used for OptimizationResult directly and again as the first part of
// SingleCameraCalibrationModel, so a change here alters the expectation for both.
const std::vector<AttrRow> kResultAttrs = {{1, "RMS", 9, 0.0}, {2, "Deviation", 9, 0.0}, {3, "NumPts", 0, 0}};
const std::vector<FieldRow> kResultFields = {{"CamSystemPositions", "CamSystemPositionerCont"},
                                             {"CamSystemPositionsStd", "CamSystemPositionerCont"},
                                             {"Cameras", "ArrayContainer"},
                                             {"CamerasStd", "ArrayContainer"},
                                             {"Boards", "BoardsPositionerCont"},
                                             {"BoardsStd", "BoardsPositionerCont"},
                                             {"Observations", "ArrayContainer"}};

// The first list is taken by value, so the shared constant passed in stays unchanged. Base
// attributes go first because that is the order in which a container lists them: three of the
// result plus four of the model give tokens 1 to 7.
std::vector<AttrRow> concat(std::vector<AttrRow> a, const std::vector<AttrRow>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<SchemaRow>& schemas() {
  // Being local to the function, the table is built on the first call from a running test. By then
  // the constants above and String::NIL, which the rows copy, have been constructed.
  static const std::vector<SchemaRow> rows = {
      {"BoardsPositionerCont", 8, {{1, "ReferenceID", 0, 0}}, {{"Boards", "ArrayContainer"}}, 1, 0},
      {"CalibrationContainer",
       16,
       {{1, "calibrationDate", 10, String::NIL},
        {2, "calibrationTimestamp", 9, 0.0},
        {3, "serialNumber", 10, String::NIL},
        {4, "skipList", 33, kNoInts},
        {5, "trackList", 33, kNoInts}},
       {{"cameraCalibrations", "ArrayContainer"}, {"customMatrices", "ArrayContainer"}},
       5,
       1},
      {"CalibrationTargetFixMarkersCont",
       8,
       {{1, "MarkerIDs", 33, kNoInts}, {2, "MarkerCoordinates", 27, kNoPoints}},
       {},
       2,
       kNone},
      {"CalibrationTargetPlaneCont",
       8,
       {{1, "FixMarkerIDs", 33, kNoInts}, {2, "FixMarkerCoordinates", 27, kNoPoints}},
       {{"variableMarkers", "ArrayContainer"}},
       2,
       0},
      {"CameraSensorContainer_02",
       16,
       {{1, "sensorResolution", 20, SVec2d<unsigned int>{0, 0}},
        {2, "minorVersion", 0, 0},
        {3, "ddParamSC", 17, SVec2d<double>{1.0, 0.0065}},
        {4, "ddParamExp", 12, Vec3d<double>{0.25, 3.0, 5.0}}},
       kPinholeFields,
       4,
       3},
      {"CameraSensorFisheyeCont",
       16,
       {{1, "sensorResolution", 20, SVec2d<unsigned int>{0, 0}}, {2, "minorVersion", 0, 0}},
       kPinholeFields,
       2,
       3},
      {"CamSystemPositionerCont",
       8,
       {{1, "FrameIds", 33, kNoInts}, {2, "FramePositions", 45, std::vector<Mat4d<double>>{}}},
       {},
       2,
       kNone},
      {"MatrixContainer",
       16,
       {{1, "data", 26, std::vector<double>{}}, {2, "rows", 0, 0}, {3, "cols", 0, 0}, {4, "name", 10, String::NIL}},
       {},
       4,
       kNone},
      {"Observation",
       8,
       {{1, "MarkerID", 0, 0},
        {2, "BoardID", 0, 0},
        {3, "CameraID", 0, 0},
        {4, "FrameID", 0, 0},
        {5, "ScannerPositionID", 0, 0},
        {6, "RawEllipseCenter", 17, SVec2d<double>{}},
        {7, "RawEllipseWidth", 9, 0.005},
        {8, "RawEllipseHeight", 9, 0.005},
        {9, "RawEllipseAngle", 9, 0.005},
        {10, "RawEllipseRadius", 9, 0.005},
        {11, "RawEllipseDistortionCorrection", 17, SVec2d<double>{}},
        {12, "CamCoords3d", 12, Vec3d<double>{}},
        {13, "Deactivated", 11, false},
        {14, "RawDistance", 9, 0.0},
        {15, "EncoderAngles", 17, SVec2d<double>{}},
        {16, "ScanHalf", 11, false},
        {17, "Weight", 9, 1.0}},
       {},
       17,
       kNone},
      {"OptimizationResult", 8, kResultAttrs, kResultFields, 3, 6},
      {"OptimizedCalibrationBoard",
       8,
       {{1, "boardID", 0, 0}, {2, "initialized", 11, false}, {3, "trafo", 25, Mat4d<double>::identity()}},
       {{"TargetData", "AttrContainer"}},
       3,
       0},
      {"SingleCalibrationContainer", 16, {{1, "channel", 0, 0}, {2, "majorVersion", 0, 0}}, {}, 2, kNone},
      {"SingleCalibrationContainer_00", 0, {}, kPinholeFields, 0, 3},
      {"SingleCalibrationContainer_01",
       16,
       {{1, "sensorResolution", 20, SVec2d<unsigned int>{0, 0}},
        {2, "minorVersion", 0, 0},
        {3, "tableBasedCorrPtsInOneRow", 0, 10},
        {4, "tableBasedCorrValues", 31, std::vector<SVec2d<double>>{}}},
       kPinholeFields,
       4,
       3},
      {"VariablePlaneMarkerCont",
       8,
       {{1, "MarkerID", 0, 0},
        {2, "BasePoint", 12, Vec3d<double>{}},
        {3, "UDir", 12, Vec3d<double>{}},
        {4, "VDir", 12, Vec3d<double>{}},
        {5, "MarkerCoordinate", 12, Vec3d<double>{}}},
       {},
       5,
       kNone},
      {"SingleCameraCalibrationModel", 8,
       concat(kResultAttrs, {{4, "PictureList", 21, kNoStrings},
                             {5, "FrameIDs", 33, kNoInts},
                             {6, "BoardsList", 21, kNoStrings},
                             {7, "BoardIDs", 33, kNoInts}}),
       kResultFields, 7, 6},
  };
  return rows;
}

// Goes through the registry, so a class that is not registered under this name shows up as null in
// the caller. The reference count lives in the object, which is why a second SmartPtr may be built
// from the raw pointer while node still holds its own reference.
SmartPtr<AttrContainer> create(const char* className) {
  SmartPtr<Tesk_1_1::BaseNode> node = Tesk_1_1::ClassRegistry::instance().create(String(className));
  return SmartPtr<AttrContainer>(dynamic_cast<AttrContainer*>(node.get()));
}

// Counts the rows of the table; that each name can really be created is shown by the test that
// follows.
TEST(ContainerSchema, SixteenContainersAreRegistered) { EXPECT_EQ(schemas().size(), 16u); }

// Compares each freshly initialised container with its row, first by walking the attributes and
// children in order, then by asking the lookups in both directions, from name to token and from
// token to name.
TEST(ContainerSchema, InitWritesTheDeclaredAttributesDefaultsChildrenAndName) {
  for (const SchemaRow& row : schemas()) {
    SCOPED_TRACE(row.className);
    SmartPtr<AttrContainer> c = create(row.className);
    ASSERT_NE(c, nullptr);
    c->init(0, nullptr);
    // Without a name given, init() names the container after its class.
    EXPECT_EQ(c->getName().stringAnsi(), row.className);

    const std::vector<const Orvo::Attribute*> attrs = c->attributes();
    // This must stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(attrs.size(), row.attributes.size());
    for (size_t i = 0; i < attrs.size(); ++i) {
      const AttrRow& want = row.attributes[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(attrs[i]->token(), want.token);
      EXPECT_EQ(attrs[i]->name().stringAnsi(), want.name);
      EXPECT_EQ(attrs[i]->type(), want.type);
      EXPECT_EQ(attrs[i]->flags(), row.flags);
      EXPECT_TRUE(Orvo::attrValuesIdentical(attrs[i]->value(), want.defaultValue));
      // The lookups agree with the table.
      EXPECT_EQ(c->getAttrToken(String(want.name)), want.token);
      EXPECT_EQ(c->getAttrName(want.token).stringAnsi(), want.name);
      // Stops before the next line dereferences a missing definition.
      ASSERT_NE(c->getAttrDefinition(want.token), nullptr);
      EXPECT_EQ(c->getAttrDefinition(want.token)->type, want.type);
    }
    EXPECT_EQ(c->getAttrToken(L"noSuchAttribute"), kNone);
    // 99 lies above the highest token in the table, which is 17, so no container can know it. An
    // unknown token gives a NIL name and a null definition, not an error.
    EXPECT_TRUE(c->getAttrName(99).isNull());
    EXPECT_EQ(c->getAttrDefinition(99), nullptr);

    // The declared children exist straight after init(), so their number must match before the
    // loop indexes them.
    ASSERT_EQ(c->getChildCount(), row.fields.size());
    for (uint32_t i = 0; i < row.fields.size(); ++i) {
      SCOPED_TRACE(row.fields[i].name);
      ASSERT_NE(c->getField(i), nullptr);
      EXPECT_EQ(c->getField(i)->getClassType()->name().stringAnsi(), row.fields[i].childClass);
      EXPECT_EQ(c->getFieldToken(String(row.fields[i].name)), i);
      EXPECT_EQ(c->getFieldName(i).stringAnsi(), row.fields[i].name);
      // This lookup starts from the child object and not from its name or token, and gives the
      // name of the child's class.
      EXPECT_EQ(c->getFieldRegistryPrefix(c->getField(i)).stringAnsi(), row.fields[i].childClass);
    }
    EXPECT_EQ(c->getFieldToken(String::NIL), kNone);
    EXPECT_EQ(c->getFieldToken(L"noSuchField"), kNone);
    EXPECT_EQ(c->getLastAttrToken(), row.lastAttr);
    EXPECT_EQ(c->getLastFieldToken(), row.lastField);
  }
}

TEST(ContainerSchema, TablesEndWithTheirEndEntries) {
  const Orvo::AttrDefinition* attrs = Orvo::SingleCameraCalibrationModel::attrDefs();
  ASSERT_NE(attrs, nullptr);
  // The model's own table starts at 4 because tokens 1 to 3 belong to the base, so the token is
  // not an index into the table: token 5 sits at position 1.
  EXPECT_EQ(attrs[0].token, 4u);
  // The end entry follows the four real ones. Its token is one past the last, 8 after 7, and its
  // name is NIL.
  EXPECT_EQ(attrs[4].token, 8u);
  EXPECT_TRUE(attrs[4].name.isNull());
  EXPECT_EQ(attrs[4].type, 54u);
  EXPECT_EQ(attrs[4].flags, 1u);
  // A class that adds no attributes has no table at all, so code that walks the tables must allow
  // for a null pointer as well as for an end entry.
  EXPECT_EQ(Orvo::SingleCalibrationContainer_00::attrDefs(), nullptr);

  const Orvo::FieldDefinition* fields = Orvo::SingleCalibrationContainer_00::fieldDefs();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields[3].childClass.stringAnsi(), "MatrixContainer");
  EXPECT_EQ(fields[4].index, 4u);
  // In the end entry the name is NIL while the child class is an empty string that is not NIL. The
  // two states are told apart, so one cannot replace the other.
  EXPECT_TRUE(fields[4].name.isNull());
  EXPECT_FALSE(fields[4].childClass.isNull());
  EXPECT_TRUE(fields[4].childClass.isEmpty());
  // No table here although the container has four children after init(): they are not declared by
  // this class itself.
  EXPECT_EQ(Orvo::SingleCalibrationContainer_01::fieldDefs(), nullptr);
}

// Reading before init() is allowed but does not give the defaults: the points per row read 0 and
// not 10, and the weight 0.0 and not 1.0. Child getters give null at that stage, so a caller has
// to check them.
TEST(ContainerSchema, GettersGiveZeroValuesBeforeInitAndDefaultsAfter) {
  Orvo::SingleCalibrationContainer_01 table;
  Orvo::OptimizedCalibrationBoard board;
  Orvo::Observation observation;
  Orvo::MatrixContainer matrix;
  Orvo::CameraSensorContainer_02 depth;
  Orvo::SingleCameraCalibrationModel model;

  EXPECT_EQ(table.tableBasedCorrPtsInOneRow(), 0);
  EXPECT_TRUE(table.tableBasedCorrValues().empty());
  EXPECT_EQ(board.trafo(), Mat4d<double>{});
  EXPECT_EQ(observation.RawEllipseWidth(), 0.0);
  EXPECT_EQ(observation.Weight(), 0.0);
  EXPECT_EQ(depth.ddParamSC(), (SVec2d<double>{0.0, 0.0}));
  EXPECT_EQ(depth.cameraMatrix(), nullptr);
  EXPECT_EQ(model.Observations(), nullptr);
  // A missing string reads as a copy of EMPTY, not NIL.
  EXPECT_FALSE(matrix.name().isNull());
  EXPECT_TRUE(matrix.name().isEmpty());

  table.init(0, nullptr);
  board.init(0, nullptr);
  observation.init(0, nullptr);
  matrix.init(0, nullptr);
  depth.init(0, nullptr);
  model.init(0, nullptr);

  EXPECT_EQ(table.tableBasedCorrPtsInOneRow(), 10);
  EXPECT_EQ(board.trafo(), Mat4d<double>::identity());
  EXPECT_EQ(observation.RawEllipseWidth(), 0.005);
  EXPECT_EQ(observation.Weight(), 1.0);
  EXPECT_EQ(depth.ddParamSC(), (SVec2d<double>{1.0, 0.0065}));
  EXPECT_EQ(depth.ddParamExp(), (Vec3d<double>{0.25, 3.0, 5.0}));
  // After init() the name holds its real default, NIL, whereas the missing attribute read as an
  // empty string just before.
  EXPECT_TRUE(matrix.name().isNull());
  ASSERT_NE(depth.cameraMatrix(), nullptr);
  EXPECT_NE(depth.t(), nullptr);
  EXPECT_NE(model.Observations(), nullptr);
  EXPECT_NE(model.Boards(), nullptr);
  EXPECT_NE(board.TargetData(), nullptr);
}

// The original is changed in its own attributes, in a child and in its name, so that each of these
// can be seen to be either reset or carried over.
TEST(ContainerPattern, DuplicateThreeGivesDefaultsOtherTypesCopyValues) {
  Orvo::SingleCalibrationContainer_01 original;
  original.init(0, nullptr);
  original.tableBasedCorrPtsInOneRow(7);
  original.sensorResolution({640, 480});
  original.cameraMatrix()->fromCVMat(cv::Mat::eye(3, 3, CV_64F), L"K");
  original.setName(L"renamed", 0);

  // duplicate returns a raw pointer whose count is still zero. It should go straight into a
  // SmartPtr, which then becomes the first and only owner.
  const SmartPtr<Orvo::SingleCalibrationContainer_01> fresh(original.duplicate(3));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->refCount(), 1);  // the duplicate came with no reference of its own
  EXPECT_EQ(fresh->getClassType(), Orvo::SingleCalibrationContainer_01::Class());
  // Back to the default of 10 and not the 7 of the original; the resolution, the name and the
  // child matrix are reset in the same way.
  EXPECT_EQ(fresh->tableBasedCorrPtsInOneRow(), 10);
  EXPECT_EQ(fresh->sensorResolution(), (SVec2d<unsigned int>{0, 0}));
  EXPECT_EQ(fresh->getName().stringAnsi(), "SingleCalibrationContainer_01");
  ASSERT_NE(fresh->cameraMatrix(), nullptr);
  EXPECT_TRUE(fresh->cameraMatrix()->toCVMat().empty());

  const SmartPtr<Orvo::SingleCalibrationContainer_01> copy(original.duplicate(0));
  EXPECT_EQ(copy->refCount(), 1);
  EXPECT_EQ(copy->tableBasedCorrPtsInOneRow(), 7);
  EXPECT_EQ(copy->sensorResolution(), (SVec2d<unsigned int>{640, 480}));
  EXPECT_TRUE(copy->isEqualTo(original));
  ASSERT_NE(copy->cameraMatrix(), nullptr);
  // The child is copied as well and not shared, since the pointers differ while the matrices
  // agree.
  EXPECT_NE(copy->cameraMatrix(), original.cameraMatrix());
  EXPECT_EQ(cv::norm(copy->cameraMatrix()->toCVMat(), cv::Mat(cv::Mat::eye(3, 3, CV_64F))), 0.0);

  // Writing to the copy must not reach the original, which still reads 7.
  copy->tableBasedCorrPtsInOneRow(3);
  EXPECT_EQ(original.tableBasedCorrPtsInOneRow(), 7);
}

// Token 1 is found in the base and token 7 in the class itself, so a lookup has to cover both
// levels. The second half does the same for a child that no table declares.
TEST(ContainerPattern, LookupsFallBackToTheBaseAndFindDynamicChildren) {
  Orvo::SingleCameraCalibrationModel model;
  model.init(0, nullptr);
  EXPECT_EQ(model.getAttrToken(L"RMS"), 1u);
  EXPECT_EQ(model.getAttrToken(L"BoardIDs"), 7u);
  EXPECT_EQ(model.getAttrName(2).stringAnsi(), "Deviation");
  EXPECT_EQ(model.getFieldToken(L"Observations"), 6u);

  Orvo::SingleCalibrationContainer outer;
  outer.init(0, nullptr);
  // This class declares no children, so the name is unknown until addField is called, and the
  // first child added then gets token 0. Such tokens belong to the instance and not to the class.
  EXPECT_EQ(outer.getFieldToken(L"calib_00"), kNone);
  SmartPtr<Orvo::SingleCalibrationContainer_00> child(new Orvo::SingleCalibrationContainer_00);
  child->init(0, nullptr);
  outer.addField(child.get(), L"calib_00", 16);
  EXPECT_EQ(outer.getFieldToken(L"calib_00"), 0u);
  EXPECT_EQ(outer.getFieldName(0).stringAnsi(), "calib_00");
  EXPECT_EQ(outer.getFieldRegistryPrefix(child.get()).stringAnsi(), "SingleCalibrationContainer_00");
  // A null child is accepted and gives an empty prefix.
  EXPECT_TRUE(outer.getFieldRegistryPrefix(nullptr).isEmpty());
}

// Asked for a class other than its own, or for no name at all, the function returns null and does
// not pass the request on.
TEST(ContainerPattern, CheckCreateFieldMakesOnlyItsOwnClass) {
  EXPECT_EQ(Orvo::Observation::checkCreateField(L"MatrixContainer"), nullptr);
  EXPECT_EQ(Orvo::Observation::checkCreateField(String::NIL), nullptr);
  const SmartPtr<Orvo::Observation> made(Orvo::Observation::checkCreateField(L"Observation"));
  ASSERT_NE(made, nullptr);
  // The object comes without init(), so it has no attributes yet and its setters would throw until
  // the caller has called it.
  EXPECT_TRUE(made->attributes().empty());
}

TEST(ContainerPattern, ClearingTheStaticsAndBuildingThemAgainRestoresTheLookups) {
  const Tesk_1_1::OrvoClass* record = Orvo::SingleCameraCalibrationModel::Class();
  Orvo::SingleCameraCalibrationModel model;
  model.init(0, nullptr);
  // The lookup tables belong to the class and not to the object, so clearing them affects the
  // model that already exists.
  record->clearClassStatics();
  record->clearClassStatics();  // harmless twice
  EXPECT_EQ(Orvo::SingleCameraCalibrationModel::attrNames, nullptr);
  EXPECT_EQ(Orvo::SingleCameraCalibrationModel::attrDefMap, nullptr);
  // Without its tables the class reports its own names as unknown and does not fail.
  EXPECT_EQ(model.getAttrToken(L"PictureList"), kNone);
  EXPECT_EQ(model.getAttrToken(L"RMS"), 1u);  // the base's lookups still stand
  // The tables are shared by the whole process. Left cleared, they would break the name lookups of
  // this class in tests that run later.
  record->initClassStatics();
  EXPECT_EQ(model.getAttrToken(L"PictureList"), 4u);
  ASSERT_NE(model.getAttrDefinition(5), nullptr);
  EXPECT_EQ(model.getAttrDefinition(5)->name.stringAnsi(), "FrameIDs");
}

}  // namespace
