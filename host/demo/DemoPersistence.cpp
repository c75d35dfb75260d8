// Demo part: the module loaded as a host loads it, its registered classes, and a stored camera
// calibration written to JSON and read back.
#include <dlfcn.h>

#include <opencv2/core.hpp>
#include <ostream>
#include <string>

#include "OrvoLib/Persistence.h"
#include "TeskBase/ClassRegistry.h"
#include "TeskMirvane/persistence/ModuleEntry.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"
#include "TeskPlatform/ModuleLoader.h"
#include "host/demo/Demo.h"

namespace mirvane_host {

namespace {

// The file of the module library this program is linked with.
std::string modulePath() {
  // dladdr finds the loaded library that contains a given address, and DllMain serves as an
  // address inside the module. The result is an empty string when the lookup fails or gives no
  // file name.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DllMain), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

// Nests a version 00 calibration inside the outer container. The field name calib_00 is the key by
// which demoPersistence finds it again, so the two places have to change together.
Tesk_1_1::SmartPtr<Orvo::SingleCalibrationContainer> storedPinholeCalibration() {
  using Tesk_1_1::SmartPtr;
  SmartPtr<Orvo::SingleCalibrationContainer> outer(new Orvo::SingleCalibrationContainer);
  outer->init(0, nullptr);
  outer->majorVersion(0);
  SmartPtr<Orvo::SingleCalibrationContainer_00> calib(new Orvo::SingleCalibrationContainer_00);
  calib->init(0, nullptr);
  // Values are listed row by row: focal lengths 1200 and 1198.5, principal point (640, 480). The
  // unequal focal lengths would reveal a swap of the two when the matrix is printed.
  calib->cameraMatrix()->fromCVMat((cv::Mat_<double>(3, 3) << 1200, 0, 640, 0, 1198.5, 480, 0, 0, 1), L"cameraMatrix");
  calib->distortion()->fromCVMat((cv::Mat_<double>(1, 5) << -0.12, 0.031, 0.0004, -0.0002, 0.0), L"distortion");
  calib->r()->fromCVMat(cv::Mat::eye(3, 3, CV_64F), L"r");
  calib->t()->fromCVMat((cv::Mat_<double>(3, 1) << 0.0, 0.0, 0.0), L"t");
  outer->addField(calib.get(), L"calib_00", Orvo::AttrContainer::kDynamicFieldFlags);
  return outer;
}

}  // namespace

// Loads the module by its own path, lists the classes it registered, then stores a calibration and
// reads it back. Loading comes first; when it fails, the function returns before the registry or
// the containers are touched.
void demoPersistence(DemoContext& ctx) {
  const std::string path = modulePath();
  const Tesk_1_1::ModuleLoader::Result loaded = Tesk_1_1::ModuleLoader::load(path);
  if (!ctx.check(static_cast<bool>(loaded))) {
    ctx.out << "[persistence] could not load the module " << path << ": " << loaded.error << "\n";
    return;
  }
  // The module stays attached for the rest of the demo, as in a host.
  ctx.out << "[persistence] loaded " << path << "\n";

  int count = 0;
  for (const Tesk_1_1::OrvoClass* record : Tesk_1_1::ClassRegistry::instance().records()) {
    // The registry may also hold classes of other modules. Modules are told apart by the address
    // of their object, so only classes belonging to this one are listed and counted.
    if (&record->module() != &thisModule()) continue;
    ++count;
    ctx.out << "  " << record->name() << " : " << (record->base() ? record->base()->name() : Tesk_1_1::String(L"-"))
            << (record->isDerivedFrom(Orvo::AttrContainer::Class()) ? "  (container)" : "") << "\n";
  }
  // The expected number is fixed here, so registering or removing a class in the module means
  // changing it too.
  ctx.check(count == 31);
  ctx.out << "[persistence] " << count << " registered classes\n";

  const auto stored = storedPinholeCalibration();
  const auto file = ctx.outDir / "stored-calibration.json";
  Orvo::saveJsonFile(file, *stored);
  const Tesk_1_1::SmartPtr<Orvo::AttrContainer> back = Orvo::loadJsonFile(file);
  // Both casts yield plain pointers into the loaded tree, which back has to keep alive while they
  // are used.
  const auto* outer = Orvo::containerCast<Orvo::SingleCalibrationContainer>(back.get());
  const auto* calib =
      outer ? Orvo::containerCast<Orvo::SingleCalibrationContainer_00>(outer->getField(L"calib_00")) : nullptr;
  ctx.out << "[persistence] wrote " << file.string()
          << " and read it back: " << (ctx.check(back->isEqualTo(*stored)) ? "identical" : "DIFFERENT") << "\n";
  // calib can only be non-null when outer is, so outer needs no test of its own. A failed cast
  // merely skips the printout; the check above rests on isEqualTo.
  if (calib) {
    ctx.out << "  majorVersion " << outer->majorVersion() << ", calib_00 cameraMatrix =\n"
            << calib->cameraMatrix()->toCVMat() << "\n";
  }
}

}  // namespace mirvane_host
