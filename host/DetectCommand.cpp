// `mirvane detect --image FILE [--json OUT] [--draw OUT.png]`: ring-coded marker detection on one
// image; the markers go out as JSON (to OUT, or to standard output).
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>

#include "TeskMirvane/detection/DruAmblerBlobDetector.h"
#include "host/Demo.h"

namespace mirvane_host {

namespace {

void detectUsage(std::ostream& err) { err << "usage: mirvane detect --image FILE [--json OUT] [--draw OUT.png]\n"; }

}  // namespace

int runDetect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string imagePath, jsonPath, drawPath;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--image" && hasValue) {
      imagePath = args[++i];
    } else if (args[i] == "--json" && hasValue) {
      jsonPath = args[++i];
    } else if (args[i] == "--draw" && hasValue) {
      drawPath = args[++i];
    } else {
      detectUsage(err);
      return 2;
    }
  }
  if (imagePath.empty()) {
    detectUsage(err);
    return 2;
  }
  const cv::Mat image = cv::imread(imagePath, cv::IMREAD_GRAYSCALE);
  if (image.empty()) {
    err << "mirvane detect: cannot read an image from " << imagePath << "\n";
    return 1;
  }

  DruAmblerBlobDetector::Params params;
  params.decodeRingCodes = true;
  // The merged blob is enlarged by the erosion; further passes let the fit leave the code band.
  params.numRefinementPasses = 3;
  err << "mirvane detect: " << image.cols << " x " << image.rows << " pixels\n";
  std::vector<CircularMarker> markers;
  DruAmblerBlobDetector(params).detect(image, markers);

  nlohmann::json list = nlohmann::json::array();
  for (const CircularMarker& m : markers) {
    list.push_back({{"id", m.id},
                    {"center", {m.ellipse.center.x, m.ellipse.center.y}},
                    {"width", m.ellipse.size.width},
                    {"height", m.ellipse.size.height},
                    {"angle", m.ellipse.angle},
                    {"code", m.id > 1000 ? m.id - 1000 : -1}});
  }
  const nlohmann::json result = {{"markers", list}};
  if (jsonPath.empty()) {
    out << result.dump(2) << "\n";
  } else {
    std::ofstream file(jsonPath);
    file << result.dump(2) << "\n";
    if (!file) {
      err << "mirvane detect: cannot write " << jsonPath << "\n";
      return 1;
    }
  }

  if (!drawPath.empty()) {
    cv::Mat drawn;
    cv::cvtColor(image, drawn, cv::COLOR_GRAY2BGR);
    for (const CircularMarker& m : markers) {
      const bool coded = m.id > 1000;
      const cv::Scalar colour = coded ? cv::Scalar(0, 200, 0) : cv::Scalar(0, 140, 255);
      cv::ellipse(drawn, m.ellipse, colour, 1, cv::LINE_AA);
      if (coded)
        cv::putText(drawn, std::to_string(m.id), m.ellipse.center + cv::Point2f(m.ellipse.size.width * 0.6f, 0.0f),
                    cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 0, 0), 1, cv::LINE_AA);
    }
    bool written = false;
    try {
      written = cv::imwrite(drawPath, drawn);
    } catch (const cv::Exception&) {
      written = false;
    }
    if (!written) {
      err << "mirvane detect: cannot write " << drawPath << "\n";
      return 1;
    }
  }
  err << "mirvane detect: " << markers.size() << " markers\n";
  return 0;
}

}  // namespace mirvane_host
