// Uses the installed module as a host would: the class registry and the persistent containers.
#include <iostream>

#include "OrvoLib/OrvoLib.h"
#include "TeskBase/TeskBase.h"
#include "TeskMirvane/persistence/Observation.h"

int main() {
  Tesk_1_1::SmartPtr<Tesk_1_1::BaseNode> node = Tesk_1_1::ClassRegistry::instance().create(L"ArrayContainer");
  auto* container = dynamic_cast<Orvo::AttrContainer*>(node.get());
  if (!container) {
    std::cerr << "consumer: could not create a container by name\n";
    return 1;
  }
  container->init(0, nullptr);
  std::cout << "consumer: created " << container->getClassType()->name() << "\n";

  // A module class by name, used through its own header.
  Tesk_1_1::SmartPtr<Tesk_1_1::BaseNode> created = Tesk_1_1::ClassRegistry::instance().create(L"Observation");
  auto* observation = Orvo::containerCast<Orvo::Observation>(dynamic_cast<Orvo::AttrContainer*>(created.get()));
  if (!observation) {
    std::cerr << "consumer: could not create an Observation by name\n";
    return 1;
  }
  observation->init(0, nullptr);
  observation->MarkerID(1017);
  if (observation->MarkerID() != 1017 || observation->Weight() != 1.0) {
    std::cerr << "consumer: the Observation does not hold its values\n";
    return 1;
  }
  std::cout << "consumer: created " << observation->getClassType()->name() << " with MarkerID "
            << observation->MarkerID() << "\n";
  return 0;
}
