// The tool's checks of stored cameras, created cameras, stored targets and board definition
// files: valid inputs of every kind pass, and each case breaks one thing of a valid input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/CalibrationTargetPlane.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/CameraSensorFisheyeCV.h"
#include "TeskMirvane/camera/CameraSensorSimpleCV.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"
#include "TeskMirvane/camera/TableBasedDistortionCorrection.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"
#include "ToolTestSupport.h"
#include "host/commands/InputChecks.h"
#include "sim/BoardFileWriter.h"
#include "sim/BoardScene.h"

namespace {

using nlohmann::json;
using Orvo::CameraSensor;
using Tesk_1_1::SmartPtr;
using CameraPtr = SmartPtr<const CameraSensor>;

// Every word must appear in the problem.
void expectProblem(const std::string& what, const std::string& problem, const std::vector<std::string>& words) {
  // An empty problem is the checks' sign for a pass, so it is tested on its own: with an empty
  // word list the loop would test nothing.
  EXPECT_FALSE(problem.empty()) << what << ": passed";
  for (const std::string& word : words) EXPECT_NE(problem.find(word), std::string::npos) << what << ": " << problem;
}

// ---- stored cameras --------------------------------------------------------------------------

const cv::Mat kK = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 780, 240, 0, 0, 1);
const cv::Mat kD5 = (cv::Mat_<double>(5, 1) << -0.1, 0.01, 0.001, -0.002, 0.0005);
const cv::Mat kD4 = (cv::Mat_<double>(4, 1) << 0.05, -0.01, 0.002, -0.0003);
// Three values, so a rotation vector and not a 3 x 3 matrix; the cases below that need a matrix
// bring their own.
const cv::Mat kR = (cv::Mat_<double>(3, 1) << 0.1, -0.2, 0.05);
const cv::Mat kT = (cv::Mat_<double>(3, 1) << 10, -5, 500);

// The values of kK, kD5, kT and kR in one list: fx, fy, cx, cy, five distortion coefficients, then
// translation before rotation, while the constructors take rotation first. The record cases index
// into this order, so value 3 is cy.
Orvo::SingleCameraCalibration::BasicRepresentationType basic() {
  return {800, 780, 320, 240, -0.1, 0.01, 0.001, -0.002, 0.0005, 10, -5, 500, 0.1, -0.2, 0.05};
}

// A pinhole with a correction table on a 64 x 48 sensor, as the model writes it after reading it.
SmartPtr<const CameraSensor> tableCamera() {
  // Takes the container of a camera made without a table, fills in the table, and builds the
  // camera from it. calib is a plain pointer into c, so c has to stay alive while calib is used.
  const SmartPtr<Orvo::SingleCalibrationContainer> c = Orvo::SingleCameraCalibration_01(basic()).getContainer();
  auto* calib = Orvo::containerCast<Orvo::SingleCalibrationContainer_01>(c->getField(Tesk_1_1::String("calib_01")));
  calib->sensorResolution({64, 48});
  calib->tableBasedCorrPtsInOneRow(4);
  // The node count comes from the library for the same 64, 48 and 4 that were just stored; it is
  // 30, the count the short-table case expects. A change to one of these numbers must be made in
  // both places.
  const size_t nodes = Orvo::TableBasedDistortionCorrection::getInterpolationPts({64, 48, 4}).size();
  std::vector<Tesk_1_1::SVec2d<double>> values;
  for (size_t k = 0; k < nodes; ++k) values.emplace_back(0.01 * k, -0.02 * k);
  calib->tableBasedCorrValues(values);
  return CameraSensor::createFromContainer(SmartPtr<const Orvo::SingleCalibrationContainer>(c));
}

// A depth-dependent camera with reference depth 500 and depth constant 50.
SmartPtr<Orvo::CameraSensorDepthDependent> depthCamera() {
  SmartPtr<Orvo::CameraSensorDepthDependent> camera(new Orvo::CameraSensorDepthDependent(kK, kD5, kR, kT));
  std::vector<int> map;
  std::vector<double> params = camera->getParamsVector(map);
  // Slots 18 and 19 hold the reference depth d0 and the depth constant c. The value check refuses
  // a d0 of 0 and a c equal to d0, so 500 and 50 keep the camera valid.
  params[18] = 500.0;
  params[19] = 50.0;
  camera->initFromParamsVector(params);
  return camera;
}

// Version 0 without a child: the four matrices directly in the root.
SmartPtr<Orvo::AttrContainer> olderLayout() {
  SmartPtr<Orvo::SingleCalibrationContainer> outer(new Orvo::SingleCalibrationContainer(0, nullptr));
  outer->init(0, nullptr);
  // Later cases address these by position: index 0, the camera matrix, is erased and index 2, the
  // rotation, is given another class. A new order here needs the same change in those cases.
  const std::pair<const char*, cv::Mat> matrices[] = {{"cameraMatrix", kK}, {"distortion", kD5}, {"r", kR}, {"t", kT}};
  for (const auto& [name, m] : matrices) {
    SmartPtr<Orvo::MatrixContainer> child(new Orvo::MatrixContainer(0, nullptr));
    child->init(0, nullptr);
    child->fromCVMat(m, Tesk_1_1::String::NIL);
    outer->addField(child.get(), Tesk_1_1::String(name), Orvo::AttrContainer::kDynamicFieldFlags);
  }
  return outer;
}

