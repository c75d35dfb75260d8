// `mirvane detect --image FILE [--json OUT] [--draw OUT.png] [--min-area N] [--passes N]
// [--threshold MIN:MAX:STEP]`: ring-coded marker detection on one image; the markers go out as
// JSON (to OUT, or to standard output).
#include <charconv>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <system_error>

#include "TeskMirvane/detection/DruAmblerBlobDetector.h"
#include "host/BlobSettings.h"
#include "host/Demo.h"

namespace mirvane_host {

namespace {

// Finds circular markers in one greyscale image and lists them as JSON, with an optional overlay.
// runDetect hands the whole call to runDetectBoards if --board occurs among the arguments;
// otherwise it starts from boardDetectionParams, lets readSetting overwrite single values, and
// runs the detector. JSON is written before the overlay, and messages go to `err` so that `out`
// carries only JSON. The result is 2 for bad arguments, 1 for an unreadable image or an output
// that cannot be written, and 0 otherwise, even with no marker found.
void detectUsage(std::ostream& err) {
  err << "usage: mirvane detect --image FILE [--json OUT] [--draw OUT.png] [--min-area N] [--passes N]\n"
         "                      [--threshold MIN:MAX:STEP]\n";
}

// The whole of `text` as one number, or false.
template <typename T>
bool parseNumber(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that does not fit, so the end has to be compared:
  // "12px" yields 12 but stops at "p" and is refused. Leading spaces and a plus sign are refused
  // too.
  return ec == std::errc() && ptr == end && !text.empty();
}

// Reads one setting's value into `params`; on a bad value says why on `err` and gives false.
bool readSetting(const std::string& option, const std::string& value, DruAmblerBlobDetector::Params& params,
                 std::ostream& err) {
  if (option == "--min-area") {
    float area = 0.0f;
    // from_chars also accepts "inf" and "nan", hence the isfinite test. The upper bound keeps
    // minArea below maxArea.
    if (!parseNumber(value, area) || !std::isfinite(area) || area < 0.0f || area >= params.maxArea) {
      err << "mirvane detect: --min-area needs a number from 0 to below " << params.maxArea << " (square pixels), not '"
          << value << "'\n";
      return false;
    }
    params.minArea = area;
    return true;
  }
  if (option == "--passes") {
    int passes = 0;
    if (!parseNumber(value, passes) || passes < 0 || passes > 100) {
      err << "mirvane detect: --passes needs a whole number from 0 to 100, not '" << value << "'\n";
      return false;
    }
    params.numRefinementPasses = passes;
    return true;
  }
  // --threshold MIN:MAX:STEP
  const size_t first = value.find(':');
  // Without a first colon the second is npos as well, so one test below covers both. For
  // "40:200:10" the colons are at 2 and 6, and the parts are "40", "200" and "10".
  const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  int low = 0, high = 0, step = 0;
  // The npos test has to come first, as the substr calls need both positions. A fourth part fails
  // as well: "1:2:3:4" leaves "3:4" for the step, which is not one number.
  if (second == std::string::npos || !parseNumber(value.substr(0, first), low) ||
      !parseNumber(value.substr(first + 1, second - first - 1), high) || !parseNumber(value.substr(second + 1), step) ||
      low < 0 || high > 255 || low >= high || step <= 0) {
    err << "mirvane detect: --threshold needs MIN:MAX:STEP, whole numbers with 0 <= MIN < MAX <= 255 and STEP > 0, "
           "not '"
        << value << "'\n";
    return false;
  }
  // Assigned only after all three numbers have passed, so a bad value leaves the parameters
  // unchanged.
  params.minThreshold = low;
  params.maxThreshold = high;
  params.thresholdStep = step;
  return true;
}

}  // namespace

// One set of defaults for this command and for the rendered rig of the demo. No option changes
// maxArea, so --min-area has to stay below 10000.
DruAmblerBlobDetector::Params boardDetectionParams() {
  DruAmblerBlobDetector::Params params;
  params.minArea = 10.0f;
  params.maxArea = 10000.0f;
  params.minRepeatability = 2;
  params.numRefinementPasses = 1;
  params.decodeRingCodes = true;
  return params;
}

int runDetect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Looked for before any parsing, because the board form has options such as --camera that the
  // loop below would refuse.
  for (const std::string& arg : args)
    if (arg == "--board") return runDetectBoards(args, out, err);
  std::string imagePath, jsonPath, drawPath;
  DruAmblerBlobDetector::Params params = boardDetectionParams();
  for (size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--image" && hasValue) {
      imagePath = args[++i];
    } else if (args[i] == "--json" && hasValue) {
      jsonPath = args[++i];
    } else if (args[i] == "--draw" && hasValue) {
      drawPath = args[++i];
    } else if ((args[i] == "--min-area" || args[i] == "--passes" || args[i] == "--threshold") && hasValue) {
      // Option and value are read while i still points at the option; the step past the value
      // follows only on success.
      if (!readSetting(args[i], args[i + 1], params, err)) return 2;
      ++i;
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

  err << "mirvane detect: " << image.cols << " x " << image.rows << " pixels\n";
  std::vector<CircularMarker> markers;
  DruAmblerBlobDetector(params).detect(image, markers);

  nlohmann::json list = nlohmann::json::array();
  for (const CircularMarker& m : markers) {
    // Ids above 1000 stand for ring codes, offset by 1000: id 1042 gives code 42. For other ids
    // the code is -1.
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
    // The detector worked on a single channel, so the copy needs three before coloured marks can
    // be drawn.
    cv::cvtColor(image, drawn, cv::COLOR_GRAY2BGR);
    for (const CircularMarker& m : markers) {
      const bool coded = m.id > 1000;
      // Colours are in BGR order: green for coded markers, orange for the others.
      const cv::Scalar colour = coded ? cv::Scalar(0, 200, 0) : cv::Scalar(0, 140, 255);
      cv::ellipse(drawn, m.ellipse, colour, 1, cv::LINE_AA);
      // Only coded markers get a label. It starts 0.6 widths right of the centre, just outside the
      // outline: 12 px for a marker 20 px wide.
      if (coded)
        cv::putText(drawn, std::to_string(m.id), m.ellipse.center + cv::Point2f(m.ellipse.size.width * 0.6f, 0.0f),
                    cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 0, 0), 1, cv::LINE_AA);
    }
    bool written = false;
    try {
      // A file extension without a writer makes imwrite throw instead of returning false, so both
      // cases are brought to one flag.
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
