// Demo part: a pinhole camera written as a stored calibration (JSON) and as a binary camera
// record, both read back through the camera factories, and the three cameras compared on a few
// projected and back-projected points.
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <opencv2/core.hpp>
#include <ostream>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "host/demo/Demo.h"
#include "host/demo/DemoStorage.h"

namespace mirvane_host {

namespace {

using Tesk_1_1::SmartPtr;

// Sends a pinhole camera with fixed parameters through a JSON file and a binary file and checks
// that both reloaded cameras behave like the original. All three project the same world points.
// The binary camera then turns the original's pixels back into viewing rays, which are extended to
// the known distances and must meet the world points again. Both files have to read back before
// any of this starts, since the reloaded cameras are dereferenced without further tests.
Orvo::SingleCameraCalibration::BasicRepresentationType demoPinhole() {
  Orvo::SingleCameraCalibration::BasicRepresentationType b;
  b.fx = 1210.0;
  b.fy = 1208.5;
  b.cx = 641.2;
  b.cy = 511.7;
  b.k1 = -0.11;
  b.k2 = 0.045;
  b.p1 = 0.0006;
  b.p2 = -0.0003;
  b.k3 = -0.006;
  b.t0 = 0.05;
  b.t1 = -0.02;
  b.t2 = 0.4;
  b.r0 = 0.02;
  b.r1 = -0.08;
  b.r2 = 0.01;
  return b;
}

}  // namespace

void demoCamera(DemoContext& ctx) {
  const Orvo::SingleCameraCalibration camera(demoPinhole());
  const auto jsonFile = ctx.outDir / "camera-pinhole.json";
  const auto binaryFile = ctx.outDir / "camera-pinhole.bin";
  size_t bytes = 0;
  const SmartPtr<const Orvo::CameraSensor> fromJson = throughJson(camera, jsonFile);
  const SmartPtr<const Orvo::CameraSensor> fromBinary = throughBinary(camera, binaryFile, bytes);
  ctx.out << "[camera] pinhole camera written to " << jsonFile.string() << " and " << binaryFile.string() << " ("
          << bytes << " bytes)\n";
  if (!ctx.check(fromJson && fromBinary)) {
    ctx.out << "[camera] reading back FAILED (" << (fromJson ? "" : "stored calibration ")
            << (fromBinary ? "" : "binary record") << ")\n";
    return;
  }

  const std::vector<cv::Point3d> world{{0.0, 0.0, 1.5}, {0.25, -0.15, 2.0}, {-0.4, 0.3, 2.5}, {0.6, 0.45, 3.0}};
  std::vector<cv::Point2d> pixels, pixelsJson, pixelsBinary;
  camera.projectPoints(world, pixels, true, false);
  fromJson->projectPoints(world, pixelsJson, true, false);
  fromBinary->projectPoints(world, pixelsBinary, true, false);

  // Back-projection: the viewing rays of the pixels, met at each point's depth along the ray.
  std::vector<cv::Point3d> rays;
  fromBinary->rayReconstruction(pixels, rays, true, cv::noArray());
  // The origin of the camera frame, moved into the world frame, is the point where all viewing
  // rays start.
  const cv::Point3d centre = fromBinary->from(cv::Point3d(0, 0, 0));

  double projectionDiff = 0, backDiff = 0;
  ctx.out << std::fixed << std::setprecision(4);
  ctx.out << "  world point              pixel (original)        pixel (json)            pixel (binary)   "
             "       back-projected\n";
  for (size_t i = 0; i < world.size(); ++i) {
    // This is the length along the ray, not the z depth. A point at (3, 0, 4) in the camera frame
    // has depth 4 but lies 5 away, and a unit ray scaled by 4 would stop short of it.
    const double distance = cv::norm(world[i] - centre);
    const cv::Point3d back = centre + rays[i] * distance;
    // Both reloaded cameras are measured against the original, so one maximum covers the worse of
    // the two.
    projectionDiff =
        std::max({projectionDiff, cv::norm(pixelsJson[i] - pixels[i]), cv::norm(pixelsBinary[i] - pixels[i])});
    backDiff = std::max(backDiff, cv::norm(back - world[i]));
    ctx.out << "  " << world[i] << "   " << pixels[i] << "   " << pixelsJson[i] << "   " << pixelsBinary[i] << "   "
            << back << "\n";
  }
  // Leaves the fixed notation of the table, in which a difference such as 2e-13 would print as
  // 0.0000.
  ctx.out << std::defaultfloat << std::setprecision(3);
  ctx.check(projectionDiff < 1e-9 && backDiff < 1e-9);
  ctx.out << "[camera] reloaded cameras agree to " << projectionDiff << " px; back-projection error " << backDiff
          << " (world units)\n";
}

}  // namespace mirvane_host