// Returns the node by reference, so callers edit the document in place. operator[] turns a missing
// "children" key into null, over which the loop makes no pass, and the throw then reports the
// name.
json& child(json& node, const std::string& name) {
  for (json& c : node["children"])
    if (c["name"] == name) return c["node"];
  throw std::runtime_error("no child " + name);
}
// Works like child(), but on the attribute list, where a name and its value sit side by side.
json& value(json& node, const std::string& name) {
  for (json& a : node["attributes"])
    if (a["name"] == name) return a["value"];
  throw std::runtime_error("no attribute " + name);
}
// The calibration child of a stored camera (its only child).
json& calib(json& root) { return root["children"][0]["node"]; }
// Goes through the calibration child, so it does not suit the older layout, whose matrices hang on
// the root; those cases call child() on the root.
json& matrix(json& root, const std::string& name) { return child(calib(root), name); }
// Sets the sizes and the data together, so the matrix is whole and the refusal is for its shape.
// Writing "data" or "rows" alone is how cases make a matrix that is not whole.
void reshape(json& m, int rows, int cols, const std::vector<double>& data) {
  value(m, "rows") = rows;
  value(m, "cols") = cols;
  value(m, "data") = data;
}

// Valid stored cameras of every version, as JSON.
std::map<std::string, json> validCameras() {
  std::map<std::string, json> stored;
  stored["pinhole"] = Orvo::toJson(*Orvo::SingleCameraCalibration(kK, kD5, kR, kT).getContainer());
  stored["table"] = Orvo::toJson(*tableCamera()->getContainer());
  stored["depth"] = Orvo::toJson(*depthCamera()->getContainer());
  stored["fisheye"] = Orvo::toJson(*Orvo::CameraSensorFisheyeCV(kK, kD4, kR, kT).getContainer());
  stored["simple"] = Orvo::toJson(*Orvo::CameraSensorSimpleCV(kK, kD5, kR, kT).getContainer());
  json lut = stored["depth"];  // version 5 is read by the look-up-table model; no model writes it
  // The version and the child's name must change together, because a version that names another
  // child is refused. The child keeps the container class of the depth camera, which version 5
  // accepts.
  value(lut, "majorVersion") = 5;
  lut["children"][0]["name"] = "calib_05";
  stored["lut"] = lut;
  stored["older"] = Orvo::toJson(*olderLayout());
  return stored;
}

std::string checkJson(const json& stored) { return mirvane_host::checkStoredCamera(*Orvo::fromJson(stored)); }

TEST(StoredCameraCheck, ValidCamerasOfEveryModelPass) {
  for (const auto& [model, stored] : validCameras()) {
    const SmartPtr<Orvo::AttrContainer> root = Orvo::fromJson(stored);
    // Two checks in the order a stored camera meets them: first the container, then the camera
    // built from it. The second also serves cameras read from binary records, which arrive without
    // a container.
    EXPECT_EQ(mirvane_host::checkStoredCamera(*root), "") << model;
    const CameraPtr camera = CameraSensor::createFromContainer(SmartPtr<const Orvo::SingleCalibrationContainer>(
        Orvo::containerCast<Orvo::SingleCalibrationContainer>(root.get())));
    // Stops here if no camera was made, since the next check dereferences it.
    ASSERT_TRUE(camera) << model;
    EXPECT_EQ(mirvane_host::checkCameraValues(*camera), "") << model;
  }
}

