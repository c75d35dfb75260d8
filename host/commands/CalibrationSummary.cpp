/*
 * Turns a finished fit into per-camera reports, then renders those as warnings, JSON or a text
 * table. reportCameras flattens a camera into one vector of values, asks for a deviation vector of
 * the same length and order, and deals both out into the fields of a CameraReport. Since values
 * and deviations are matched by position alone, the order in which reportedValues appends and the
 * order in which reportCameras takes must change together. The warnings, the JSON and the table
 * read only these reports, so they can be called in whatever order once reportCameras has run.
 */
#include "host/commands/CalibrationSummary.h"

#include <oneapi/tbb/parallel_for.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/calibration/Trafo.h"

namespace mirvane_host {

namespace {

using CameraPtr = Tesk_1_1::SmartPtr<const Orvo::CameraSensor>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegrees = 180.0 / M_PI;

// What the report says of a camera, as one vector: fx, fy, cx, cy, the distortion, then its pose
// relative to the reference camera (rigFromReference: the inverse of its extrinsics): rvec, tvec, the
// rotation angle (degrees) and the distance.
std::vector<double> reportedValues(const CameraPtr& camera, const Orvo::Trafo& rigFromReference) {
  // K is 4 x 4 and stored by rows, so m[0] and m[5] are the two diagonal focal lengths, while m[2]
  // and m[6] are the third column of the first two rows, the principal point.
  Tesk_1_1::Mat4d<double> K;
  std::vector<double> distortion;
  camera->getSFMCameraParams(K, distortion);
  std::vector<double> q{K.m[0], K.m[5], K.m[2], K.m[6]};
  q.insert(q.end(), distortion.begin(), distortion.end());
  // serialized() is read as six numbers, rvec at 0 to 2 and tvec at 3 to 5. For the reference
  // camera itself the product is the identity, so its pose comes out as zero up to rounding.
  const std::vector<double> pose = Orvo::Trafo(camera).mult(rigFromReference).serialized();
  q.insert(q.end(), pose.begin(), pose.end());
  // The length of a rotation vector is its angle: an rvec of (0, 0, pi/2) gives 90 degrees. Angle
  // and distance belong to the vector so that their deviations come out of the same differences as
  // the rest.
  q.push_back(std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2]) * kDegrees);
  q.push_back(std::sqrt(pose[3] * pose[3] + pose[4] * pose[4] + pose[5] * pose[5]));
  return q;
}

