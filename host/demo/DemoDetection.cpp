// Detection part of `mirvane demo`: a rendered board is detected through `mirvane detect`, and
// the markers found are printed beside the true centres and codes.
#include <cmath>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <sstream>

#include "host/commands/Commands.h"
#include "host/demo/Demo.h"
#include "sim/SyntheticBoard.h"

namespace mirvane_host {

// Renders a board whose marker centres and codes are known, runs the detect command on the saved
// image with the arguments a shell would pass, and scores the JSON it writes against the rendered
// truth. Data passes between the steps through files in ctx.outDir, so the image has to be written
// before runDetect and the JSON is read only after the command returned 0.
void demoDetection(DemoContext& ctx) {
  std::ostream& out = ctx.out;
  mirvane_sim::Camera camera;
  camera.width = 1200;
  camera.height = 900;
  camera.cx = 600.3;
  camera.cy = 449.7;
  camera.k1 = -0.08;
  const mirvane_sim::Board board = mirvane_sim::gridBoard(6, 8, 1.0, 12.0, true, 21, 10.0, 47.0);
  mirvane_sim::RenderOptions options;
  options.blurSigma = 1.0;
  options.noiseSigma = 2.0;
  const mirvane_sim::Rendered scene =
      mirvane_sim::render(camera, mirvane_sim::lookAtBoard(1000.0 / 10.0, 35.0, 20.0, 8.0), board, options);

  const std::filesystem::path imagePath = ctx.outDir / "detection-board.png";
  const std::filesystem::path jsonPath = ctx.outDir / "detection-markers.json";
  const std::filesystem::path drawPath = ctx.outDir / "detection-annotated.png";
  cv::imwrite(imagePath.string(), scene.image);
  std::ostringstream log;
  const int rc =
      runDetect({"--image", imagePath.string(), "--json", jsonPath.string(), "--draw", drawPath.string()}, out, log);
  out << "== detection: " << board.markers.size() << " ring-coded markers rendered (dot radius 10 px, tilt 35 deg, "
      << "blur 1 px, noise 2)\n";
  if (!ctx.check(rc == 0)) {
    out << "detection failed: " << log.str();
    return;
  }
  nlohmann::json found;
  // The parser throws on malformed JSON and nothing here catches it, so such a failure ends this
  // part with an exception and not with a failed check.
  std::ifstream(jsonPath) >> found;

  out << "    id    true centre            found centre           error px\n";
  int matched = 0, wrongCodes = 0;
  double sumSq = 0.0;
  for (const mirvane_sim::MarkerTruth& t : scene.truth) {
    const nlohmann::json* best = nullptr;
    // The start value doubles as the acceptance radius. A detection 2.9 px from the true centre
    // can match, one at 3.0 px or more cannot, and best then stays null, which marks the marker as
    // missed.
    double bestDist = 3.0;
    for (const auto& m : found["markers"]) {
      const double d = std::hypot(m["center"][0].get<double>() - t.dotEllipseCentre.x,
                                  m["center"][1].get<double>() - t.dotEllipseCentre.y);
      // The pointer refers into found, which must stay unchanged while best is in use.
      if (d < bestDist) bestDist = d, best = &m;
    }
    out << std::fixed << std::setprecision(3) << "  " << std::setw(5) << t.id << "  (" << std::setw(8)
        << t.dotEllipseCentre.x << ", " << std::setw(8) << t.dotEllipseCentre.y << ")  ";
    if (!best) {
      out << "missed\n";
      continue;
    }
    ++matched;
    sumSq += bestDist * bestDist;
    const int id = (*best)["id"].get<int>();
    // A marker with a wrong code still counts as matched and its distance still enters the RMS;
    // only the code count and the final check tell it apart.
    if (id != t.id) ++wrongCodes;
    out << "(" << std::setw(8) << (*best)["center"][0].get<double>() << ", " << std::setw(8)
        << (*best)["center"][1].get<double>() << ")  " << std::setprecision(4) << bestDist
        << (id == t.id ? "" : "  id " + std::to_string(id)) << "\n";
  }
  ctx.check(matched == static_cast<int>(scene.truth.size()) && wrongCodes == 0);
  // The guard on matched avoids 0/0 when nothing was found. With two errors of 0.03 and 0.04 px
  // the RMS is sqrt(0.0025 / 2), about 0.0354 px.
  out << "found " << matched << " of " << scene.truth.size() << " markers, " << (matched - wrongCodes)
      << " with the right code; centre error RMS " << std::setprecision(4)
      << (matched ? std::sqrt(sumSq / matched) : 0.0) << " px (against the dot's ellipse)\n"
      << "wrote " << imagePath.filename().string() << ", " << drawPath.filename().string() << ", "
      << jsonPath.filename().string() << "\n";
}

}  // namespace mirvane_host
