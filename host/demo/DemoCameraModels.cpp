// Demo part: the further camera models. A correction table fitted to a known field and written
// as text; a pinhole camera with that table stored as JSON and as a binary record and read back
// through the factories; a fisheye camera beside OpenCV's fisheye module; a simple pinhole
// camera stored as calibration version 4 and read back.
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"
#include "TeskMirvane/camera/TableBasedDistortionCorrection.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"
#include "host/demo/Demo.h"
#include "host/demo/DemoStorage.h"

namespace mirvane_host {

namespace {

using Orvo::TableBasedDistortionCorrection;
using Tesk_1_1::SmartPtr;

// Exercises four camera features against references that are known or computed independently. A
// correction table is fitted to an analytic field, and the same table then goes into a pinhole
// camera that is stored, reloaded and compared with the original. The fisheye and simple pinhole
// cameras are compared with OpenCV's own functions for the same parameters. The sensor size here
// fixes the table's mesh and the stored resolution, and the random sample points are drawn to stay
// inside it.
const cv::Size kSensor(1280, 1024);

// The field a lens leaves after its pinhole model: 1.5 (r / 800)^2 (p - c) / 800 px about the
// sensor centre, up to 1.6 px in the corners.
cv::Point2d knownField(const cv::Point2d& p) {
  const cv::Point2d d = p - cv::Point2d(640, 512);
  // At the corner (0, 0), d is (-640, -512) and d.dot(d) is 671744, so the factor is 1.5 * 1.0496
  // = 1.574 and the result about (-1.26, -1.01), 1.61 px long. The length grows with the cube of
  // the distance and is zero at the centre.
  return 1.5 * (d.dot(d) / (800.0 * 800.0)) * d / 800.0;
}

// Largest and RMS distance between a table's correction and the known field on random sensor points.
std::pair<double, double> fieldError(const TableBasedDistortionCorrection& table) {
  // The fixed seed gives the same 20000 probe points on each call, so the errors of the fitted
  // table and of the two reloaded ones can be compared directly.
  cv::RNG rng(2024);
  std::vector<cv::Point2f> probe;
  for (int i = 0; i < 20000; ++i) probe.emplace_back(rng.uniform(0.0f, 1279.0f), rng.uniform(0.0f, 1023.0f));
  std::vector<cv::Point2f> terms;
  table.getUndistortionTerm(probe, terms);
  double worst = 0, sum2 = 0;
  for (size_t i = 0; i < probe.size(); ++i) {
    const double e = cv::norm(cv::Point2d(terms[i]) - knownField(cv::Point2d(probe[i])));
    worst = std::max(worst, e);
    sum2 += e * e;
  }
  return {worst, std::sqrt(sum2 / probe.size())};
}

double maxDistance(const std::vector<cv::Point2d>& a, const std::vector<cv::Point2d>& b) {
  // Lists of different length give infinity, which fails any upper limit, instead of a good result
  // from the part they share. Two empty lists give 0.
  double m = a.size() == b.size() ? 0.0 : INFINITY;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, cv::norm(a[i] - b[i]));
  return m;
}

// ---- correction table and the pinhole camera with it ---------------------------------------

TableBasedDistortionCorrection fittedTable(DemoContext& ctx) {
  const TableBasedDistortionCorrection::Mesh mesh(kSensor.width, kSensor.height, 10);
  // A different seed from the one in fieldError, so the table is judged at points other than those
  // it was fitted to.
  cv::RNG rng(5);
  std::vector<std::pair<cv::Point2f, cv::Point2f>> pairs;
  for (int i = 0; i < 4000; ++i) {
    const cv::Point2f at(rng.uniform(0.0f, 1279.0f), rng.uniform(0.0f, 1023.0f));
    const cv::Point2d v = knownField(cv::Point2d(at));
    // Each pair holds a sensor position and the correction wanted there, not two positions.
    pairs.emplace_back(at, cv::Point2f(static_cast<float>(v.x), static_cast<float>(v.y)));
  }
  const TableBasedDistortionCorrection table =
      TableBasedDistortionCorrection::matrixBasedFit(pairs, mesh, 10.0, nullptr);
  const auto [worst, rms] = fieldError(table);
  ctx.out << "[camera-models] correction table fitted from 4000 pairs on a 12 x 10 mesh: off the known field by "
          << worst << " px at most, " << rms << " px RMS\n";
  // The limit is small beside the field itself, which reaches 1.6 px in the corners.
  ctx.check(worst < 0.04);

  const auto textFile = ctx.outDir / "correction-table.txt";
  const bool written = table.writeUndistortionData(Tesk_1_1::String(textFile.string()));
  std::ifstream is(textFile);
  size_t lines = 0;
  std::string line, first;
  while (std::getline(is, line)) {
    if (lines == 0) first = line;
    ++lines;
  }
  ctx.out << "[camera-models] table written to " << textFile.string() << ": " << lines << " lines, the first \""
          << first << "\"\n";
  // The 12 x 10 mesh has 120 nodes, and the text file is expected to have as many lines.
  ctx.check(written && lines == 120);
  return table;
}

// A stored calibration of version 1: the pinhole values and the table's node values.
SmartPtr<Orvo::SingleCalibrationContainer> tableCalibration(const TableBasedDistortionCorrection& table) {
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 1210.0, 0, 641.2, 0, 1208.5, 511.7, 0, 0, 1);
  // The order is OpenCV's: k1, k2, p1, p2, k3, with the third radial coefficient after the two
  // tangential ones.
  const cv::Mat D = (cv::Mat_<double>(5, 1) << -0.11, 0.045, 0.0006, -0.0003, -0.006);
  cv::Mat R;
  // The container takes the rotation as a matrix, so the rotation vector is expanded first.
  cv::Rodrigues(cv::Vec3d(0.02, -0.08, 0.01), R);
  const cv::Mat t = (cv::Mat_<double>(3, 1) << 0.05, -0.02, 0.4);
  SmartPtr<Orvo::SingleCalibrationContainer> outer(new Orvo::SingleCalibrationContainer);
  outer->init(0, nullptr);
  outer->majorVersion(1);
  SmartPtr<Orvo::SingleCalibrationContainer_01> calib(new Orvo::SingleCalibrationContainer_01);
  calib->init(0, nullptr);
  calib->setMatDistortionRT(K, D, R, t);
  calib->sensorResolution(Tesk_1_1::SVec2d<unsigned int>(kSensor.width, kSensor.height));
  // The node values are stored as one flat list; the number of points in a row, kept beside it,
  // tells where each row ends.
  calib->tableBasedCorrPtsInOneRow(static_cast<int>(table.getMeshGridParams().z));
  calib->tableBasedCorrValues(table.getInterpolationValues());
  // The child is filled completely before it is attached, so the result does not depend on whether
  // the outer container keeps this object or a copy. Its field name calib_01 goes with the major
  // version 1 set above.
  outer->addField(calib.get(), L"calib_01", Orvo::AttrContainer::kDynamicFieldFlags);
  return outer;
}

