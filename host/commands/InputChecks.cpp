#include "host/commands/InputChecks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <opencv2/core.hpp>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/SingleCameraCalibration_01.h"
#include "TeskMirvane/camera/TableBasedDistortionCorrection.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"
#include "TeskMirvane/persistence/CalibrationTargetPlaneCont.h"
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"
#include "TeskMirvane/persistence/CameraSensorFisheyeCont.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_00.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"
#include "TeskMirvane/persistence/VariablePlaneMarkerCont.h"

namespace mirvane_host {

namespace {

using Orvo::AttrContainer;
using Orvo::MatrixContainer;

// ---- wording -------------------------------------------------------------------------------

std::string inQuotes(const std::string& name) { return "\"" + name + "\""; }

std::string member(const std::string& path, const std::string& name) {
  return path.empty() ? inQuotes(name) : path + "." + inQuotes(name);
}

// A stored number as a message shows it: NaN, Infinity, -Infinity or the shortest text that reads
// back as the same double.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char text[40];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, v);
  return std::string(text, end.ptr);
}

// A computed number, to three digits.
std::string roughText(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

std::string notFinite(const std::string& what, double v) {
  return what + " is " + numberText(v) + ", expected a finite number";
}

std::string className(const AttrContainer& c) { return c.getClassType()->name().stringAnsi(); }

std::string childName(const AttrContainer& c, uint32_t i) {
  const Tesk_1_1::String& name = c.getChildName(i);
  return name.isNull() ? std::string() : name.stringAnsi();
}

// Child i as a path: its quoted name, or its index when it has none (an array entry).
std::string childPath(const AttrContainer& c, uint32_t i, const std::string& path) {
  const std::string name = childName(c, i);
  return name.empty() ? path + "[" + std::to_string(i) + "]" : member(path, name);
}

std::string shapeText(int64_t rows, int64_t cols) { return std::to_string(rows) + " x " + std::to_string(cols); }

// ---- finite numbers in a container tree ----------------------------------------------------

// The doubles of an attribute value in order; perEntry of them make one entry (a vector or a
// matrix), and a list holds several entries.
struct Numbers {
  std::vector<double> values;
  size_t perEntry = 1;
  bool list = false;
};

template <class T>
void appendNumbers(Numbers& n, const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    n.values.push_back(v);
  } else if constexpr (std::is_same_v<T, Tesk_1_1::Vec3d<double>>) {
    n.values.insert(n.values.end(), {v.x, v.y, v.z});
    n.perEntry = 3;
  } else if constexpr (std::is_same_v<T, Tesk_1_1::SVec2d<double>>) {
    n.values.insert(n.values.end(), {v.x, v.y});
    n.perEntry = 2;
  } else if constexpr (std::is_same_v<T, Tesk_1_1::Mat4d<double>>) {
    n.values.insert(n.values.end(), v.m.begin(), v.m.end());
    n.perEntry = 16;
  }
}

Numbers numbersOf(const Orvo::AttrValue& value) {
  Numbers n;
  std::visit(
      [&n](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<double>> ||
                      std::is_same_v<T, std::vector<Tesk_1_1::Vec3d<double>>> ||
                      std::is_same_v<T, std::vector<Tesk_1_1::SVec2d<double>>> ||
                      std::is_same_v<T, std::vector<Tesk_1_1::Mat4d<double>>>) {
          n.list = true;
          for (const auto& entry : v) appendNumbers(n, entry);
        } else {
          appendNumbers(n, v);
        }
      },
      value);
  return n;
}

// Where flat value k sits in its attribute: "[entry]" in a list, then ".x" / ".y" / ".z" of a
// vector or "[element]" of a matrix.
std::string positionOf(const Numbers& n, size_t k) {
  std::string at = n.list ? "[" + std::to_string(k / n.perEntry) + "]" : std::string();
  const size_t j = k % n.perEntry;
  if (n.perEntry == 2 || n.perEntry == 3) at += std::string(".") + "xyz"[j];
  if (n.perEntry > 3) at += "[" + std::to_string(j) + "]";
  return at;
}

std::string checkAttributes(const AttrContainer& c, const std::string& path) {
  for (const Orvo::Attribute* a : c.attributes()) {
    const Numbers n = numbersOf(a->value());
    for (size_t k = 0; k < n.values.size(); ++k)
      if (!std::isfinite(n.values[k]))
        return notFinite(member(path, a->name().stringAnsi()) + positionOf(n, k), n.values[k]);
  }
  return {};
}

