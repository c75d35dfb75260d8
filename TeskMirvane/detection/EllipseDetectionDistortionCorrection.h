#pragma once
// Prediction of the shift between a projected circle's centre and the centre of its image
// ellipse. Registered with the class registry; the prediction itself is added later.

#include "TeskBase/BaseNode.h"
#include "TeskMirvane/persistence/ModuleEntry.h"

namespace Orvo {

class EllipseDetectionDistortionCorrection : public Tesk_1_1::BaseNode {
  MIRVANE_DECLARE_CLASS(EllipseDetectionDistortionCorrection)

 public:
  EllipseDetectionDistortionCorrection() = default;
  ~EllipseDetectionDistortionCorrection() override;
};

}  // namespace Orvo