// Standard deviations of reportedValues: the covariance of the camera's free values (its block of
// the fit) carried through the model, q's Jacobian by central differences. NaN without a
// covariance.
std::vector<double> reportedDeviations(const Orvo::CameraSensor& camera, const Orvo::Trafo& rigFromReference,
                                       const Eigen::MatrixXd* covariance, size_t count) {
  std::vector<int> indexMap;
  const std::vector<double> params = camera.getParamsVector(indexMap);
  // An entry is free when indexMap points it at itself; one that points elsewhere follows that
  // other entry. An indexMap of {0, 0, 2} gives the free values 0 and 2, with entry 1 tied to
  // entry 0. The order must be that of the covariance's rows, because column j of G is multiplied
  // with row j.
  std::vector<int> free;  // parameter-vector index of each free value, in block order
  for (size_t i = 0; i < indexMap.size() && i < params.size(); ++i)
    if (indexMap[i] == static_cast<int>(i)) free.push_back(static_cast<int>(i));
  // A camera without free values was held fixed, so its deviations are exactly 0. With free values
  // but a missing covariance, or one of another size, they are unknown and become NaN, which
  // determinationWarnings reports for the intrinsics.
  if (!covariance || covariance->rows() != static_cast<Eigen::Index>(free.size()) || free.empty())
    return std::vector<double>(count, free.empty() ? 0.0 : kNaN);

  Eigen::MatrixXd G(count, free.size());
  bool ok = true;
  // Task j fills only column j of G and works on its own copy of the camera, so neither the matrix
  // entries nor the model are shared between tasks.
  tbb::parallel_for(size_t(0), free.size(), [&](size_t j) {
    const int i = free[j];
    // The step scales with the value but has a floor, so that a value of zero still moves: 1280
    // gives h = 1.28e-3, 0 gives h = 1e-8.
    const double h = 1e-6 * std::max(std::abs(params[i]), 1e-2);
    std::vector<double> side[2];
    for (int s = 0; s < 2; ++s) {
      std::vector<double> p = params;
      // Entries tied to the free value move with it; shifting entry i alone would break the tie
      // and give the derivative of a model the fit never considered.
      for (size_t k = 0; k < indexMap.size() && k < p.size(); ++k)
        if (indexMap[k] == i) p[k] += s == 0 ? h : -h;
      const Tesk_1_1::SmartPtr<Orvo::CameraSensor> moved = camera.duplicate();
      if (moved->initFromParamsVector(p) != 0) {
        ok = false;
        return;
      }
      side[s] = reportedValues(CameraPtr(moved), rigFromReference);
    }
    // A moved model that reports another number of values could not be lined up with the rows of
    // G.
    if (side[0].size() != count || side[1].size() != count) {
      ok = false;
      return;
    }
    for (size_t r = 0; r < count; ++r)
      G(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) = (side[0][r] - side[1][r]) / (2 * h);
  });
  // One column that failed spoils the whole product, so no deviation is reported rather than one
  // that leaves out a contribution.
  if (!ok) return std::vector<double>(count, kNaN);
  // With a single free value of variance 4 and a derivative of 0.5, the variance here is 0.5 * 4 *
  // 0.5 = 1, hence a deviation of 1. Only the diagonal is used; the clamp below keeps a variance
  // that rounding pushed just under zero from turning into NaN in the square root.
  const Eigen::MatrixXd C = G * (*covariance) * G.transpose();
  std::vector<double> deviations(count);
  for (size_t r = 0; r < count; ++r) deviations[r] = std::sqrt(std::max(0.0, C(r, r)));
  return deviations;
}

// The image size a camera's stored form holds ("sensorResolution"), else 0 x 0.
cv::Size storedImageSize(const Orvo::CameraSensor& camera) {
  const nlohmann::json stored = Orvo::toJson(*camera.getContainer());
  // A std::function because the lambda calls itself. A node's own attribute is taken before its
  // children are searched, depth first; a child's result without area is passed over and the next
  // child is tried.
  std::function<cv::Size(const nlohmann::json&)> find = [&](const nlohmann::json& node) -> cv::Size {
    for (const auto& a : node.value("attributes", nlohmann::json::array()))
      if (a.value("name", "") == "sensorResolution" && a.contains("value") && a["value"].is_array() &&
          a["value"].size() == 2 && a["value"][0].is_number() && a["value"][1].is_number())
        return {a["value"][0].get<int>(), a["value"][1].get<int>()};
    for (const auto& child : node.value("children", nlohmann::json::array()))
      if (child.contains("node")) {
        const cv::Size s = find(child["node"]);
        if (s.area() > 0) return s;
      }
    return {};
  };
  return find(stored);
}

