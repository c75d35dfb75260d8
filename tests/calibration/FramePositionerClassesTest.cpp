/*
 * Checks how the frame positioner classes are registered: the record from a class's own Class() is
 * compared with its expected name, base and version, and with what the registry finds under that
 * name.
 */
#include <gtest/gtest.h>

#include "TeskBase/ClassRegistry.h"
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "TeskMirvane/calibration/LinearTableFramePositions.h"
#include "TeskMirvane/calibration/TurnTableFramePositions.h"

namespace {

TEST(FramePositionerClasses, RegisteredUnderTheirNamesWithTheirBases) {
  const struct {
    const Tesk_1_1::OrvoClass* record;
    const wchar_t* name;
    const Tesk_1_1::OrvoClass* base;
  } cases[] = {
      {Orvo::CamSystemPositioner::Class(), L"CamSystemPositioner", Tesk_1_1::BaseNode::Class()},
      {Orvo::IndependentFramePositions::Class(), L"IndependentFramePositions", Orvo::CamSystemPositioner::Class()},
      {Orvo::LinearTableFramePositions::Class(), L"LinearTableFramePositions", Orvo::CamSystemPositioner::Class()},
      {Orvo::TurnTableFramePositions::Class(), L"TurnTableFramePositions", Orvo::CamSystemPositioner::Class()},
  };
  for (const auto& c : cases) {
    // A null record ends the whole test here, before the lines below dereference it.
    ASSERT_NE(c.record, nullptr);
    EXPECT_EQ(c.record->name(), Tesk_1_1::String(c.name));
    EXPECT_EQ(c.record->base(), c.base);
    EXPECT_EQ(c.record->create(), nullptr);  // not created by name
    // Pointers are compared, so the registry must hand back the same record as Class(), not an
    // equal copy.
    EXPECT_EQ(Tesk_1_1::ClassRegistry::instance().find(c.name), c.record);
    EXPECT_EQ(c.record->version(), Tesk_1_1::ClassVersion{});
  }
}

}  // namespace