// A matrix is whole: no negative size, rows x cols values, each finite.
std::string checkMatrix(const MatrixContainer& m, const std::string& path) {
  const std::vector<double> data = m.data();
  const int64_t rows = m.rows(), cols = m.cols();
  if (rows < 0 || cols < 0) return path + " is " + shapeText(rows, cols) + ", expected sizes of 0 or more";
  if (rows * cols != static_cast<int64_t>(data.size()))
    return path + " \"data\" has " + std::to_string(data.size()) + " values, expected " + std::to_string(rows * cols) +
           " (\"rows\" " + std::to_string(rows) + " x \"cols\" " + std::to_string(cols) + ")";
  for (size_t k = 0; k < data.size(); ++k) {
    const size_t row = k / static_cast<size_t>(cols), col = k % static_cast<size_t>(cols);
    if (!std::isfinite(data[k]))
      return notFinite(path + " cell (" + std::to_string(row) + ", " + std::to_string(col) + ")", data[k]);
  }
  return {};
}

// Every matrix whole and every floating value finite in the tree under c, used by its reader or not.
std::string checkTree(const AttrContainer& c, const std::string& path) {
  if (const auto* m = Orvo::containerCast<MatrixContainer>(&c)) return checkMatrix(*m, path);
  if (std::string problem = checkAttributes(c, path); !problem.empty()) return problem;
  for (uint32_t i = 0; i < c.getChildCount(); ++i) {
    const AttrContainer* child = c.getField(i);
    if (!child) continue;
    if (std::string problem = checkTree(*child, childPath(c, i, path)); !problem.empty()) return problem;
  }
  return {};
}

// ---- stored cameras ------------------------------------------------------------------------

using Shape = std::pair<int, int>;

// The shapes a model's reader takes for one matrix child; emptyOk: an empty one reads as zeros or
// the identity.
struct MatrixRule {
  const char* name;
  std::vector<Shape> shapes;
  bool emptyOk;
};

// What the reader of a major version takes: the class of its child and the shapes of its matrices.
struct ModelLayout {
  const Tesk_1_1::OrvoClass* childClass;
  std::vector<MatrixRule> matrices;
};

ModelLayout layoutOf(int version) {
  const MatrixRule K{"cameraMatrix", {{3, 3}}, false};
  const MatrixRule r{"r", {{3, 1}, {1, 3}, {3, 3}}, true};
  const MatrixRule anyT{"t", {{3, 1}, {1, 3}}, true};
  switch (version) {
    // The pinhole models hand D to OpenCV, which takes five values in a row or a column.
    case 0:
      return {Orvo::SingleCalibrationContainer_00::Class(), {K, {"distortion", {{5, 1}, {1, 5}}, false}, r, anyT}};
    case 1:
      return {Orvo::SingleCalibrationContainer_01::Class(), {K, {"distortion", {{5, 1}, {1, 5}}, false}, r, anyT}};
    // The depth-dependent reader; an empty distortion reads as zeros.
    case 2:
    case 5:
      return {Orvo::CameraSensorContainer_02::Class(), {K, {"distortion", {{5, 1}, {1, 5}}, true}, r, anyT}};
    // The fisheye and the simple pinhole rebuild their vectors from columns only.
    case 3:
      return {Orvo::CameraSensorFisheyeCont::Class(), {K, {"distortion", {{4, 1}}, false}, r, {"t", {{3, 1}}, false}}};
    default:
      return {Orvo::SingleCalibrationContainer_00::Class(),
              {K, {"distortion", {{5, 1}}, false}, r, {"t", {{3, 1}}, false}}};
  }
}

// "3 x 1 or 1 x 3": the rule's shapes of `count` values (all of them for count 0).
std::string shapesOfCount(const MatrixRule& rule, int count) {
  std::string text;
  for (const auto& [rows, cols] : rule.shapes) {
    if (count != 0 && rows * cols != count) continue;
    text += (text.empty() ? "" : " or ") + shapeText(rows, cols);
  }
  return text;
}

// "3 (3 x 1 or 1 x 3) or 9 (3 x 3)": the value counts the rule takes, with their shapes.
std::string countsText(const MatrixRule& rule) {
  std::vector<int> counts;
  for (const auto& [rows, cols] : rule.shapes)
    if (std::find(counts.begin(), counts.end(), rows * cols) == counts.end()) counts.push_back(rows * cols);
  std::string text;
  for (int count : counts)
    text += (text.empty() ? "" : " or ") + std::to_string(count) + " (" + shapesOfCount(rule, count) + ")";
  return rule.emptyOk ? text + " or none" : text;
}

std::string checkShape(const MatrixContainer& m, const MatrixRule& rule, const std::string& path) {
  const int rows = m.rows(), cols = m.cols();
  const int64_t count = static_cast<int64_t>(rows) * cols;
  if (count == 0) return rule.emptyOk ? std::string() : path + " is empty, expected " + shapesOfCount(rule, 0);
  bool countFits = false;
  for (const auto& [r, c] : rule.shapes) {
    if (r == rows && c == cols) return {};
    countFits = countFits || r * c == count;
  }
  if (!countFits) return path + " has " + std::to_string(count) + " values, expected " + countsText(rule);
  return path + " is " + shapeText(rows, cols) + ", expected " + shapesOfCount(rule, static_cast<int>(count));
}

