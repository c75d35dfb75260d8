// Start-up order of the module's class records: built by static initialisation when the library is
// loaded, before the loader entry runs. Each record first builds its base's, so a parent is always
// registered before its children; the records and tables are destroyed in reverse order at unload,
// the module object last.
#include "TeskMirvane/calibration/CamSystemPositioner.h"
#include "TeskMirvane/calibration/IndependentFramePositioner.h"
#include "TeskMirvane/calibration/LinearTableFramePositions.h"
#include "TeskMirvane/calibration/TurnTableFramePositions.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/CameraSensorExperimental.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"
#include "TeskMirvane/detection/EllipseDetectionDistortionCorrection.h"
#include "TeskMirvane/detection/EllipseFitOptimizer.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "TeskMirvane/persistence/CalibrationContainer.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"
#include "TeskMirvane/persistence/CamSystemPositionerCont.h"
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"
#include "TeskMirvane/persistence/CameraSensorFisheyeCont.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/ModuleEntry.h"
#include "TeskMirvane/persistence/Observation.h"
#include "TeskMirvane/persistence/OptimizationResult.h"
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"
#include "TeskMirvane/persistence/SingleCameraCalibrationModel.h"
#include "TeskMirvane/persistence/VariablePlaneMarkerCont.h"

namespace {

// A container's record, then its attribute table, then its field table (which obtains the records
// of its child classes).
template <class X>
void registerContainer() {
  X::Class();
  X::attributeTable();
  X::fieldTable();
}

struct ModuleClasses {
  ModuleClasses() {
    thisModule();
    // Builds CameraSensor and CameraSensorDepthDependent first.
    Orvo::CameraSensorLUT::Class();
    Orvo::CameraSensor::Class();
    Orvo::CameraSensorDepthDependent::Class();
    Orvo::CameraSensorExperimental::Class();
    Orvo::CameraSensorFisheyeCV::Class();
    Orvo::CameraSensorSimpleCV::Class();
    Orvo::CamSystemPositioner::Class();

    registerContainer<Orvo::BoardsPositionerCont>();
    registerContainer<Orvo::CalibrationContainer>();
    registerContainer<Orvo::CalibrationTargetFixMarkersCont>();
    registerContainer<Orvo::CalibrationTargetPlaneCont>();
    registerContainer<Orvo::CameraSensorContainer_02>();
    registerContainer<Orvo::CameraSensorFisheyeCont>();
    registerContainer<Orvo::CamSystemPositionerCont>();
    registerContainer<Orvo::MatrixContainer>();
    registerContainer<Orvo::Observation>();
    registerContainer<Orvo::OptimizationResult>();
    registerContainer<Orvo::OptimizedCalibrationBoard>();
    registerContainer<Orvo::SingleCalibrationContainer>();
    registerContainer<Orvo::SingleCalibrationContainer_00>();
    registerContainer<Orvo::SingleCalibrationContainer_01>();
    registerContainer<Orvo::VariablePlaneMarkerCont>();
    registerContainer<Orvo::SingleCameraCalibrationModel>();

    Orvo::EllipseDetectionDistortionCorrection::Class();
    Orvo::EllipseFitOptimizer::Class();
    Orvo::IndependentFramePositions::Class();
    Orvo::LinearTableFramePositions::Class();
    Orvo::ProjectorQuasiCamera::Class();
    Orvo::SingleCameraCalibration_01::Class();  // builds SingleCameraCalibration first
    Orvo::TurnTableFramePositions::Class();
    Orvo::SingleCameraCalibration::Class();
  }
};
const ModuleClasses moduleClasses;

}  // namespace