TEST(StoredCameraCheck, RefusesWhatTheReadersTakeUnseen) {
  // model picks a valid camera, mutate breaks a copy of it, and words are parts the message must
  // contain. The test above proves that the starting points pass, so a refusal comes from the
  // mutation.
  struct Case {
    const char* what;
    const char* model;
    std::function<void(json&)> mutate;
    std::vector<std::string> words;
  };
  // Messages give matrix cells as (row, column) of row-ordered data: index 3 of a 4 x 1 matrix is
  // cell (3, 0), and index 1 of the 3 x 3 camera matrix is cell (0, 1). The correction table's
  // [2][1] is reported as [2].y.
  const std::vector<Case> cases = {
      // Numbers that are not finite, in cells the model reads and in those it does not.
      {"NaN focal length",
       "depth",
       [](json& j) { value(matrix(j, "cameraMatrix"), "data")[0] = "NaN"; },
       {"\"calib_02\".\"cameraMatrix\" cell (0, 0) is NaN, expected a finite number"}},
      {"-Infinity in an unread cell",
       "pinhole",
       [](json& j) { value(matrix(j, "cameraMatrix"), "data")[1] = "-Infinity"; },
       {"\"calib_00\".\"cameraMatrix\" cell (0, 1) is -Infinity"}},
      {"NaN coefficient",
       "fisheye",
       [](json& j) { value(matrix(j, "distortion"), "data")[3] = "NaN"; },
       {"\"calib_03\".\"distortion\" cell (3, 0) is NaN"}},
      {"NaN depth term",
       "depth",
       [](json& j) { value(calib(j), "ddParamSC")[0] = "NaN"; },
       {"\"calib_02\".\"ddParamSC\".x is NaN"}},
      {"infinite exponent",
       "lut",
       [](json& j) { value(calib(j), "ddParamExp")[2] = "Infinity"; },
       {"\"calib_05\".\"ddParamExp\".z is Infinity"}},
      {"NaN table value",
       "table",
       [](json& j) { value(calib(j), "tableBasedCorrValues")[2][1] = "NaN"; },
       {"\"calib_01\".\"tableBasedCorrValues\"[2].y is NaN"}},
      {"NaN in the older layout",
       "older",
       [](json& j) { value(child(j, "t"), "data")[1] = "NaN"; },
       {"\"t\" cell (1, 0) is NaN"}},
      // Matrices that are not whole or not of a shape the model reads.
      {"data one longer",
       "simple",
       [](json& j) { value(matrix(j, "t"), "data").push_back(0.0); },
       {"\"calib_04\".\"t\" \"data\" has 4 values, expected 3 (\"rows\" 3 x \"cols\" 1)"}},
      {"negative rows",
       "table",
       [](json& j) { value(matrix(j, "r"), "rows") = -3; },
       {"\"calib_01\".\"r\" is -3 x 3, expected sizes of 0 or more"}},
      {"t of four values",
       "depth",
       [](json& j) {
         // Four values in a whole 4 x 1 matrix, so the refusal is for the count and not for a
         // mismatch between sizes and data.
         reshape(matrix(j, "t"), 4, 1, {1, 2, 3, 4});
       },
       {"\"calib_02\".\"t\" has 4 values, expected 3 (3 x 1 or 1 x 3)"}},
      {"fisheye t as a row",
       "fisheye",
       [](json& j) {
         // The count of three is right and only the orientation is wrong. The depth-dependent
         // model accepts 3 x 1 or 1 x 3, the fisheye model 3 x 1 alone.
         reshape(matrix(j, "t"), 1, 3, {1, 2, 3});
       },
       {"\"calib_03\".\"t\" is 1 x 3, expected 3 x 1"}},
      {"fisheye with five coefficients",
       "fisheye",
       [](json& j) {
         reshape(matrix(j, "distortion"), 5, 1, {0, 0, 0, 0, 0});
       },
       {"\"calib_03\".\"distortion\" has 5 values, expected 4 (4 x 1)"}},
      {"simple pinhole distortion as a row",
       "simple",
       [](json& j) {
         // The simple pinhole wants a column; the pinhole stored as calib_00 would accept the same
         // 1 x 5 row.
         reshape(matrix(j, "distortion"), 1, 5, {0, 0, 0, 0, 0});
       },
       {"\"calib_04\".\"distortion\" is 1 x 5, expected 5 x 1"}},
      {"pinhole with four coefficients",
       "pinhole",
       [](json& j) {
         // The reverse of the fisheye case: four coefficients are right there and one short for
         // this model.
         reshape(matrix(j, "distortion"), 4, 1, {0, 0, 0, 0});
       },
       {"\"calib_00\".\"distortion\" has 4 values, expected 5 (5 x 1 or 1 x 5)"}},
      {"rotation of four values",
       "table",
       [](json& j) {
         // A 2 x 2 identity has four values, which is neither a rotation vector of three nor a
         // matrix of nine. An empty rotation would be accepted, as the message says.
         reshape(matrix(j, "r"), 2, 2, {1, 0, 0, 1});
       },
       {"\"calib_01\".\"r\" has 4 values, expected 3 (3 x 1 or 1 x 3) or 9 (3 x 3) or none"}},
      {"empty camera matrix",
       "lut",
       [](json& j) { reshape(matrix(j, "cameraMatrix"), 0, 0, {}); },
       {"\"calib_05\".\"cameraMatrix\" is empty, expected 3 x 3"}},
      {"camera matrix with a scale",
       "pinhole",
       [](json& j) { value(matrix(j, "cameraMatrix"), "data")[8] = 2.0; },
       {"\"calib_00\".\"cameraMatrix\" cell (2, 2) is 2, expected 1"}},
      {"camera matrix with a skew",
       "simple",
       [](json& j) { value(matrix(j, "cameraMatrix"), "data")[1] = 0.5; },
       {"cell (0, 1) is 0.5, expected 0"}},
      {"table one value short",
       "table",
       [](json& j) { value(calib(j), "tableBasedCorrValues").erase(0); },
       {"\"calib_01\".\"tableBasedCorrValues\" has 29 entries, expected 30"}},
      {"negative points per row",
       "table",
       [](json& j) { value(calib(j), "tableBasedCorrPtsInOneRow") = -4; },
       {"\"calib_01\".\"tableBasedCorrPtsInOneRow\" is -4, expected 0 or more"}},
      // Version and child disagreeing.
      {"depth camera stored as version 0",
       "depth",
       [](json& j) { value(j, "majorVersion") = 0; },
       {"\"majorVersion\" 0 names the child \"calib_00\", found \"calib_02\""}},
      {"fisheye stored as version 4",
       "fisheye",
       [](json& j) { value(j, "majorVersion") = 4; },
       {"\"majorVersion\" 4 names the child \"calib_04\", found \"calib_03\""}},
      {"depth child renamed for version 0",
       "depth",
       [](json& j) {
         // With the name changed to fit version 0, the name check passes, and the container class
         // is left to give the camera away.
         value(j, "majorVersion") = 0;
         j["children"][0]["name"] = "calib_00";
       },
       {"\"calib_00\" is of class CameraSensorContainer_02, expected SingleCalibrationContainer_00"}},
      {"two children of one name",
       "pinhole",
       [](json& j) { j["children"].push_back(j["children"][0]); },
       {"two calibration children \"calib_00\" and \"calib_00\", expected one"}},
      {"a second calibration child",
       "table",
       [](json& j) {
         // The copy is renamed after it is appended, so the original stays first and the message
         // lists calib_01 before calib_02.
         j["children"].push_back(j["children"][0]);
         j["children"][1]["name"] = "calib_02";
       },
       {"two calibration children \"calib_01\" and \"calib_02\""}},
      {"another child beside",
       "fisheye",
       [](json& j) {
         // Borrows a matrix of the calibration child, so the extra node is well formed and its
         // place beside calib_03 is the problem.
         j["children"].push_back(calib(j)["children"][0]);
         j["children"][1]["name"] = "extra";
         j["children"][1]["declared"] = false;
       },
       {"unexpected child \"extra\" beside \"calib_03\""}},
      {"version 6",
       "pinhole",
       [](json& j) { value(j, "majorVersion") = 6; },
       {"\"majorVersion\" is 6, expected 0 to 5"}},
      {"version 1 without its child",
       "table",
       [](json& j) { j["children"] = json::array(); },
       {"no child \"calib_01\", which \"majorVersion\" 1 names"}},
      // The older layout of version 0.
      {"older layout without a camera matrix",
       "older",
       [](json& j) { j["children"].erase(0); },
       {"no child \"calib_00\" and no \"cameraMatrix\""}},
      {"older layout beside a child",
       "older",
       [](json& j) { j["children"].push_back(validCameras()["pinhole"]["children"][0]); },
       {"unexpected child \"cameraMatrix\" beside \"calib_00\""}},
      {"older layout matrix of another class",
       "older",
       [](json& j) {
         // Index 2 is "r" in the order olderLayout() writes. The matrix attributes are cleared
         // because they belong to the class that was replaced.
         json& r = j["children"][2]["node"];
         r["class"] = "ArrayContainer";
         r["attributes"] = json::array();
       },
       {"\"r\" is of class ArrayContainer, expected MatrixContainer"}},
  };
  // The valid cameras are built once and copied for each case, so a mutation does not carry over
  // to the next one. at() throws on a model name that is not in the map.
  std::map<std::string, json> valid = validCameras();
  for (const Case& c : cases) {
    json stored = valid.at(c.model);
    c.mutate(stored);
    expectProblem(c.what, checkJson(stored), c.words);
  }
  SmartPtr<Orvo::MatrixContainer> notACamera(new Orvo::MatrixContainer(0, nullptr));
  notACamera->init(0, nullptr);
  expectProblem("not a stored camera", mirvane_host::checkStoredCamera(*notACamera),
                {"the root is of class MatrixContainer, expected SingleCalibrationContainer"});
}