// The models read fx, fy, cx and cy only: any other cell that differs from [fx 0 cx; 0 fy cy; 0 0 1]
// would be dropped unseen.
std::string checkCameraMatrixLayout(const MatrixContainer& m, const std::string& path) {
  const std::vector<double> K = m.data();  // 3 x 3, checked before
  const struct {
    int row, col;
    double value;
  } fixedCells[] = {{0, 1, 0.0}, {1, 0, 0.0}, {2, 0, 0.0}, {2, 1, 0.0}, {2, 2, 1.0}};
  for (const auto& cell : fixedCells) {
    const double v = K[static_cast<size_t>(3 * cell.row + cell.col)];
    if (v != cell.value)
      return path + " cell (" + std::to_string(cell.row) + ", " + std::to_string(cell.col) + ") is " + numberText(v) +
             ", expected " + numberText(cell.value) + " as in [fx 0 cx; 0 fy cy; 0 0 1]";
  }
  return {};
}

// A version-1 table holds one value per node of its mesh; another count is read as no correction.
std::string checkCorrectionTable(const Orvo::SingleCalibrationContainer_01& c, const std::string& path) {
  const int perRow = c.tableBasedCorrPtsInOneRow();
  if (perRow < 0)
    return member(path, "tableBasedCorrPtsInOneRow") + " is " + std::to_string(perRow) + ", expected 0 or more";
  const Tesk_1_1::SVec2d<unsigned int> size = c.sensorResolution();
  const Orvo::TableBasedDistortionCorrection::Mesh mesh(size.x, size.y, static_cast<unsigned int>(perRow));
  const size_t nodes = Orvo::TableBasedDistortionCorrection::getInterpolationPts(mesh).size();
  const size_t values = c.tableBasedCorrValues().size();
  if (values == nodes) return {};
  return member(path, "tableBasedCorrValues") + " has " + std::to_string(values) + " entries, expected " +
         std::to_string(nodes) + " (one per node of the mesh over " + std::to_string(size.x) + " x " +
         std::to_string(size.y) + " pixels, " + std::to_string(perRow) + " points per row)";
}

bool isCalibrationChild(const std::string& name) { return name.rfind("calib_", 0) == 0; }

const char* const kOlderLayout[] = {"cameraMatrix", "distortion", "r", "t"};

// Version 0 without a child: the matrices directly in the root. A missing camera matrix or
// distortion leaves a camera that cannot project; missing r and t read as no pose.
std::string checkOlderLayout(const AttrContainer& root) {
  std::set<std::string> seen;
  for (uint32_t i = 0; i < root.getChildCount(); ++i) {
    const std::string name = childName(root, i);
    if (std::find(std::begin(kOlderLayout), std::end(kOlderLayout), name) == std::end(kOlderLayout))
      return "unexpected child " + inQuotes(name) + ", expected \"calib_00\" or the matrices of the older layout";
    if (!seen.insert(name).second) return "two children " + inQuotes(name) + ", expected one";
    const AttrContainer* child = root.getField(i);
    if (!Orvo::containerCast<MatrixContainer>(child))
      return inQuotes(name) + " is of class " + (child ? className(*child) : std::string("null")) +
             ", expected MatrixContainer";
  }
  for (const char* required : {"cameraMatrix", "distortion"})
    if (!seen.count(required)) return std::string("no child \"calib_00\" and no ") + inQuotes(required) + " beside it";
  return {};
}

// The root holds the one child that "majorVersion" names, of that version's class exactly: a
// derived class would be read as its base, another name not at all.
std::string checkChildren(const AttrContainer& root, int version, const ModelLayout& layout) {
  char expected[16];
  std::snprintf(expected, sizeof expected, "calib_%02d", version);
  std::vector<std::string> calibration;
  for (uint32_t i = 0; i < root.getChildCount(); ++i)
    if (isCalibrationChild(childName(root, i))) calibration.push_back(childName(root, i));
  if (calibration.size() > 1)
    return "two calibration children " + inQuotes(calibration[0]) + " and " + inQuotes(calibration[1]) +
           ", expected one";
  if (calibration.empty())
    return version == 0
               ? checkOlderLayout(root)
               : "no child " + inQuotes(expected) + ", which \"majorVersion\" " + std::to_string(version) + " names";
  if (calibration[0] != expected)
    return "\"majorVersion\" " + std::to_string(version) + " names the child " + inQuotes(expected) + ", found " +
           inQuotes(calibration[0]);
  for (uint32_t i = 0; i < root.getChildCount(); ++i)
    if (childName(root, i) != expected)
      return "unexpected child " + inQuotes(childName(root, i)) + " beside " + inQuotes(expected);
  const AttrContainer* child = root.getField(Tesk_1_1::String(std::string(expected)));
  if (!child || child->getClassType() != layout.childClass)
    return inQuotes(expected) + " is of class " + (child ? className(*child) : std::string("null")) + ", expected " +
           layout.childClass->name().stringAnsi();
  return {};
}

