// The module's class records: start-up order, bases, create(), and the loader entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TeskBase/ClassRegistry.h"
#include "TeskMirvane/persistence/ModuleEntry.h"
#include "TeskMirvane/persistence/Observation.h"
#include "TeskMirvane/persistence/OptimizationResult.h"
#include "TeskMirvane/persistence/SingleCameraCalibrationModel.h"
#include "TeskPlatform/Afx.h"
#include "tests/persistence/ModuleFixture.h"

namespace {

using Tesk_1_1::ClassRegistry;
using Tesk_1_1::OrvoClass;
using Tesk_1_1::String;

// One expected record. base names the direct base only, so a longer chain is spelled out over
// several rows: CameraSensorLUT, CameraSensorDepthDependent, CameraSensor, BaseNode.
struct ClassRow {
  const char* name;
  const char* base;
  bool creates;  // create() gives a new object (containers) or null
};

// Registration order of the module's records: parents first, in start-up order.
const std::vector<ClassRow> kModuleClasses = {
    {"CameraSensor", "BaseNode", false},
    {"CameraSensorDepthDependent", "CameraSensor", false},
    {"CameraSensorLUT", "CameraSensorDepthDependent", false},
    {"CameraSensorExperimental", "CameraSensorDepthDependent", false},
    {"CameraSensorFisheyeCV", "CameraSensor", false},
    {"CameraSensorSimpleCV", "CameraSensor", false},
    {"CamSystemPositioner", "BaseNode", false},
    {"BoardsPositionerCont", "AttrContainer", true},
    {"CalibrationContainer", "AttrContainer", true},
    {"CalibrationTargetFixMarkersCont", "AttrContainer", true},
    {"CalibrationTargetPlaneCont", "AttrContainer", true},
    {"SingleCalibrationContainer_00", "AttrContainer", true},
    {"CameraSensorContainer_02", "SingleCalibrationContainer_00", true},
    {"CameraSensorFisheyeCont", "SingleCalibrationContainer_00", true},
    {"CamSystemPositionerCont", "AttrContainer", true},
    {"MatrixContainer", "AttrContainer", true},
    {"Observation", "AttrContainer", true},
    {"OptimizationResult", "AttrContainer", true},
    {"OptimizedCalibrationBoard", "AttrContainer", true},
    {"SingleCalibrationContainer", "AttrContainer", true},
    {"SingleCalibrationContainer_01", "SingleCalibrationContainer_00", true},
    {"VariablePlaneMarkerCont", "AttrContainer", true},
    {"SingleCameraCalibrationModel", "OptimizationResult", true},
    {"EllipseDetectionDistortionCorrection", "BaseNode", false},
    {"EllipseFitOptimizer", "BaseNode", false},
    {"IndependentFramePositions", "CamSystemPositioner", false},
    {"LinearTableFramePositions", "CamSystemPositioner", false},
    {"ProjectorQuasiCamera", "CameraSensor", false},
    {"SingleCameraCalibration", "CameraSensor", false},
    {"SingleCameraCalibration_01", "SingleCameraCalibration", false},
    {"TurnTableFramePositions", "CamSystemPositioner", false},
};

// Picks this module's records out of the shared registry by the address of their module. The
// registry's order is kept, so record i can be compared with row i of the table.
std::vector<const OrvoClass*> moduleRecords() {
  std::vector<const OrvoClass*> out;
  for (const OrvoClass* r : ClassRegistry::instance().records()) {
    if (&r->module() == &thisModule()) out.push_back(r);
  }
  return out;
}

TEST(ModuleRegistration, RecordsRegisterParentsFirstInStartUpOrder) {
  // Pins the table itself. Without it, a class dropped from both the module and the table would go
  // unnoticed, as the sizes below would still agree.
  ASSERT_EQ(kModuleClasses.size(), 31u);
  const std::vector<const OrvoClass*> records = moduleRecords();
  // Has to stop the test on a mismatch, because the loop runs over the records but indexes the
  // table.
  ASSERT_EQ(records.size(), kModuleClasses.size());
  std::vector<std::string> seen;
  for (size_t i = 0; i < records.size(); ++i) {
    const ClassRow& row = kModuleClasses[i];
    const OrvoClass* record = records[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(record->name().stringAnsi(), row.name);
    ASSERT_NE(record->base(), nullptr);
    EXPECT_EQ(record->base()->name().stringAnsi(), row.base);
    // A base of this module must already have been registered.
    if (&record->base()->module() == &thisModule()) {
      // seen holds the rows before this one. CameraSensorLUT at index 2 finds its base at index 1;
      // BaseNode and AttrContainer are not rows of the table, so they are not looked up.
      EXPECT_NE(std::find(seen.begin(), seen.end(), row.base), seen.end());
    }
    EXPECT_EQ(record->version(), Tesk_1_1::ClassVersion{});
    // Derivation is reflexive: a class counts as derived from itself.
    EXPECT_TRUE(record->isDerivedFrom(record));
    EXPECT_TRUE(record->isDerivedFrom(Tesk_1_1::BaseNode::Class()));
    // Added only after the checks, so that a class cannot pass as its own, already registered
    // base.
    seen.push_back(row.name);
  }
}

TEST(ModuleRegistration, CreateGivesUninitialisedContainersAndNullOtherwise) {
  for (const ClassRow& row : kModuleClasses) {
    SCOPED_TRACE(row.name);
    const Tesk_1_1::SmartPtr<Tesk_1_1::BaseNode> created = ClassRegistry::instance().create(String(row.name));
    // Null is the expected answer for these rows, not an error. The checks below need an object,
    // hence the continue.
    if (!row.creates) {
      EXPECT_EQ(created, nullptr);
      continue;
    }
    ASSERT_NE(created, nullptr);
    // Compares record pointers, not names: the new object must report the very record that the
    // registry finds under its name.
    EXPECT_EQ(created->getClassType(), ClassRegistry::instance().find(String(row.name)));
    const auto* container = dynamic_cast<const Orvo::AttrContainer*>(created.get());
    ASSERT_NE(container, nullptr);
    // create() leaves init() to the caller, so there is nothing inside yet.
    // SingleCameraCalibrationModel, for one, has no children here but 7 once init() has run.
    EXPECT_TRUE(container->attributes().empty());
    EXPECT_EQ(container->getChildCount(), 0u);
  }
}

TEST(ModuleRegistration, ClassIsStableAndDerivationFollowsTheBases) {
  // Class() must give the same pointer on each call, as the other checks compare records by
  // address.
  EXPECT_EQ(Orvo::Observation::Class(), Orvo::Observation::Class());
  EXPECT_EQ(Orvo::Observation::Class(), ClassRegistry::instance().find(L"Observation"));
  const OrvoClass* model = Orvo::SingleCameraCalibrationModel::Class();
  EXPECT_TRUE(model->isDerivedFrom(Orvo::OptimizationResult::Class()));
  EXPECT_TRUE(model->isDerivedFrom(Orvo::AttrContainer::Class()));
  // Derivation runs one way only, from the derived class to its base. Two classes that merely
  // share AttrContainer are unrelated, and a null argument gives false.
  EXPECT_FALSE(Orvo::OptimizationResult::Class()->isDerivedFrom(model));
  EXPECT_FALSE(Orvo::Observation::Class()->isDerivedFrom(Orvo::OptimizationResult::Class()));
  EXPECT_FALSE(model->isDerivedFrom(nullptr));
  const OrvoClass* lut = ClassRegistry::instance().find(L"CameraSensorLUT");
  ASSERT_NE(lut, nullptr);
  EXPECT_TRUE(lut->isDerivedFrom(ClassRegistry::instance().find(L"CameraSensorDepthDependent")));
  EXPECT_TRUE(lut->isDerivedFrom(ClassRegistry::instance().find(L"CameraSensor")));
  // Both classes derive from CameraSensorDepthDependent, but siblings are not derived from each
  // other.
  EXPECT_FALSE(lut->isDerivedFrom(ClassRegistry::instance().find(L"CameraSensorExperimental")));
  EXPECT_FALSE(lut->isDerivedFrom(Orvo::AttrContainer::Class()));

  Orvo::SingleCameraCalibrationModel instance;
  // Asked through a base reference, so that the answer has to come from the object's real class
  // and not from the static type.
  const Tesk_1_1::BaseNode& asNode = instance;
  EXPECT_EQ(asNode.getClassType(), model);
}

// Calls DllMain by hand on the module that the fixture loaded, and so changes state that all tests
// of the program share. The steps build on each other, and the last attach must succeed, or later
// tests run without the class statics.
TEST(ModuleEntry, RefusedAttachesAndThreadReasons) {
  void* handle = mirvane_test::moduleHandle();
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(thisModule().isInitialised());
  // A reference, so the later checks of hModule see what each DllMain call did to the live record.
  AFX_EXTENSION_MODULE& record = mirvaneExtensionModule();
  ASSERT_EQ(record.hModule, handle);

  // Thread reasons change nothing.
  EXPECT_EQ(DllMain(handle, DLL_THREAD_ATTACH, nullptr), TRUE);
  EXPECT_EQ(DllMain(handle, DLL_THREAD_DETACH, nullptr), TRUE);
  EXPECT_TRUE(thisModule().isInitialised());
  EXPECT_EQ(record.hModule, handle);
  EXPECT_NE(Orvo::Observation::attrNames, nullptr);

  // A refused module init never reaches the extension record.
  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), FALSE);
  EXPECT_EQ(record.hModule, handle);

  // A refused extension init returns FALSE; the detach that follows is harmless, also twice.
  EXPECT_EQ(DllMain(handle, DLL_PROCESS_DETACH, nullptr), TRUE);
  // The detach tears down the class statics. attrNames therefore serves below as the sign of
  // whether they exist.
  EXPECT_EQ(Orvo::Observation::attrNames, nullptr);
  // Arms a single failure, which the very next attach uses up. It has to stand after the detach
  // and directly before that attach; the attach at the end of the test succeeds again without any
  // reset.
  Tesk_1_1::failNextAfxInit();
  EXPECT_EQ(DllMain(handle, DLL_PROCESS_ATTACH, nullptr), FALSE);
  EXPECT_EQ(DllMain(handle, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(DllMain(handle, DLL_PROCESS_DETACH, nullptr), TRUE);
  // Neither the failed attach nor the two detaches may leave the module marked as initialised.
  EXPECT_FALSE(thisModule().isInitialised());

  // Attaching again restores the statics for the other tests.
  ASSERT_EQ(DllMain(handle, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_TRUE(thisModule().isInitialised());
  EXPECT_NE(Orvo::Observation::attrNames, nullptr);
  EXPECT_EQ(record.hModule, handle);
}

}  // namespace
