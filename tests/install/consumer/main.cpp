// Uses the installed module as a host would: the class registry and the persistent containers.
#include <iostream>

#include "OrvoLib/OrvoLib.h"
#include "TeskBase/TeskBase.h"

int main() {
  Tesk_1_1::SmartPtr<Tesk_1_1::BaseNode> node = Tesk_1_1::ClassRegistry::instance().create(L"ArrayContainer");
  auto* container = dynamic_cast<Orvo::AttrContainer*>(node.get());
  if (!container) {
    std::cerr << "consumer: could not create a container by name\n";
    return 1;
  }
  container->init(0, nullptr);
  std::cout << "consumer: created " << container->getClassType()->name() << "\n";
  return 0;
}