// The matrices in the shapes the version's reader takes, and a version-1 table that fits its mesh.
std::string checkModelMatrices(const AttrContainer& root, int version, const ModelLayout& layout) {
  char name[16];
  std::snprintf(name, sizeof name, "calib_%02d", version);
  const AttrContainer* child = root.getField(Tesk_1_1::String(std::string(name)));
  const AttrContainer& holder = child ? *child : root;  // the older layout holds them in the root
  const std::string path = child ? inQuotes(name) : std::string();
  for (const MatrixRule& rule : layout.matrices) {
    const auto* m = Orvo::containerCast<MatrixContainer>(holder.getField(Tesk_1_1::String(std::string(rule.name))));
    if (!m) {
      if (!child) continue;  // checked with the older layout
      return "no matrix " + member(path, rule.name);
    }
    if (std::string problem = checkShape(*m, rule, member(path, rule.name)); !problem.empty()) return problem;
    if (std::string_view(rule.name) == "cameraMatrix")
      if (std::string problem = checkCameraMatrixLayout(*m, member(path, rule.name)); !problem.empty()) return problem;
  }
  if (const auto* table = Orvo::containerCast<Orvo::SingleCalibrationContainer_01>(child))
    return checkCorrectionTable(*table, path);
  return {};
}

// ---- created cameras -----------------------------------------------------------------------

const char* const kPinholeNames[] = {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2",
                                     "k3", "t0", "t1", "t2", "r0", "r1", "r2"};
const char* const kFisheyeNames[] = {"fx", "fy", "cx", "cy", "k1", "k2", "k3",
                                     "k4", "t0", "t1", "t2", "r0", "r1", "r2"};
const char* const kDepthNames[] = {"eF", "eK1", "eK2", "d0", "c"};

// "parameter 3 (cy)": the models are told apart by the length of their vectors.
std::string parameterName(size_t count, size_t i) {
  const char* name = nullptr;
  if ((count == 15 || count == 20) && i < 15) name = kPinholeNames[i];
  if (count == 20 && i >= 15) name = kDepthNames[i - 15];
  if (count == 14) name = kFisheyeNames[i];
  return "parameter " + std::to_string(i) + (name ? std::string(" (") + name + ")" : std::string());
}

std::string checkParameters(const std::vector<double>& params) {
  for (size_t i = 0; i < params.size(); ++i)
    if (!std::isfinite(params[i])) return notFinite(parameterName(params.size(), i), params[i]);
  return {};
}

std::string checkIntrinsics(const Orvo::CameraSensor& camera, bool depthModel) {
  Tesk_1_1::Mat4d<double> K;
  std::vector<double> distortion;
  camera.getSFMCameraParams(K, distortion);
  // Storage element 4i + j is K(i, j).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(K.m[4 * i + j]))
        return notFinite("camera matrix cell (" + std::to_string(i) + ", " + std::to_string(j) + ")", K.m[4 * i + j]);
  for (size_t k = 0; k < distortion.size(); ++k)
    if (!std::isfinite(distortion[k])) return notFinite("distortion coefficient " + std::to_string(k), distortion[k]);
  const std::string at = depthModel ? " at the reference depth" : "";
  const std::pair<const char*, double> focal[] = {{"fx", K.m[0]}, {"fy", K.m[5]}};
  for (const auto& [name, f] : focal)
    if (!(f > 0.0)) return std::string("focal length ") + name + at + " is " + numberText(f) + ", expected above 0";
  return {};
}

// How far R^T R may stray from the identity: a rotation typed in with six decimals stays within it.
constexpr double kRotationTolerance = 1e-5;

std::string checkRotation(const Orvo::CameraSensor& camera) {
  const Tesk_1_1::Mat4d<double> trafo = camera.getTrafo();
  cv::Matx33d R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R(r, c) = trafo(r, c);
  const cv::Matx33d error = R.t() * R - cv::Matx33d::eye();
  double worst = 0.0;
  for (int k = 0; k < 9; ++k) worst = std::isnan(error.val[k]) ? error.val[k] : std::max(worst, std::abs(error.val[k]));
  if (!(worst <= kRotationTolerance))
    return "the rotation is not orthonormal: R^T R differs from the identity by " + roughText(worst) +
           ", expected at most " + roughText(kRotationTolerance);
  const double det = cv::determinant(R);
  if (det < 0.0) return "the rotation has determinant " + roughText(det) + ", expected 1 (it mirrors the camera)";
  return {};
}

// b(z) = ((d0 - c) z) / ((z - c) d0): d0 = 0 divides by zero at every depth, c = d0 makes the ratio
// 0, and a reference depth behind the camera is one at which nothing is ever seen.
std::string checkDepthTerms(const Orvo::CameraSensorDepthDependent& camera) {
  const Orvo::CameraSensorDepthDependent::BasicRepresentationType b = camera.getBasicRepresentation();
  if (!(b.ddReferenceDepth > 0.0))
    return "reference depth d0 is " + numberText(b.ddReferenceDepth) + ", expected above 0";
  if (b.ddDepthConstant == b.ddReferenceDepth)
    return "depth constant c equals the reference depth d0 (" + numberText(b.ddReferenceDepth) +
           "), which makes every depth ratio 0; expected another value";
  return {};
}