// ---- created cameras -------------------------------------------------------------------------

// A camera read from `camera`'s binary record with value i of its payload replaced.
CameraPtr fromRecord(const CameraSensor& camera, size_t i, double v) {
  // The values are doubles straight after the header, so value i starts 8 * i bytes into the
  // payload; value 3 of a pinhole is 24 bytes in. The index is not checked against the record's
  // length, so the caller must keep it within the payload.
  std::vector<char> record;
  camera.toBinary(record);
  std::memcpy(record.data() + Orvo::CameraSensorBinaryHeader::kSize + 8 * i, &v, sizeof v);
  std::vector<char>::const_iterator it = record.begin();
  return CameraSensor::createFromBinary(it, record.cend());
}

// Changes the camera it is given and returns the same object, so a case has to pass one made for
// it. The expected 0 shows that the model accepts the value, even infinity, and leaves refusal to
// the value check.
template <class Model>
CameraPtr withParameter(SmartPtr<Model> camera, size_t i, double v) {
  std::vector<int> map;
  std::vector<double> params = camera->getParamsVector(map);
  params[i] = v;
  EXPECT_EQ(camera->initFromParamsVector(params), 0);
  return camera;
}

TEST(CameraValuesCheck, CamerasFromBinaryRecordsPass) {
  // One camera for each of the three kinds whose records the cases below alter.
  const CameraPtr cameras[] = {SmartPtr<const CameraSensor>(new Orvo::SingleCameraCalibration(basic())), tableCamera(),
                               depthCamera()};
  for (const CameraPtr& camera : cameras) {
    std::vector<char> record;
    camera->toBinary(record);
    std::vector<char>::const_iterator it = record.begin();
    const CameraPtr read = CameraSensor::createFromBinary(it, record.cend());
    ASSERT_TRUE(read);
    EXPECT_EQ(mirvane_host::checkCameraValues(*read), "") << camera->getClassType()->name().stringAnsi();
  }
}