// Compares the reloaded cameras at two levels: their tables against the known field, and their
// projections against those of the camera that was stored.
void demoTableCamera(DemoContext& ctx, const TableBasedDistortionCorrection& table) {
  const Orvo::SingleCameraCalibration_01 camera(tableCalibration(table));
  size_t bytes = 0;
  const auto jsonFile = ctx.outDir / "camera-table.json";
  const auto binaryFile = ctx.outDir / "camera-table.bin";
  const SmartPtr<const Orvo::CameraSensor> fromJson = throughJson(camera, jsonFile);
  const SmartPtr<const Orvo::CameraSensor> fromBinary = throughBinary(camera, binaryFile, bytes);
  ctx.out << "[camera-models] pinhole camera with the table written to " << jsonFile.string() << " and "
          << binaryFile.string() << " (" << bytes << " bytes)\n";
  // The factories return the base type. The cast gives null both when nothing was read and when
  // another camera class came back, so one check covers both cases, and the table can be reached
  // only through the derived type.
  const auto* jsonCamera = dynamic_cast<const Orvo::SingleCameraCalibration_01*>(fromJson.get());
  const auto* binaryCamera = dynamic_cast<const Orvo::SingleCameraCalibration_01*>(fromBinary.get());
  if (!ctx.check(jsonCamera && binaryCamera)) {
    ctx.out << "[camera-models] reading the table camera back FAILED\n";
    return;
  }
  // The record keeps the node values as floats, as the tables do: the field error stays what the
  // fit left.
  const double jsonField = fieldError(jsonCamera->getTableBasedDistortionCorrection()).first;
  const double binaryField = fieldError(binaryCamera->getTableBasedDistortionCorrection()).first;
  const std::vector<cv::Point3d> world{{0.0, 0.0, 1.5}, {0.25, -0.15, 2.0}, {-0.4, 0.3, 2.5}, {0.6, 0.45, 3.0}};
  std::vector<cv::Point2d> pixels, pixelsJson, pixelsBinary, pinholePixels;
  camera.projectPoints(world, pixels, true, false);
  fromJson->projectPoints(world, pixelsJson, true, false);
  fromBinary->projectPoints(world, pixelsBinary, true, false);
  // A camera built from the same pinhole values without the table; the gap between its column and
  // the next shows what the table contributes.
  Orvo::SingleCameraCalibration(camera.getBasicRepresentation()).projectPoints(world, pinholePixels, true, false);
  ctx.out << std::fixed << std::setprecision(4);
  ctx.out << "  world point              pinhole alone           with the table          json                  "
             "  binary\n";
  for (size_t i = 0; i < world.size(); ++i)
    ctx.out << "  " << world[i] << "   " << pinholePixels[i] << "   " << pixels[i] << "   " << pixelsJson[i] << "   "
            << pixelsBinary[i] << "\n";
  ctx.out << std::defaultfloat << std::setprecision(3);
  const double jsonDiff = maxDistance(pixelsJson, pixels), binaryDiff = maxDistance(pixelsBinary, pixels);
  ctx.out << "[camera-models] read back: json agrees to " << jsonDiff << " px, binary to " << binaryDiff
          << " px; field error " << jsonField << " / " << binaryField << " px\n";
  // JSON must reproduce the pixels exactly, while the binary record may differ by up to 1e-4 px.
  // The field limit is the one the fit had to meet, so storage may not push a table beyond it.
  ctx.check(jsonDiff == 0.0 && binaryDiff < 1e-4 && jsonField < 0.04 && binaryField < 0.04);
}

