// Demo part: a depth-dependent camera written as a stored calibration (JSON) and as a binary
// camera record and read back; its projections at three depths beside the pinhole camera
// scaled to each depth; and the same calibration stored as version 5, read as a look-up-table
// camera whose lookup is compared with the iterative undistortion.
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <ostream>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/CameraSensorLUT.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "host/demo/Demo.h"

namespace mirvane_host {

namespace {

using Orvo::CameraSensor;
using Orvo::CameraSensorDepthDependent;
using Tesk_1_1::SmartPtr;

// Focal lengths and the first two radial coefficients follow the depth: reference depth 1.5,
// depth constant 0.3 (units of the points).
const std::vector<double> kDepthCamera{1210.0, 1208.5, 641.2, 511.7, -0.11, 0.045, 0.0006, -0.0003, -0.006, 0.05,
                                       -0.02,  0.4,    0.02,  -0.08, 0.01,  0.25,  3.0,    5.0,     1.5,    0.3};

// Loads a JSON calibration and leaves the choice of camera class to the factory, which is how the
// version 5 file further down comes back as a different type from the version the camera itself
// writes. Callers test the result for null before using it.
SmartPtr<const CameraSensor> readCalibration(const std::filesystem::path& file) {
  const SmartPtr<Orvo::AttrContainer> back = Orvo::loadJsonFile(file);
  return CameraSensor::createFromContainer(SmartPtr<const Orvo::SingleCalibrationContainer>(
      Orvo::containerCast<Orvo::SingleCalibrationContainer>(back.get())));
}

// Returns the camera rebuilt from the bytes on disk, not from the buffer in memory, and reports
// the record's length through size.
SmartPtr<const CameraSensor> writeAndReadRecord(const CameraSensor& camera, const std::filesystem::path& file,
                                                size_t& size) {
  std::vector<char> record;
  camera.toBinary(record);
  size = record.size();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened again for reading.
  std::ofstream(file, std::ios::binary).write(record.data(), static_cast<std::streamsize>(record.size()));
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto it = bytes.cbegin();
  return CameraSensor::createFromBinary(it, bytes.cend());
}

double largestGap(const std::vector<double>& a, const std::vector<double>& b) {
  // A different number of parameters counts as an infinite gap, so it cannot pass a limit.
  if (a.size() != b.size()) return INFINITY;
  double gap = 0;
  for (size_t i = 0; i < a.size(); ++i) gap = std::max(gap, std::abs(a[i] - b[i]));
  return gap;
}

// The pinhole camera matrix and distortion a point at camera-frame depth z sees.
void scaledPinhole(const std::vector<double>& p, double z, cv::Mat& K, cv::Mat& D) {
  // The ratio is 1 at the reference depth p[18] and rises for nearer points. With 1.5 and 0.3,
  // depth 0.8 gives (1.2 * 0.8) / (0.5 * 1.5) = 1.28 and depth 4 gives about 0.865. The depth must
  // be greater than the constant p[19]: at that value the divisor is zero, and just above zero up
  // to it the ratio is negative, which pow cannot raise to a fractional exponent.
  const double ratio = ((p[18] - p[19]) * z) / ((z - p[19]) * p[18]);
  // For the ratio 1.28 and the exponent 0.25 the scale is about 1.064, which takes fx from 1210 to
  // about 1287. The principal point is not scaled.
  const double s = std::pow(ratio, p[15]);
  K = (cv::Mat_<double>(3, 3) << p[0] * s, 0, p[2], 0, p[1] * s, p[3], 0, 0, 1);
  // The first radial coefficient is multiplied by its power of the ratio, the second divided by
  // its own. At 1.28 with exponents 3 and 5, -0.11 becomes about -0.231 and 0.045 about 0.0131;
  // the other three stay as they are.
  D = (cv::Mat_<double>(5, 1) << p[4] * std::pow(ratio, p[16]), p[5] / std::pow(ratio, p[17]), p[6], p[7], p[8]);
}

}  // namespace

void demoDepthCamera(DemoContext& ctx) {
  CameraSensorDepthDependent camera;
  camera.initFromParamsVector(kDepthCamera);
  std::vector<int> map;
  // The comparisons below use the parameters as the camera reports them, so they measure only what
  // storing and reading change.
  const std::vector<double> params = camera.getParamsVector(map);

  const auto jsonFile = ctx.outDir / "camera-depth.json";
  const auto binaryFile = ctx.outDir / "camera-depth.bin";
  Orvo::saveJsonFile(jsonFile, *camera.getContainer());
  size_t bytes = 0;
  const SmartPtr<const CameraSensor> fromJson = readCalibration(jsonFile);
  const SmartPtr<const CameraSensor> fromBinary = writeAndReadRecord(camera, binaryFile, bytes);
  ctx.out << "[depth camera] depth-dependent camera (reference depth " << params[18] << ", depth constant "
          << params[19] << ") written to " << jsonFile.string() << " and " << binaryFile.string() << " (" << bytes
          << " bytes)\n";
  // The exact record size is part of the check, so a changed binary layout is noticed even if the
  // record still reads back.
  if (!ctx.check(fromJson && fromBinary && bytes == 170)) {
    ctx.out << "[depth camera] reading back FAILED\n";
    return;
  }
  // The stored calibration keeps R and recomputes the rotation vector from it.
  const double jsonGap = largestGap(fromJson->getParamsVector(map), params);
  const double binaryGap = largestGap(fromBinary->getParamsVector(map), params);
  // The binary record must return identical values; JSON gets a small allowance for the recomputed
  // rotation vector.
  ctx.check(jsonGap < 1e-14 && binaryGap == 0.0);
  ctx.out << "[depth camera] parameters read back: json within " << jsonGap << ", binary within " << binaryGap << "\n";

  // One camera-frame point at three depths, beside the pinhole camera scaled to each depth.
  ctx.out << std::fixed << std::setprecision(4);
  ctx.out << "  depth     pixel (model)            pixel (scaled pinhole)   pixel (reference pinhole)\n";
  double projectionGap = 0;
  for (double z : {0.8, 1.5, 4.0}) {
    // x and y grow with z, so the viewing direction is the same at all three depths. The reference
    // pinhole therefore gives the same pixel each time, and any shift in the model's column comes
    // from the depth alone.
    const std::vector<cv::Point3d> point{{0.3 * z, -0.2 * z, z}};
    std::vector<cv::Point2d> model, scaled, reference;
    fromBinary->projectPoints(point, model, false, false);
    cv::Mat K, D;
    scaledPinhole(params, z, K, D);
    // The point is already in the camera frame, so OpenCV gets a zero rotation and translation.
    cv::projectPoints(point, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D, scaled);
    // At the reference depth the ratio is 1, which gives the unscaled camera matrix and
    // distortion.
    scaledPinhole(params, params[18], K, D);
    cv::projectPoints(point, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D, reference);
    projectionGap = std::max(projectionGap, cv::norm(model[0] - scaled[0]));
    ctx.out << "  " << std::setw(6) << z << "   " << model[0] << "   " << scaled[0] << "   " << reference[0] << "\n";
  }
  ctx.out << std::defaultfloat << std::setprecision(3);
  ctx.check(projectionGap < 1e-9);
  ctx.out << "[depth camera] projections agree with the scaled pinhole to " << projectionGap << " px\n";

  // Version 5: the same parameters read as a look-up-table camera.
  const SmartPtr<Orvo::SingleCalibrationContainer> stored = camera.getContainer();
  SmartPtr<Orvo::SingleCalibrationContainer> version5(new Orvo::SingleCalibrationContainer(0, nullptr));
  version5->init(0, nullptr);
  version5->majorVersion(5);
  // The child is duplicated, so the version 5 container gets its own copy of the parameters under
  // the name calib_05 and the container it came from keeps its child.
  const SmartPtr<Orvo::AttrContainer> child(stored->getField(Tesk_1_1::String(L"calib_02"))->duplicate(0));
  version5->addField(child.get(), Tesk_1_1::String(L"calib_05"), Orvo::AttrContainer::kDynamicFieldFlags);
  const auto lutFile = ctx.outDir / "camera-lut.json";
  Orvo::saveJsonFile(lutFile, *version5);
  const SmartPtr<const CameraSensor> lut = readCalibration(lutFile);
  // Reading something is not enough: the version 5 file has to come back as the look-up-table
  // class, or the comparison below would not test the lookup.
  if (!ctx.check(lut && lut->getClassType() == Orvo::CameraSensorLUT::Class())) {
    ctx.out << "[depth camera] " << lutFile.string() << " did not read as a look-up-table camera: FAILED\n";
    return;
  }
  cv::RNG rng(21);
  std::vector<cv::Point2d> pixels;
  // The coordinates are fractional, so the lookup is also asked for places between whole pixels.
  for (int i = 0; i < 10000; ++i) pixels.emplace_back(rng.uniform(0.0, 1279.0), rng.uniform(0.0, 1023.0));
  std::vector<cv::Point2d> looked, iterated;
  lut->undistortPoints(pixels, looked, cv::noArray());
  // The reference is the depth-dependent camera read from the first JSON file, which holds the
  // same parameters as the version 5 file.
  fromJson->undistortPoints(pixels, iterated, cv::noArray());
  double gapPx = 0;
  // The undistorted points are in normalised units; multiplying by fx, params[0], turns the gap
  // into pixels. With 1210, the limit of 1e-3 px is about 8.3e-7 in normalised units.
  for (size_t i = 0; i < pixels.size(); ++i) gapPx = std::max(gapPx, cv::norm(looked[i] - iterated[i]) * params[0]);
  ctx.check(gapPx < 1e-3);
  ctx.out << "[depth camera] " << lutFile.string() << " read as a look-up-table camera; lookup of " << pixels.size()
          << " sub-pixel points within " << gapPx << " px of the iterative undistortion\n";
}

}  // namespace mirvane_host
