// Demo part: the framework stand-in on its own: a small container tree to JSON and back.
#include <ostream>

#include "OrvoLib/OrvoLib.h"
#include "host/demo/Demo.h"

namespace mirvane_host {

// Builds a root container with three named children, saves it as JSON, loads the file into a
// second tree and compares the two with isEqualTo. Anything lost in writing or reading shows as
// DIFFERENT and fails the check.
void demoFramework(DemoContext& ctx) {
  using Tesk_1_1::SmartPtr;
  SmartPtr<Orvo::ArrayContainer> root(new Orvo::ArrayContainer());
  root->init(0, nullptr);
  root->setName(L"demo tree", 0);
  for (int i = 0; i < 3; ++i) {
    SmartPtr<Orvo::ArrayContainer> child(new Orvo::ArrayContainer());
    child->init(0, nullptr);
    Tesk_1_1::String name(L"child_");
    // The index is appended, so the siblings get the distinct names child_0, child_1 and child_2.
    name << i;
    root->addField(child.get(), name, Orvo::AttrContainer::kDynamicFieldFlags);
  }
  const auto path = ctx.outDir / "framework-tree.json";
  Orvo::saveJsonFile(path, *root);
  SmartPtr<Orvo::AttrContainer> back = Orvo::loadJsonFile(path);
  ctx.out << "[framework] wrote " << path.string() << " (" << root->getChildCount()
          << " children) and read it back: " << (ctx.check(back->isEqualTo(*root)) ? "identical" : "DIFFERENT") << "\n";
}

}  // namespace mirvane_host