std::string checkTableValues(const Orvo::SingleCameraCalibration_01& camera) {
  const std::vector<Tesk_1_1::SVec2d<double>> values =
      camera.getTableBasedDistortionCorrection().getInterpolationValues();
  for (size_t k = 0; k < values.size(); ++k) {
    if (!std::isfinite(values[k].x))
      return notFinite("correction table value " + std::to_string(k) + ".x", values[k].x);
    if (!std::isfinite(values[k].y))
      return notFinite("correction table value " + std::to_string(k) + ".y", values[k].y);
  }
  return {};
}

// ---- stored targets ------------------------------------------------------------------------

// Ids and coordinates pair by index: as many of each, and no id twice (a later one would replace
// the earlier marker).
std::string checkMarkerLists(const std::vector<int>& ids, size_t coordinateCount, const std::string& idsName,
                             const std::string& coordinatesName) {
  if (ids.size() != coordinateCount)
    return inQuotes(coordinatesName) + " has " + std::to_string(coordinateCount) + " entries and " + inQuotes(idsName) +
           " " + std::to_string(ids.size()) + ", expected as many";
  std::map<int, size_t> first;
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto [earlier, fresh] = first.emplace(ids[i], i);
    if (!fresh)
      return inQuotes(idsName) + " entry " + std::to_string(i) + " repeats marker id " + std::to_string(ids[i]) +
             " of entry " + std::to_string(earlier->second) + ", expected each id once";
  }
  return {};
}

// The reader passes over children of another class and lets a later marker of an id replace an
// earlier one.
std::string checkVariableMarkers(const AttrContainer* array) {
  std::map<int, uint32_t> first;
  for (uint32_t i = 0; array && i < array->getChildCount(); ++i) {
    const AttrContainer* child = array->getField(i);
    const std::string at = "\"variableMarkers\"[" + std::to_string(i) + "]";
    const auto* marker = Orvo::containerCast<Orvo::VariablePlaneMarkerCont>(child);
    if (!marker)
      return at + " is of class " + (child ? className(*child) : std::string("null")) +
             ", expected VariablePlaneMarkerCont";
    const auto [earlier, fresh] = first.emplace(marker->MarkerID(), i);
    if (!fresh)
      return at + " repeats marker id " + std::to_string(marker->MarkerID()) + " of \"variableMarkers\"[" +
             std::to_string(earlier->second) + "], expected each id once";
  }
  return {};
}

// ---- board definition files ----------------------------------------------------------------

// OpenCV's parsers recurse once per level and overflow the stack some ten thousand levels down;
// a board file needs three.
constexpr int kMaxBoardNesting = 64;

const char* const kBoardKeys[] = {"projectorPlanePts", "additionalMarkerCoordinates", "coordinateSystemDefinition",
                                  "boardID", "projectorPlaneContour"};

std::string onLine(int line) { return " on line " + std::to_string(line); }

std::string tooDeep(int line) {
  return "the nesting goes deeper than " + std::to_string(kMaxBoardNesting) + " levels" + onLine(line) +
         ", expected a board definition's few levels";
}

// A bare token that reads as an integer must fit 32 bits (4294967305 is read as 9) and carry no
// leading zero (017 is read as octal 15).
std::string checkIntegerToken(std::string_view token, int line) {
  const bool signed_ = !token.empty() && (token[0] == '-' || token[0] == '+');
  const bool negative = signed_ && token[0] == '-';
  const size_t sign = signed_ ? 1 : 0;
  const bool hex = token.size() > sign + 2 && token[sign] == '0' && (token[sign + 1] == 'x' || token[sign + 1] == 'X');
  const size_t first = hex ? sign + 2 : sign;
  if (first >= token.size()) return {};
  for (size_t k = first; k < token.size(); ++k) {
    const unsigned char ch = static_cast<unsigned char>(token[k]);
    if (!(hex ? std::isxdigit(ch) : std::isdigit(ch))) return {};
  }
  const std::string text(token);
  if (!hex && token.size() - first > 1 && token[first] == '0')
    return "the integer " + text + onLine(line) +
           " has a leading zero, which the reader takes for an octal number; expected a decimal one without";
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t value = 0;
  for (size_t k = first; k < token.size(); ++k) {
    const unsigned char ch = static_cast<unsigned char>(token[k]);
    const uint64_t digit = std::isdigit(ch) ? ch - '0' : static_cast<uint64_t>(std::tolower(ch) - 'a' + 10);
    value = value * (hex ? 16 : 10) + digit;
    if (value > limit)
      return "the integer " + text + onLine(line) + " is outside the 32-bit range, expected -2147483648 to 2147483647";
  }
  return {};
}

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

