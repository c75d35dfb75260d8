/*
 * Defines the layout of a stored calibration result and moves observation lists in and out of it.
 * Observations are copied both ways, so later changes to the caller's objects or to the returned
 * ones do not reach the stored result.
 */
#include "TeskMirvane/persistence/OptimizationResult.h"

#include "OrvoLib/Exceptions.h"

namespace Orvo {

MIRVANE_DEFINE_CONTAINER(OptimizationResult, AttrContainer)

const Mirvane::AttributeTable* OptimizationResult::attributeTable() {
  static const Mirvane::AttributeTable table(1, 8, {{L"RMS", 0.0}, {L"Deviation", 0.0}, {L"NumPts", 0}});
  return &table;
}

const Mirvane::FieldTable* OptimizationResult::fieldTable() {
  // The position here is the child index, so Cameras is 2 and Observations 6; the class accessors
  // and the two methods below use these numbers directly.
  static const Mirvane::FieldTable table({
      {L"CamSystemPositions", &CamSystemPositionerCont::Class},
      {L"CamSystemPositionsStd", &CamSystemPositionerCont::Class},
      {L"Cameras", &ArrayContainer::Class},
      {L"CamerasStd", &ArrayContainer::Class},
      {L"Boards", &BoardsPositionerCont::Class},
      {L"BoardsStd", &BoardsPositionerCont::Class},
      {L"Observations", &ArrayContainer::Class},
  });
  return &table;
}

void OptimizationResult::setObservations(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations) {
  constexpr uint32_t kObservationsField = 6;
  // No child exists until init, so the count is tested first; index 6 needs at least seven
  // children.
  if (getChildCount() <= kObservationsField || !isDeclaredField(kObservationsField)) {
    ORVO_THROW(L"Result not initialised: no Observations child");
  }
  // The whole list is checked before any copying starts.
  for (const auto& observation : observations) {
    if (!observation) ORVO_THROW(L"Null observation in list");
  }
  // Built aside and swapped in last, so a failing copy leaves the stored list as it was.
  Tesk_1_1::SmartPtr<ArrayContainer> array(new ArrayContainer(0, nullptr));
  array->init(0, nullptr);
  uint64_t index = 0;
  for (const auto& observation : observations) {
    Tesk_1_1::String name(L"Obs_");
    name << index++;
    Tesk_1_1::SmartPtr<AttrContainer> copy(observation->duplicate(0));
    array->addField(copy.get(), name, kDynamicFieldFlags);
  }
  // Takes the place of the array that init created or an earlier call stored.
  setField(kObservationsField, array.get());
}

std::vector<Tesk_1_1::SmartPtr<Observation>> OptimizationResult::getObservations() const {
  std::vector<Tesk_1_1::SmartPtr<Observation>> result;
  const ArrayContainer* array = containerCast<ArrayContainer>(getField(6));
  if (!array) return result;
  for (uint32_t i = 0; i < array->getChildCount(); ++i) {
    if (const Observation* observation = containerCast<Observation>(array->getField(i))) {
      result.emplace_back(observation->duplicate(0));
    }
  }
  return result;
}

}  // namespace Orvo