// JSON has no NaN or infinity, so a deviation that could not be computed is written as null.
nlohmann::ordered_json onumber(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<std::string> distortionNames(const std::string& model, size_t count) {
  static const char* const pinhole[] = {"k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6", "s1", "s2", "s3", "s4"};
  std::vector<std::string> names;
  for (size_t k = 0; k < count; ++k) {
    // The fisheye naming applies only to four coefficients, where the pinhole table would say p1
    // and p2 for the last two. The limit of 12 below is the table's length and keeps pinhole[k] in
    // range; 14 coefficients become d0 to d13.
    if (model.find("Fisheye") != std::string::npos && count == 4)
      names.push_back("k" + std::to_string(k + 1));
    else if (count <= 12)
      names.push_back(pinhole[k]);
    else
      names.push_back("d" + std::to_string(k));
  }
  return names;
}

std::vector<CameraReport> reportCameras(const CalibrationOutcome& outcome, const std::map<int, cv::Size>& imageSizes) {
  std::vector<CameraReport> reports;
  // The first calibration is the reference. Without calibrations the id is -1, the transform is a
  // default one, and the loop below does not run.
  const int reference = outcome.cams->getAllCalibs().empty() ? -1 : outcome.cams->getAllCalibs().begin()->first;
  // Poses are reported relative to the reference camera, whatever rig frame its extrinsics give.
  const Orvo::Trafo rigFromReference =
      reference < 0 ? Orvo::Trafo() : Orvo::Trafo(outcome.cams->getAllCalibs().begin()->second).getInverse();
  for (const auto& [id, camera] : outcome.cams->getAllCalibs()) {
    if (isProjector(*camera)) continue;
    CameraReport r;
    r.id = id;
    r.reference = id == reference;
    r.model = camera->getClassType()->name().stringAnsi();
    const auto size = imageSizes.find(id);
    // A size given by the caller takes precedence over the one in the stored model.
    r.imageSize = size != imageSizes.end() ? size->second : storedImageSize(*camera);

    const std::vector<double> q = reportedValues(camera, rigFromReference);
    // Stays null when the camera has no block in the layout or the fit holds no covariance for it;
    // reportedDeviations then tells a fixed camera from an undetermined one. Parameter blocks and
    // covariances share their index p.
    const Eigen::MatrixXd* covariance = nullptr;
    for (size_t p = 0; p < outcome.layout.parameters.size(); ++p) {
      const ParameterBlockSpec& b = outcome.layout.parameters[p];
      if (b.kind == BlockKind::Camera && b.ownerId == id && p < outcome.fit.blockCovariances.size() &&
          outcome.fit.blockCovariances[p].size() > 0)
        covariance = &outcome.fit.blockCovariances[p];
    }
    const std::vector<double> d = reportedDeviations(*camera, rigFromReference, covariance, q.size());
    size_t k = 0;
    const auto next = [&] {
      const ValueWithDeviation v{q[k], d[k]};
      ++k;
      return v;
    };
    // The comma operator evaluates from left to right, so the calls take values in the order
    // reportedValues wrote them. As arguments of one function call their order would be
    // unspecified.
    r.fx = next(), r.fy = next(), r.cx = next(), r.cy = next();
    // 4 intrinsics come before the distortion and 8 pose values after it (rvec 3, tvec 3, angle,
    // distance); a vector of 17 values thus holds 5 coefficients.
    const size_t distortionCount = q.size() - 4 - 8;
    for (size_t i = 0; i < distortionCount; ++i) r.distortion.push_back(next());
    for (auto& v : r.rvec) v = next();
    for (auto& v : r.tvec) v = next();
    r.rotationDeg = next();
    r.distance = next();
    // A camera without an entry in perCamera keeps the default residuals, and one without moments
    // keeps frame counts of 0.
    for (const CameraResiduals& c : outcome.perCamera)
      if (c.cameraId == id) r.residuals = c;
    const auto moments = outcome.moments.find(id);
    if (moments != outcome.moments.end()) r.frames = moments->second.frames, r.sharedFrames = moments->second.shared;
    reports.push_back(r);
  }
  return reports;
}

std::vector<std::string> determinationWarnings(const std::vector<CameraReport>& cameras) {
  std::vector<std::string> warnings;
  char line[256];
  for (const CameraReport& c : cameras) {
    // Both principal point and focal lengths are measured against the larger focal length: with fx
    // = 1280 and fy = 1270 a deviation above 12.8 px warns. The absolute value keeps the limit
    // positive for a negative focal length.
    const double f = std::max(std::abs(c.fx.value), std::abs(c.fy.value));
    const std::pair<const char*, const ValueWithDeviation*> values[] = {
        {"fx", &c.fx}, {"fy", &c.fy}, {"cx", &c.cx}, {"cy", &c.cy}};
    for (const auto& [name, v] : values) {
      // NaN has to be tested first, since it compares false with the limit and would pass without
      // a warning. A fixed value has deviation 0 and gives none.
      if (std::isnan(v->deviation)) {
        std::snprintf(line, sizeof(line), "camera %d: %s = %.6g px has no standard deviation (not determined)", c.id,
                      name, v->value);
        warnings.push_back(line);
      } else if (v->deviation > 0.01 * f) {
        std::snprintf(line, sizeof(line),
                      "camera %d: %s = %.6g ± %.3g px is barely determined (its deviation exceeds 1 %% of the focal "
                      "length)",
                      c.id, name, v->value, v->deviation);
        warnings.push_back(line);
      }
    }
  }
  return warnings;
}

nlohmann::ordered_json cameraJson(const CameraReport& c) {
  // Created as arrays so that a model without coefficients gives [] instead of null.
  nlohmann::ordered_json distortion = nlohmann::ordered_json::array(),
                         distortionDeviations = nlohmann::ordered_json::array();
  for (const ValueWithDeviation& v : c.distortion) {
    distortion.push_back(onumber(v.value));
    distortionDeviations.push_back(onumber(v.deviation));
  }
  const auto three = [](const ValueWithDeviation(&v)[3], bool deviations) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& x : v) a.push_back(onumber(deviations ? x.deviation : x.value));
    return a;
  };
  // A braced list of pairs that start with a string becomes an object, while the two integers of
  // image_size become an array. The ordered type keeps the keys in the order written here.
  return {{"id", c.id},
          {"model", c.model},
          {"reference", c.reference},
          {"image_size", c.imageSize.area() > 0 ? nlohmann::ordered_json{c.imageSize.width, c.imageSize.height}
                                                : nlohmann::ordered_json(nullptr)},
          {"fx", onumber(c.fx.value)},
          {"fy", onumber(c.fy.value)},
          {"cx", onumber(c.cx.value)},
          {"cy", onumber(c.cy.value)},
          {"distortion", distortion},
          {"rvec", three(c.rvec, false)},
          {"tvec", three(c.tvec, false)},
          {"rotation_deg", onumber(c.rotationDeg.value)},
          {"distance", onumber(c.distance.value)},
          {"deviations",
           {{"fx", onumber(c.fx.deviation)},
            {"fy", onumber(c.fy.deviation)},
            {"cx", onumber(c.cx.deviation)},
            {"cy", onumber(c.cy.deviation)},
            {"distortion", distortionDeviations},
            {"rvec", three(c.rvec, true)},
            {"tvec", three(c.tvec, true)},
            {"rotation_deg", onumber(c.rotationDeg.deviation)},
            {"distance", onumber(c.distance.deviation)}}},
          {"rms", onumber(c.residuals.rms)},
          {"largest_error", onumber(c.residuals.largest)},
          {"observations", c.residuals.observations},
          {"frames", c.frames},
          {"shared_frames", c.sharedFrames}};
}