// Moves i past a quoted text that starts at i (backslash escapes with escapes set, else a doubled
// quote), counting its line breaks.
void skipQuoted(std::string_view s, size_t& i, int& line, bool escapes) {
  const char quote = s[i++];
  while (i < s.size()) {
    const char ch = s[i++];
    if (ch == '\n') ++line;
    if (escapes && ch == '\\' && i < s.size()) {
      if (s[i] == '\n') ++line;
      ++i;
    } else if (ch == quote) {
      if (escapes || i >= s.size() || s[i] != quote) return;
      ++i;  // a doubled quote stands for one
    }
  }
}

// Moves i past the next `end`, counting line breaks; to the end of the text without one.
void skipPast(std::string_view s, size_t& i, int& line, std::string_view end) {
  const size_t at = s.find(end, i);
  const size_t stop = at == std::string_view::npos ? s.size() : at + end.size();
  for (; i < stop; ++i)
    if (s[i] == '\n') ++line;
}

void skipLine(std::string_view s, size_t& i) {
  while (i < s.size() && s[i] != '\n') ++i;
}

// Nesting by indentation and by "- " items, as the block style opens levels.
struct YamlBlocks {
  std::vector<size_t> indents;
  // The block depth of a line of content that starts at `start` after `indent` spaces.
  size_t depthOf(std::string_view s, size_t start, size_t indent) {
    while (!indents.empty() && indents.back() > indent) indents.pop_back();
    if (indents.empty() || indents.back() < indent) indents.push_back(indent);
    size_t items = 0;
    for (size_t k = start; k + 1 < s.size() && s[k] == '-' && isSpace(s[k + 1]) && s[k + 1] != '\n';) {
      ++items;
      for (++k; k < s.size() && (s[k] == ' ' || s[k] == '\t');) ++k;
    }
    return indents.size() + items;
  }
};

std::string scanYaml(std::string_view s) {
  int line = 1, flow = 0;
  size_t block = 0;
  YamlBlocks blocks;
  bool lineStart = true;
  for (size_t i = 0; i < s.size();) {
    if (lineStart) {
      lineStart = false;
      size_t j = i;
      while (j < s.size() && s[j] == ' ') ++j;
      const bool content = j < s.size() && s[j] != '\n' && s[j] != '\r' && s[j] != '#';
      if (content && flow == 0) block = blocks.depthOf(s, j, j - i);
      if (block + static_cast<size_t>(flow) > kMaxBoardNesting) return tooDeep(line);
      i = j;
      continue;
    }
    const char ch = s[i];
    if (ch == '\n') {
      ++line, ++i, lineStart = true;
    } else if (isSpace(ch) || ch == ',') {
      ++i;
    } else if (ch == '#') {
      skipLine(s, i);
    } else if (ch == '"' || ch == '\'') {
      skipQuoted(s, i, line, ch == '"');
    } else if (ch == '[' || ch == '{') {
      if (block + static_cast<size_t>(++flow) > kMaxBoardNesting) return tooDeep(line);
      ++i;
    } else if (ch == ']' || ch == '}') {
      flow = flow > 0 ? flow - 1 : 0;
      ++i;
    } else {
      // A bare token ends at a delimiter or at ": "; one followed by ':' is a key.
      size_t j = i;
      while (j < s.size() && !isSpace(s[j]) && std::string_view(",[]{}").find(s[j]) == std::string_view::npos &&
             !(s[j] == ':' && (j + 1 == s.size() || isSpace(s[j + 1]))))
        ++j;
      if (j < s.size() && s[j] == ':') {
        i = j + 1;
        continue;
      }
      if (std::string problem = checkIntegerToken(s.substr(i, j - i), line); !problem.empty()) return problem;
      i = j;
    }
  }
  return {};
}

std::string scanJson(std::string_view s) {
  int line = 1, depth = 0;
  bool started = false;
  for (size_t i = 0; i < s.size();) {
    const char ch = s[i];
    if (ch == '\n') {
      ++line, ++i;
    } else if (isSpace(ch)) {
      ++i;
    } else if (s.compare(i, 2, "//") == 0) {
      skipLine(s, i);
    } else if (s.compare(i, 2, "/*") == 0) {
      skipPast(s, i, line, "*/");
    } else if (started && depth == 0) {
      // OpenCV stops at the document's closing brace and ignores what follows.
      return "text after the end of the JSON document" + onLine(line) + ", expected nothing more";
    } else if (ch == '"') {
      skipQuoted(s, i, line, true);
    } else if (ch == '[' || ch == '{') {
      started = true;
      if (++depth > kMaxBoardNesting) return tooDeep(line);
      ++i;
    } else if (ch == ']' || ch == '}') {
      --depth, ++i;
    } else if (ch == ',' || ch == ':') {
      ++i;
    } else {
      size_t j = i + 1;
      while (j < s.size() && !isSpace(s[j]) && std::string_view(",:[]{}\"/").find(s[j]) == std::string_view::npos) ++j;
      if (std::string problem = checkIntegerToken(s.substr(i, j - i), line); !problem.empty()) return problem;
      i = j;
    }
  }
  return {};
}