TEST(CameraValuesCheck, RefusesImpossibleValues) {
  // The lambdas hold these two by reference, so they must outlive the loop at the end.
  // fromRecord() only reads them, which lets several cases share one.
  const Orvo::SingleCameraCalibration pinhole(basic());
  const SmartPtr<const CameraSensor> depth = depthCamera();
  struct Case {
    const char* what;
    std::function<CameraPtr()> make;
    std::vector<std::string> words;
  };
  // The expected 3 of the scaled rotation comes from R = 2I: R times its transpose is 4I, and 4 -
  // 1 = 3.
  const std::vector<Case> cases = {
      {"NaN in a pinhole record",
       [&] { return fromRecord(pinhole, 3, NAN); },
       {"parameter 3 (cy) is NaN, expected a finite number"}},
      {"NaN exponent in a depth record", [&] { return fromRecord(*depth, 16, NAN); }, {"parameter 16 (eK1) is NaN"}},
      {"infinite fisheye coefficient",
       [] {
         // The parameter list begins with fx, fy, cx, cy at 0 to 3 and k1 at 4, so index 5 is k2.
         return withParameter(SmartPtr<Orvo::CameraSensorFisheyeCV>(new Orvo::CameraSensorFisheyeCV(kK, kD4, kR, kT)),
                              5, INFINITY);
       },
       {"parameter 5 (k2) is Infinity"}},
      {"negative fx in a pinhole record",
       [&] { return fromRecord(pinhole, 0, -3.0); },
       {"focal length fx is -3, expected above 0"}},
      {"zero fy of the simple pinhole",
       [] {
         // kK with cell (1, 1) set to 0. fx stays 800, so the message has to name fy.
         const cv::Mat K = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 0, 240, 0, 0, 1);
         return CameraPtr(new Orvo::CameraSensorSimpleCV(K, kD5, kR, kT));
       },
       {"focal length fy is 0, expected above 0"}},
      {"negative reference focal length",
       [&] { return fromRecord(*depth, 0, -800.0); },
       {"focal length fx at the reference depth is -800"}},
      {"zero reference depth",
       [&] { return fromRecord(*depth, 18, 0.0); },
       {"reference depth d0 is 0, expected above 0"}},
      {"depth constant at the reference depth",
       [&] { return fromRecord(*depth, 19, 500.0); },
       {"depth constant c equals the reference depth d0 (500)"}},
      {"rotation that scales",
       [] { return CameraPtr(new Orvo::SingleCameraCalibration(kK, kD5, 2.0 * cv::Mat::eye(3, 3, CV_64F), kT)); },
       {"the rotation is not orthonormal", "differs from the identity by 3"}},
      {"rotation that mirrors",
       [] {
         // This matrix is orthonormal, so it passes the first rotation test; its determinant, 1 *
         // 1 * -1, is what tells a mirror from a rotation.
         const cv::Mat mirror = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, -1);
         return CameraPtr(new Orvo::SingleCameraCalibration(kK, kD5, mirror, kT));
       },
       {"the rotation has determinant -1, expected 1"}},
      {"NaN in a table record",
       [] {
         std::vector<char> record;
         tableCamera()->toBinary(record);
         // The value table starts at the block's stored offset (the block's last u32).
         const size_t block = Orvo::CameraSensorBinaryHeader::kSize;
         uint32_t offset = 0;
         // The block's last four bytes hold the table's offset, counted from the start of the
         // block and not of the record.
         std::memcpy(&offset, record.data() + block + Orvo::SingleCameraCalibration_01::kTableBlockSize - 4, 4);
         const float nan = NAN;
         // Table entries are pairs of 4-byte floats, so entry 2 starts at 8 * 2 = 16 and its y at
         // 20. The NaN has to be a float as well; a double would also overwrite the x of entry 3.
         std::memcpy(record.data() + block + offset + 8 * 2 + 4, &nan, 4);
         std::vector<char>::const_iterator it = record.begin();
         return CameraSensor::createFromBinary(it, record.cend());
       },
       {"correction table value 2.y is NaN"}},
      {"distortion the pinhole cannot read",
       [] {
         // The constructor takes four coefficients and still gives a camera; the mismatch shows
         // when the values are checked.
         const cv::Mat D = (cv::Mat_<double>(4, 1) << 0, 0, 0, 0);
         return CameraPtr(new Orvo::SingleCameraCalibration(kK, D, kR, kT));
       },
       {"its matrices are not of the shapes its model needs"}},
  };
  for (const Case& c : cases) {
    const CameraPtr camera = c.make();
    // Each camera must be created in spite of its value. If creation itself began to refuse one,
    // the test would stop here, before the check.
    ASSERT_TRUE(camera) << c.what;
    expectProblem(c.what, mirvane_host::checkCameraValues(*camera), c.words);
  }
}

// ---- stored targets --------------------------------------------------------------------------

json fixTarget() {
  // A std::map lists ids in ascending order, so the stored entry 0 is 1001 and entry 3 is 1004.
  // The repeated-id case overwrites entry 3 and expects the message to name entry 0.
  const std::map<int, cv::Point3d> markers = {
      {1001, {0, 0, 0}}, {1002, {100, 0, 0}}, {1003, {0, 50, 0}}, {1004, {100, 50, 0}}};
  return Orvo::toJson(*Orvo::CalibrationTargetFixMarkers(markers).getAsContainer());
}