// ---- fisheye -------------------------------------------------------------------------------

void demoFisheye(DemoContext& ctx) {
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 610.5, 0, 641.3, 0, 604.25, 509.8, 0, 0, 1);
  const cv::Vec4d D(-0.013, 0.004, -0.0012, 0.0002);
  const cv::Vec3d r(0.02, -0.05, 0.1), t(0.1, 0.0, 0.2);
  const Orvo::CameraSensorFisheyeCV camera(K, cv::Mat(D), cv::Mat(r), cv::Mat(t));
  std::vector<cv::Point3d> world;
  for (double degrees : {0.0, 20.0, 40.0, 60.0, 80.0}) {
    const double a = degrees * CV_PI / 180.0;
    // Since 0.8 and 0.6 are the sides of a unit vector, the direction lies exactly a off the
    // optical axis, at distance 2. For 60 degrees the camera-frame point is about (1.386, 1.039,
    // 1.0). The call to from takes it into the world frame, which projectPoints expects here.
    world.push_back(camera.from(cv::Point3d(std::sin(a) * 0.8, std::sin(a) * 0.6, std::cos(a)) * 2.0));
  }
  std::vector<cv::Point2d> ours, opencv, back, opencvBack;
  camera.projectPoints(world, ours, true, false);
  cv::fisheye::projectPoints(world, opencv, r, t, K, D);
  camera.undistortPoints(ours, back, cv::noArray());
  // Without a new camera matrix, OpenCV returns normalised coordinates rather than pixels, the
  // same form as back. Their length is the tangent of the angle, about 5.67 at 80 degrees, so rays
  // at 90 degrees could not be compared this way.
  cv::fisheye::undistortPoints(ours, opencvBack, K, D);
  ctx.out << "[camera-models] fisheye camera beside cv::fisheye (rays 0 to 80 degrees off the axis)\n";
  ctx.out << std::fixed << std::setprecision(6);
  ctx.out << "  pixel (ours)                  pixel (cv::fisheye)           direction (ours)        direction "
             "(cv::fisheye)\n";
  for (size_t i = 0; i < world.size(); ++i)
    ctx.out << "  " << ours[i] << "   " << opencv[i] << "   " << back[i] << "   " << opencvBack[i] << "\n";
  ctx.out << std::defaultfloat << std::setprecision(3);
  // The directions differ in normalised units; multiplying by the focal length fx of 610.5 states
  // the gap in pixels.
  const double projection = maxDistance(ours, opencv), directions = maxDistance(back, opencvBack) * 610.5;
  ctx.out << "[camera-models] fisheye projection agrees to " << projection << " px, undistortion to " << directions
          << " px\n";
  ctx.check(projection < 1e-9 && directions < 1e-6);
}