std::string scanXml(std::string_view s) {
  int line = 1, depth = 0;
  for (size_t i = 0; i < s.size();) {
    const char ch = s[i];
    if (ch == '\n') {
      ++line, ++i;
    } else if (isSpace(ch)) {
      ++i;
    } else if (s.compare(i, 4, "<!--") == 0) {
      skipPast(s, i, line, "-->");
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      skipPast(s, i, line, "]]>");
    } else if (s.compare(i, 2, "<?") == 0) {
      skipPast(s, i, line, "?>");
    } else if (ch == '<') {
      const bool closing = i + 1 < s.size() && s[i + 1] == '/';
      const bool declaration = i + 1 < s.size() && s[i + 1] == '!';
      size_t j = i + 1;
      for (char quote = 0; j < s.size() && (quote || s[j] != '>'); ++j) {
        if (s[j] == '\n') ++line;
        if (quote && s[j] == quote) {
          quote = 0;
        } else if (!quote && (s[j] == '"' || s[j] == '\'')) {
          quote = s[j];
        }
      }
      const bool selfClosing = j < s.size() && s[j - 1] == '/';
      if (closing) {
        --depth;
      } else if (!declaration && !selfClosing && ++depth > kMaxBoardNesting) {
        return tooDeep(line);
      }
      i = j + 1;
    } else if (ch == '"') {
      skipQuoted(s, i, line, true);
    } else {
      size_t j = i + 1;
      while (j < s.size() && !isSpace(s[j]) && s[j] != '<' && s[j] != '"') ++j;
      if (std::string problem = checkIntegerToken(s.substr(i, j - i), line); !problem.empty()) return problem;
      i = j;
    }
  }
  return {};
}

// The text as OpenCV's reader tells the syntaxes apart: by the first bytes after a byte-order mark.
std::string scanBoardText(std::string_view text) {
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    return "a NUL byte at byte offset " + std::to_string(nul) + ", where the reader would stop unseen";
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.substr(0, 5) == "%YAML") return scanYaml(text);
  if (text.substr(0, 5) == "<?xml") return scanXml(text);
  if (text.substr(0, 1) == "{") return scanJson(text);
  return {};  // OpenCV refuses the text itself
}

// No name twice in one map, at any depth (the reader keeps the first).
std::string checkNodeKeys(const cv::FileNode& node, const std::string& path, int depth) {
  if (depth > kMaxBoardNesting || !(node.isMap() || node.isSeq())) return {};
  std::set<std::string> names;
  size_t index = 0;
  for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it, ++index) {
    const cv::FileNode child = *it;
    std::string at = path + "[" + std::to_string(index) + "]";
    if (node.isMap()) {
      const std::string name = child.name();
      if (!names.insert(name).second)
        return "the key " + inQuotes(name) + " appears twice in " + path +
               ", expected once (the reader keeps the first)";
      at = member(path, name);
    }
    if (std::string problem = checkNodeKeys(child, at, depth + 1); !problem.empty()) return problem;
  }
  return {};
}

// The top-level keys of all documents: each once and known (another name leaves its table unread).
std::string checkTopLevel(const cv::FileStorage& storage) {
  std::set<std::string> names;
  for (int document = 0; !storage.root(document).isNone(); ++document) {
    const cv::FileNode root = storage.root(document);
    for (cv::FileNodeIterator it = root.begin(); root.isMap() && it != root.end(); ++it) {
      const cv::FileNode node = *it;
      const std::string name = node.name();
      if (!names.insert(name).second)
        return "the key " + inQuotes(name) +
               " appears twice at the top level, expected once (the reader keeps the first)";
      if (std::find_if(std::begin(kBoardKeys), std::end(kBoardKeys), [&](const char* k) { return name == k; }) ==
          std::end(kBoardKeys))
        return "unknown key " + inQuotes(name) +
               " at the top level, expected projectorPlanePts, additionalMarkerCoordinates, "
               "coordinateSystemDefinition, boardID or projectorPlaneContour";
      if (std::string problem = checkNodeKeys(node, inQuotes(name), 1); !problem.empty()) return problem;
    }
  }
  return {};
}