json planeTarget() {
  // An unordered_map gives no order, yet the repeated-id cases expect 1001 and 2001 to be entry 0
  // of their lists; they depend on the order in which the target stores its markers.
  std::unordered_map<int, cv::Point3d> fixed;
  // Even steps lie on y = 0 and odd ones on y = 10, so the six markers are not on one line: i = 3
  // gives marker 1004 at (60, 10, 0).
  for (int i = 0; i < 6; ++i) fixed[1001 + i] = cv::Point3d(20.0 * i, 10.0 * (i % 2), 0.0);
  using Variable = Orvo::CalibrationTargetPlane::VariablePlaneMarker;
  // The two directions span a plane through the first point, and the last point lies in it: for
  // 2002, 7 * (1, 0, 0) + 3 * (0, 0, 1) = (7, 0, 3).
  const std::unordered_map<int, Variable> variable = {{2001, Variable({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 0})},
                                                      {2002, Variable({0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {7, 0, 3})}};
  return Orvo::toJson(*Orvo::CalibrationTargetPlane(fixed, variable).getAsContainer());
}

// The first child of a plane target is the list of variable markers, and the children of that list
// are the markers themselves.
json& variableMarker(json& target, size_t i) { return target["children"][0]["node"]["children"][i]["node"]; }

TEST(TargetCheck, RefusesListsThatDoNotPairUp) {
  // Both unmodified targets must pass first; otherwise a refusal below could come from the target
  // itself and not from its mutation.
  EXPECT_EQ(mirvane_host::checkTargetContainer(*Orvo::fromJson(fixTarget())), "");
  EXPECT_EQ(mirvane_host::checkTargetContainer(*Orvo::fromJson(planeTarget())), "");
  struct Case {
    const char* what;
    std::function<json()> valid;
    std::function<void(json&)> mutate;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"one coordinate more",
       fixTarget,
       [](json& j) {
         // The id list keeps its four entries, so 5 coordinates face 4 ids. The next case
         // lengthens the other list, so a surplus on either side has to be noticed.
         value(j, "MarkerCoordinates").push_back({1.0, 2.0, 3.0});
       },
       {"\"MarkerCoordinates\" has 5 entries and \"MarkerIDs\" 4, expected as many"}},
      {"one id more",
       fixTarget,
       [](json& j) { value(j, "MarkerIDs").push_back(1005); },
       {"\"MarkerCoordinates\" has 4 entries and \"MarkerIDs\" 5"}},
      {"repeated id",
       fixTarget,
       [](json& j) { value(j, "MarkerIDs")[3] = 1001; },
       {"\"MarkerIDs\" entry 3 repeats marker id 1001 of entry 0, expected each id once"}},
      {"NaN coordinate",
       fixTarget,
       [](json& j) { value(j, "MarkerCoordinates")[2][2] = "NaN"; },
       {"\"MarkerCoordinates\"[2].z is NaN, expected a finite number"}},
      {"fixed coordinate missing",
       planeTarget,
       [](json& j) { value(j, "FixMarkerCoordinates").erase(5); },
       {"\"FixMarkerCoordinates\" has 5 entries and \"FixMarkerIDs\" 6"}},
      {"repeated fixed id",
       planeTarget,
       [](json& j) { value(j, "FixMarkerIDs")[1] = 1001; },
       {"\"FixMarkerIDs\" entry 1 repeats marker id 1001 of entry 0"}},
      {"repeated variable id",
       planeTarget,
       [](json& j) { value(variableMarker(j, 1), "MarkerID") = 2001; },
       {"\"variableMarkers\"[1] repeats marker id 2001 of \"variableMarkers\"[0]"}},
      {"variable marker of another class",
       planeTarget,
       [](json& j) {
         json& marker = variableMarker(j, 0);
         marker["class"] = "ArrayContainer";
         marker["attributes"] = json::array();
       },
       {"\"variableMarkers\"[0] is of class ArrayContainer, expected VariablePlaneMarkerCont"}},
      {"NaN direction",
       planeTarget,
       [](json& j) { value(variableMarker(j, 1), "UDir")[1] = "NaN"; },
       {"\"variableMarkers\"[1].\"UDir\".y is NaN"}},
  };
  for (const Case& c : cases) {
    // valid() builds a new target for each case, so a mutation cannot reach the next one.
    json target = c.valid();
    c.mutate(target);
    expectProblem(c.what, mirvane_host::checkTargetContainer(*Orvo::fromJson(target)), c.words);
  }
  // A stored camera that passes its own check is still not a target.
  expectProblem("not a target", mirvane_host::checkTargetContainer(*Orvo::fromJson(validCameras()["pinhole"])),
                {"the target is of class SingleCalibrationContainer"});
}

// ---- board definition files ------------------------------------------------------------------

const int kCoded = mirvane_sim::mixedBoardCodedCount(5, 6);

class BoardFileCheck : public ::testing::Test {
 protected:
  // gtest makes a new fixture object and calls this before each test, so dir is set by the time a
  // test body writes a file.
  void SetUp() override { dir = tool_test::scratch("input-checks-boards"); }