void printCameraTable(const std::vector<CameraReport>& cameras, std::ostream& out) {
  char line[256];
  // Formats into the one buffer shared by all rows and writes it out at once. A NaN deviation is
  // printed as such here, not replaced as in the JSON.
  const auto row = [&](const std::string& name, const ValueWithDeviation& v, const char* unit) {
    std::snprintf(line, sizeof(line), "  %-10s %16.8g ± %-12.4g %s\n", name.c_str(), v.value, v.deviation, unit);
    out << line;
  };
  for (const CameraReport& c : cameras) {
    out << "camera " << c.id << " (" << c.model;
    if (c.imageSize.area() > 0) out << ", " << c.imageSize.width << " x " << c.imageSize.height << " px";
    out << (c.reference ? ", the reference" : "") << "): RMS " << c.residuals.rms << " px, " << c.residuals.observations
        << " observations\n";
    row("fx", c.fx, "px");
    row("fy", c.fy, "px");
    row("cx", c.cx, "px");
    row("cy", c.cy, "px");
    // Yields one name per coefficient, which keeps names[k] in range below.
    const std::vector<std::string> names = distortionNames(c.model, c.distortion.size());
    for (size_t k = 0; k < c.distortion.size(); ++k) row(names[k], c.distortion[k], "");
    // The pose of the reference camera relative to itself says nothing, so its table ends with the
    // distortion.
    if (c.reference) continue;
    row("rotation", c.rotationDeg, "deg (from the reference camera)");
    for (int k = 0; k < 3; ++k) row(std::string("t") + "xyz"[k], c.tvec[k], "board units");
    row("distance", c.distance, "board units");
  }
}

}  // namespace mirvane_host