// ---- simple pinhole ------------------------------------------------------------------------

void demoSimplePinhole(DemoContext& ctx) {
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 810, 240, 0, 0, 1);
  const cv::Mat D = (cv::Mat_<double>(5, 1) << -0.2, 0.05, 0.001, -0.0005, 0.0);
  const cv::Vec3d r(0.1, -0.05, 0.02), t(0.0, 0.1, 0.5);
  const Orvo::CameraSensorSimpleCV camera(K, D, cv::Mat(r), cv::Mat(t));
  const auto jsonFile = ctx.outDir / "camera-simple-pinhole.json";
  const SmartPtr<const Orvo::CameraSensor> back = throughJson(camera, jsonFile);
  // The null test comes first because getClassType is called through the pointer. Comparing the
  // class itself makes a camera that reads back as another type fail.
  const bool simple = back && back->getClassType() == Orvo::CameraSensorSimpleCV::Class();
  ctx.out << "[camera-models] simple pinhole stored as calibration version 4 in " << jsonFile.string()
          << ", read back as " << (back ? back->getClassType()->name() : Tesk_1_1::String(L"nothing")) << "\n";
  if (!ctx.check(simple)) return;
  const std::vector<cv::Point3d> world{{0.0, 0.0, 2.0}, {0.3, -0.2, 1.5}, {-0.5, 0.4, 3.0}};
  std::vector<cv::Point2d> pixels, opencv;
  back->projectPoints(world, pixels, true, false);
  // OpenCV gets the original K, D, r and t, not values taken from the reloaded camera, so an error
  // in storing them shows up as a pixel difference.
  cv::projectPoints(world, r, t, K, D, opencv);
  std::vector<int> map;
  // The call also fills map, where an entry names the parameter that a parameter follows: map[1]
  // == 0 says that fy, at index 1, is coupled to fx, at index 0.
  const std::vector<double> p = back->getParamsVector(map);
  const double diff = maxDistance(pixels, opencv);
  ctx.out << "[camera-models] its projection agrees with cv::projectPoints to " << diff
          << " px; fy coupled to fx: " << (map[1] == 0 ? "yes" : "no") << "\n";
  // The 15 parameters are four for the camera matrix, five for distortion and six for the pose.
  ctx.check(diff < 1e-9 && map[1] == 0 && p.size() == 15);
}

}  // namespace

// The table is fitted first because the table camera is built from it; the fisheye and simple
// pinhole parts need nothing from the others.
void demoCameraModels(DemoContext& ctx) {
  const TableBasedDistortionCorrection table = fittedTable(ctx);
  demoTableCamera(ctx, table);
  demoFisheye(ctx);
  demoSimplePinhole(ctx);
}

}  // namespace mirvane_host
