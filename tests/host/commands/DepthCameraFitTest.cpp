// Depth-dependent start cameras, and their look-up-table variant, on the sim rig (board points in
// millimetres, the pinhole truth is the depth model with depth constant 0). With the reference
// depth in the scene's unit the fit converges to the noise and recovers the truth. With a
// reference depth of 1.5 (a camera made for metres) the depth ratio is the same at every depth,
// so the depth constant only trades against the focal lengths and radial terms: the cost keeps
// falling along that valley towards c = d0 (100 iterations and more, all steps taken, far below
// what the RMS shows), so such a start is refused before the fit; with the depth constant fixed it
// converges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"
#include "host/commands/Calibrate.h"
#include "host/demo/RigInput.h"

namespace {

using namespace mirvane_host;
using Tesk_1_1::SmartPtr;

constexpr int kDepthConstant = 19;  // entries of the depth model's parameter vector
constexpr int kReferenceDepth = 18;

struct Case {
  const char* name;
  bool lookupTable;
  double referenceDepth, depthConstant;
  bool fixDepthConstant;
  const char* termination;
};

// The pinhole start of the rig input as a depth model: the same 15 values, then eF, eK1, eK2 at
// their defaults and the depth terms of the case.
SmartPtr<const Orvo::CameraSensor> depthStart(const Orvo::CameraSensor& pinhole, const Case& c) {
  std::vector<int> indexMap;
  std::vector<double> p = pinhole.getParamsVector(indexMap);
  p.resize(15);
  p.insert(p.end(), {0.25, 3.0, 5.0, c.referenceDepth, c.depthConstant});
  const cv::Matx33d K(p[0], 0, p[2], 0, p[1], p[3], 0, 0, 1);
  const cv::Vec3d t(p[9], p[10], p[11]), r(p[12], p[13], p[14]);
  SmartPtr<Orvo::CameraSensorDepthDependent> camera;
  if (c.lookupTable)
    camera = new Orvo::CameraSensorLUT(K, cv::noArray(), r, t);
  else
    camera = new Orvo::CameraSensorDepthDependent(K, cv::noArray(), r, t);
  EXPECT_EQ(camera->initFromParamsVector(p), 0);
  if (c.fixDepthConstant) camera->setFixedParameter(kDepthConstant);
  return camera;
}

TEST(DepthCameraFit, ConvergesWithDepthTermsInTheScenesUnitOnly) {
  const double sigma = 0.1;
  const mirvane_sim::RigScene scene = mirvane_sim::makeRigScene(mirvane_sim::singleCameraOptions(8, sigma));
  const mirvane_sim::RigCamera& truth = scene.cameras[0];
  const Case cases[] = {
      {"depth model, millimetres", false, 550, 100, false, "CONVERGENCE"},
      {"look-up table, millimetres", true, 550, 100, false, "CONVERGENCE"},
      {"depth model, metres", false, 1.5, 0.3, false, "refused"},
      {"look-up table, metres", true, 1.5, 0.3, false, "refused"},
      {"depth model, metres, depth constant fixed", false, 1.5, 0.3, true, "CONVERGENCE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationInput input = rigInput(scene);
    input.cameras[truth.id] = depthStart(*input.cameras.at(truth.id), c);
    FitOptions options;
    if (std::string(c.termination) == "refused") {
      try {
        calibrate(input, options);
        ADD_FAILURE() << "not refused";
      } catch (const Refusal& e) {
        EXPECT_NE(std::string(e.what()).find("its reference depth 1.5 lies far outside the depths at which it sees "
                                             "the boards"),
                  std::string::npos)
            << e.what();
      }
      continue;
    }
    const CalibrationOutcome outcome = calibrate(input, options);
    const FitSummary& fit = outcome.fit;
    ASSERT_TRUE(fit.usable) << fit.message;
    EXPECT_EQ(fit.termination, c.termination) << fit.message;

    // Every case ends at the noise: an RMS alone does not tell a converged fit.
    const double m = outcome.layout.numResiduals, n = fit.freeParameters;
    const double predicted = sigma * std::sqrt((m - n) / m);
    EXPECT_NEAR(fit.finalRms / predicted, 1.0, 0.05);

    std::vector<int> indexMap;
    const std::vector<double> estimate = outcome.cams->getCalibration(truth.id)->getParamsVector(indexMap);
    const std::vector<double> sd = cameraDeviations(outcome, truth.id);
    // The focal length at the middle of the scene's depths, where the truth's holds.
    const double z = 550, d0 = estimate[kReferenceDepth], depthConstant = estimate[kDepthConstant];
    const double scale = std::pow((d0 - depthConstant) * z / ((z - depthConstant) * d0), estimate[15]);
    EXPECT_LT(fit.iterations, 60);
    EXPECT_LT(std::abs(scale * estimate[0] - truth.cameraMatrix(0, 0)), 4 * scale * sd[0]);
    EXPECT_LT(std::abs(scale * estimate[1] - truth.cameraMatrix(1, 1)), 4 * scale * sd[1]);
    if (!c.fixDepthConstant) {
      EXPECT_LT(std::abs(depthConstant), 4 * sd[kDepthConstant]);
    }
    std::printf(
        "%s: %s after %d iterations, RMS %.4g (predicted %.4g), fx %.2f +- %.3g (at depth %g: %.2f, truth %.2f), c "
        "%.4g +- %.2g\n",
        c.name, fit.termination.c_str(), fit.iterations, fit.finalRms, predicted, estimate[0], sd[0], z,
        scale * estimate[0], truth.cameraMatrix(0, 0), depthConstant, sd[kDepthConstant]);
  }
}

}  // namespace