  // A valid board file of kCoded coded markers and plain ones in the syntax of `extension`.
  std::string validText(const std::string& extension) {
    const std::filesystem::path path = dir / ("valid" + extension);
    mirvane_sim::BoardFileOptions options;
    options.boardId = 3;
    bool ok = false;
    // The 5 and 6 must be those from which kCoded is computed, because the cases search the text
    // for a row count of kCoded. They search for board id 3 in the same way.
    mirvane_sim::writeBoardFile(path.string(), mirvane_sim::mixedBoard(5, 6, 10.0, 40.0), options, &ok);
    EXPECT_TRUE(ok);
    return tool_test::readText(path);
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = dir / name;
    // Binary mode keeps the bytes as given, including line ends and the NUL byte that one case
    // adds.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Reads the file with the project's own loader, where 0 means success. The tests use it to
  // confirm that a file the check passes can be loaded, and in the last test that the loader
  // refuses what the check leaves to it.
  static bool loaderReads(const std::string& path) {
    const SmartPtr<const Tesk_1_1::File> file(new Tesk_1_1::LocalFile(Tesk_1_1::String(path)));
    return Orvo::BoardDetectorLoader(true).readFile(file, 10001) == 0;
  }

  std::filesystem::path dir;
};

std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A missing pattern is reported above and the text comes back as it was; replace() at npos would
  // throw.
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The id of row `row` of "projectorPlanePts" replaced by that of row 0 (YAML: "data: [ id, x, y, z, ...").
std::string repeatCodedId(std::string text, size_t row) {
  // Steps over the seven characters of "data: [" to the first value. The search starts at the
  // table's name, so another table's data is not taken.
  const size_t data = text.find("data: [", text.find("projectorPlanePts")) + 7;
  // Returns the start and length of value number index. Spaces, line breaks and commas separate
  // values, so a list wrapped over several lines works; the bracket ends the last one. For index 2
  // the loop finds the starts of values 0, 1 and 2 and skips to the end of the first two.
  auto tokenAt = [&](size_t index) {
    size_t begin = data;
    for (size_t k = 0; k <= index; ++k) {
      begin = text.find_first_not_of(" \n,", begin);
      if (k < index) begin = text.find_first_of(" \n,", begin);
    }
    return std::make_pair(begin, text.find_first_of(" \n,]", begin) - begin);
  };
  const auto [firstAt, firstLength] = tokenAt(0);
  const std::string firstId = text.substr(firstAt, firstLength);
  // A row holds four values, id, x, y and z, so the id of row 5 is value 20. firstId is a copy, so
  // replacing text of another length does not disturb it.
  const auto [at, length] = tokenAt(4 * row);
  return text.replace(at, length, firstId);
}

TEST_F(BoardFileCheck, ValidFilesOfEverySyntaxPass) {
  // Declared as std::string because the list holds char pointers, and "board" + extension would
  // not compile with two of those.
  for (const std::string extension : {".yml", ".xml", ".json"}) {
    const std::string path = write("board" + extension, validText(extension));
    EXPECT_EQ(mirvane_host::checkBoardFile(path), "") << extension;
    EXPECT_TRUE(loaderReads(path)) << extension;
  }
}

TEST_F(BoardFileCheck, RefusesWhatOpenCvReadsUnseen) {
  struct Case {
    const char* what;
    const char* extension;
    std::function<std::string(const std::string&)> mutate;
    std::vector<std::string> words;  // empty: the file passes
  };
  // Opens and closes 100000 lists, far beyond the limit of 64, so the check has to give up by
  // depth and must not run out of stack itself.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The coded table's row count, and the value that wraps to it.
  const std::string rows = std::to_string(kCoded), wrapped = std::to_string(4294967296LL + kCoded);
  // The wrapping ids look valid once the upper bits are lost: 4294967299 = 2^32 + 3 and
  // 0x100000003 both become 3, the id already in the file. 2147483647 is the largest signed 32-bit
  // value and passes; -2147483649 lies one below the smallest. 010 read as octal is 8. With its
  // header line gone, the second table's keys fall into the first table, which then has "rows"
  // twice. An id is its code plus 1000, so code 37 is id 1037.
  const std::vector<Case> cases = {
      // YAML, as the project writes it.
      {"a table's header line removed",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "additionalMarkerCoordinates: !!opencv-matrix\n", ""); },
       {"the key \"rows\" appears twice in \"projectorPlanePts\", expected once"}},
      {"rows that wrap",
       ".yml",
       [&](const std::string& t) { return replaceFirst(t, "rows: " + rows, "rows: " + wrapped); },
       {"the integer " + wrapped + " on line 4 is outside the 32-bit range"}},
      {"board id that wraps",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "boardID: 3", "boardID: 4294967299"); },
       {"the integer 4294967299", "outside the 32-bit range"}},
      {"board id below the range",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "boardID: 3", "boardID: -2147483649"); },
       {"the integer -2147483649"}},
      {"hexadecimal board id that wraps",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "boardID: 3", "boardID: 0x100000003"); },
       {"the integer 0x100000003"}},
      {"board id at the top of the range",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "boardID: 3", "boardID: 2147483647"); },
       {}},
      {"board id with a leading zero",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "boardID: 3", "boardID: 010"); },
       {"the integer 010", "leading zero", "octal"}},
      {"a big integer in a comment",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "boardID: 3", "boardID: 3 # not 99999999999"); },
       {}},
      {"a key given twice",
       ".yml",
       [](const std::string& t) { return t + "boardID: 4\n"; },
       {"the key \"boardID\" appears twice at the top level"}},
      {"a key misspelt",
       ".yml",
       [](const std::string& t) {
         return replaceFirst(t, "additionalMarkerCoordinates:", "additionalMarkerCoordinate:");
       },
       {"unknown key \"additionalMarkerCoordinate\" at the top level"}},
      {"a repeated coded id",
       ".yml",
       [](const std::string& t) { return repeatCodedId(t, 5); },
       {"\"projectorPlanePts\" row 5 repeats marker id 1001 of row 0"}},
      {"a coded id given as its code",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "data: [ 1001", "data: [ 37"); },
       {"\"projectorPlanePts\" row 0 lists coded marker id 37", "1001–2023", "code 37 is id 1037"}},
      {"a coded id beyond the codes",
       ".yml",
       [](const std::string& t) { return replaceFirst(t, "data: [ 1001", "data: [ 2024"); },
       {"coded marker id 2024, expected 1001–2023"}},
      {"garbage after a NUL byte",
       ".yml",
       [](const std::string& t) { return t + std::string(1, '\0') + "projectorPlanePts: 7\n"; },
       {"a NUL byte at byte offset"}},
      {"nesting that overflows OpenCV's stack",
       ".yml",
       [&](const std::string& t) { return t + "deep: " + deep + "\n"; },
       {"the nesting goes deeper than 64 levels"}},
      {"block items that overflow OpenCV's stack",
       ".yml",
       [](const std::string& t) {
         // In YAML "- - - 1" on one line is a list within a list within a list, so this nests
         // 100000 levels without a bracket.
         std::string items;
         for (int i = 0; i < 100000; ++i) items += "- ";
         return t + "deep:\n  " + items + "1\n";
       },
       {"the nesting goes deeper than 64 levels"}},
      // XML.
      {"an element given twice",
       ".xml",
       [](const std::string& t) {
         return replaceFirst(t, "<boardID>3</boardID>", "<boardID>3</boardID><boardID>4</boardID>");
       },
       {"the key \"boardID\" appears twice at the top level"}},
      {"XML rows that wrap",
       ".xml",
       [&](const std::string& t) {
         // The whole element is matched, so the same digits elsewhere in the file are not taken
         // for the row count.
         return replaceFirst(t, "<rows>" + rows + "</rows>", "<rows>" + wrapped + "</rows>");
       },
       {"the integer " + wrapped, "outside the 32-bit range"}},
      {"a big integer in an XML comment",
       ".xml",
       [](const std::string& t) { return replaceFirst(t, "<boardID>", "<!-- 99999999999 --><boardID>"); },
       {}},
      {"XML nesting that overflows OpenCV's stack",
       ".xml",
       [](const std::string& t) {
         std::string open, close;
         // Opening and closing tags are added in equal number, so the XML stays balanced and depth
         // is its only problem.
         for (int i = 0; i < 100000; ++i) open += "<a>", close += "</a>";
         return replaceFirst(t, "<boardID>", open + "1" + close + "<boardID>");
       },
       {"the nesting goes deeper than 64 levels"}},
      // JSON.
      {"text after the JSON document",
       ".json",
       [](const std::string& t) { return t + "\n}garbage 1"; },
       {"text after the end of the JSON document on line"}},
      {"a JSON key given twice",
       ".json",
       [](const std::string& t) { return replaceFirst(t, "\"boardID\": 3", "\"boardID\": 3,\n    \"boardID\": 4"); },
       {"the key \"boardID\" appears twice at the top level"}},
      {"a JSON board id that wraps",
       ".json",
       [](const std::string& t) { return replaceFirst(t, "\"boardID\": 3", "\"boardID\": 4294967299"); },
       {"the integer 4294967299"}},
      {"a big integer in a JSON comment",
       ".json",
       [](const std::string& t) { return replaceFirst(t, "\"boardID\": 3", "\"boardID\": 3 // 99999999999\n"); },
       {}},
  };
  for (const Case& c : cases) {
    // The extension stays with the syntax of the text. A case overwrites the file of an earlier
    // one with the same extension.
    const std::string path = write(std::string("mutated") + c.extension, c.mutate(validText(c.extension)));
    const std::string problem = mirvane_host::checkBoardFile(path);
    if (c.words.empty()) {
      EXPECT_EQ(problem, "") << c.what;
      // A file with no expected words must also load, which shows that the check was right to let
      // it through.
      EXPECT_TRUE(loaderReads(path)) << c.what;
    } else {
      expectProblem(c.what, problem, c.words);
    }
  }
}