// Coded markers are read row by row into a map by id: a repeated id drops the earlier marker, and an
// id outside 1001-2023 is no ring code. A table that is no whole matrix is left to the loader,
// which refuses it.
std::string checkCodedIds(const cv::FileNode& table) {
  if (!table.isMap()) return {};
  const cv::FileNode rows = table["rows"], cols = table["cols"], dt = table["dt"], data = table["data"];
  if (!rows.isInt() || !cols.isInt() || !dt.isString() || !data.isSeq()) return {};
  const std::string type = static_cast<std::string>(dt);
  const long long channels =
      std::isdigit(static_cast<unsigned char>(type.empty() ? 'x' : type[0])) ? std::atoll(type.c_str()) : 1;
  const long long perRow = static_cast<long long>(static_cast<int>(cols)) * channels;
  const long long rowCount = static_cast<int>(rows);
  if (perRow < 1 || rowCount < 1 || static_cast<long long>(data.size()) != rowCount * perRow) return {};
  std::map<double, long long> first;
  long long k = 0;
  for (cv::FileNodeIterator it = data.begin(); it != data.end(); ++it, ++k) {
    if (k % perRow != 0) continue;
    const cv::FileNode value = *it;
    if (!value.isInt() && !value.isReal()) return {};
    const double id = std::trunc(static_cast<double>(value));
    if (!std::isfinite(id)) return {};
    // A ring code reads 1 to 1023; a board file that lists the codes themselves would never match.
    if (id < 1001 || id > 2023)
      return "\"projectorPlanePts\" row " + std::to_string(k / perRow) + " lists coded marker id " + numberText(id) +
             ", expected 1001–2023: a coded marker's id is its code (1–1023) + 1000" +
             (id >= 1 && id <= 1023 ? ", so code " + numberText(id) + " is id " + numberText(id + 1000)
                                    : std::string());
    const auto [earlier, fresh] = first.emplace(id, k / perRow);
    if (!fresh)
      return "\"projectorPlanePts\" row " + std::to_string(k / perRow) + " repeats marker id " + numberText(id) +
             " of row " + std::to_string(earlier->second) + ", expected each id once (the reader keeps the later row)";
  }
  return {};
}

bool readWhole(const std::string& path, std::string& text) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

std::string checkStoredCamera(const AttrContainer& root) {
  const auto* stored = Orvo::containerCast<Orvo::SingleCalibrationContainer>(&root);
  if (!stored) return "the root is of class " + className(root) + ", expected SingleCalibrationContainer";
  const int version = stored->majorVersion();
  if (version < 0 || version > 5) return "\"majorVersion\" is " + std::to_string(version) + ", expected 0 to 5";
  const ModelLayout layout = layoutOf(version);
  if (std::string problem = checkChildren(root, version, layout); !problem.empty()) return problem;
  if (std::string problem = checkTree(root, ""); !problem.empty()) return problem;
  return checkModelMatrices(root, version, layout);
}

std::string checkCameraValues(const Orvo::CameraSensor& camera) {
  const auto* depthModel = dynamic_cast<const Orvo::CameraSensorDepthDependent*>(&camera);
  const auto* tableModel = dynamic_cast<const Orvo::SingleCameraCalibration_01*>(&camera);
  try {
    std::vector<int> indexMap;
    std::string problem = checkParameters(camera.getParamsVector(indexMap));
    if (problem.empty()) problem = checkIntrinsics(camera, depthModel != nullptr);
    if (problem.empty()) problem = checkRotation(camera);
    if (problem.empty() && depthModel) problem = checkDepthTerms(*depthModel);
    if (problem.empty() && tableModel) problem = checkTableValues(*tableModel);
    return problem;
  } catch (const std::exception&) {
    return "its matrices are not of the shapes its model needs, so its parameters cannot be read";
  }
}

std::string checkTargetContainer(const AttrContainer& targetData) {
  std::string problem;
  if (const auto* fix = Orvo::containerCast<Orvo::CalibrationTargetFixMarkersCont>(&targetData)) {
    problem = checkMarkerLists(fix->MarkerIDs(), fix->MarkerCoordinates().size(), "MarkerIDs", "MarkerCoordinates");
  } else if (const auto* plane = Orvo::containerCast<Orvo::CalibrationTargetPlaneCont>(&targetData)) {
    problem = checkMarkerLists(plane->FixMarkerIDs(), plane->FixMarkerCoordinates().size(), "FixMarkerIDs",
                               "FixMarkerCoordinates");
    if (problem.empty()) problem = checkVariableMarkers(plane->getField(0));
  } else {
    return "the target is of class " + className(targetData) +
           ", expected CalibrationTargetFixMarkersCont or CalibrationTargetPlaneCont";
  }
  return problem.empty() ? checkTree(targetData, "") : problem;
}

std::string checkBoardFile(const std::string& path) {
  std::string text;
  if (!readWhole(path, text)) return "cannot be read as a file";
  // OpenCV unpacks a ".gz" file itself; its text cannot be checked here.
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0)
    return "is compressed, expected a plain YAML, XML or JSON file";
  if (std::string problem = scanBoardText(text); !problem.empty()) return problem;
  cv::FileStorage storage;
  try {
    if (!storage.open(path, cv::FileStorage::READ) || !storage.isOpened())
      return "cannot be parsed as OpenCV file storage (YAML, XML or JSON)";
    if (std::string problem = checkTopLevel(storage); !problem.empty()) return problem;
    return checkCodedIds(storage["projectorPlanePts"]);
  } catch (const cv::Exception&) {
    return "cannot be parsed as OpenCV file storage (YAML, XML or JSON)";
  }
}

}  // namespace mirvane_host