TEST_F(BoardFileCheck, RefusesFilesItCannotCheck) {
  // A missing file and a folder come back as problem texts, like bad contents, and not as
  // exceptions.
  expectProblem("missing file", mirvane_host::checkBoardFile((dir / "none.yml").string()), {"cannot be read"});
  expectProblem("folder", mirvane_host::checkBoardFile(dir.string()), {"cannot be read"});
  // The contents are valid plain text, so the refusal rests on the .gz ending.
  expectProblem("compressed", mirvane_host::checkBoardFile(write("board.yml.gz", validText(".yml"))),
                {"is compressed"});
  // The file can be read, but one key without the heading of an OpenCV file storage is not enough
  // for the parser.
  expectProblem("no file storage", mirvane_host::checkBoardFile(write("board.yml", "rows: 3\n")), {"cannot be parsed"});
}

TEST_F(BoardFileCheck, LeavesMatrixSizesToTheLoader) {
  // A data length that differs from rows x cols is refused by the loader itself.
  const std::string path = write("short.yml", replaceFirst(validText(".yml"), "rows: " + std::to_string(kCoded),
                                                           "rows: " + std::to_string(kCoded - 1)));
  // The stated count is one row lower while the data keeps the four values of that row. The check
  // lets this through and the loader must refuse it; moving the size rule into the check would
  // break this test.
  EXPECT_EQ(mirvane_host::checkBoardFile(path), "");
  EXPECT_FALSE(loaderReads(path));
}

}  // namespace
