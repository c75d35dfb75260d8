// `mirvane detect`: ring-coded marker detection on one image (the markers go out as JSON, to a file
// or to standard output), or with --board the boards of board definition files (DetectBoards.cpp).
#include <cmath>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>

#include "TeskMirvane/detection/DruAmblerBlobDetector.h"
#include "host/commands/BlobSettings.h"
#include "host/commands/CommandInputs.h"
#include "host/commands/Commands.h"
#include "host/commands/DetectBoards.h"
#include "host/commands/OutputFiles.h"

namespace mirvane_host {

namespace {

// Options of the markers-only form, refused with --board.
const char* const kMarkerOptions[] = {"--min-area", "--passes", "--threshold"};

// Reads one setting's value into `params`; throws UsageError on a bad value.
void readSetting(const std::string& option, const std::string& value, DruAmblerBlobDetector::Params& params) {
  if (option == "--min-area") {
    double area = 0.0;
    // NaN makes both range comparisons false, so the isfinite test is what refuses it. The upper
    // bound is the maxArea already in params: an area equal to it is refused, so the detector's
    // area range is not left empty.
    if (!parseWholeNumber(value, area) || !std::isfinite(area) || area < 0.0 || area >= params.maxArea)
      throw UsageError("--min-area needs a number from 0 to below " + std::to_string(int(params.maxArea)) +
                       " (square pixels), not '" + value + "'");
    params.minArea = static_cast<float>(area);
    return;
  }
  if (option == "--passes") {
    int passes = 0;
    // 0 is accepted, and params is written only once the value has passed.
    if (!parseWholeNumber(value, passes) || passes < 0 || passes > 100)
      throw UsageError("--passes needs a whole number from 0 to 100, not '" + value + "'");
    params.numRefinementPasses = passes;
    return;
  }
  // --threshold MIN:MAX:STEP
  const size_t first = value.find(':');
  // Without a first colon, second becomes npos as well, so the one test on second below covers
  // both missing separators.
  const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  int low = 0, high = 0, step = 0;
  // For "30:220:10" the colons sit at 2 and 6, so the pieces are substr(0, 2) = "30", substr(3, 3)
  // = "220" and substr(7) = "10". The npos test has to stay first, because the position arithmetic
  // after it needs two real colons. MIN and MAX may not be equal, so 100:100:10 is refused.
  if (second == std::string::npos || !parseWholeNumber(value.substr(0, first), low) ||
      !parseWholeNumber(value.substr(first + 1, second - first - 1), high) ||
      !parseWholeNumber(value.substr(second + 1), step) || low < 0 || high > 255 || low >= high || step <= 0)
    throw UsageError("--threshold needs MIN:MAX:STEP, whole numbers with 0 <= MIN < MAX <= 255 and STEP > 0, not '" +
                     value + "'");
  // The three fields are set together after every check has passed, so a refused value leaves
  // params as it was.
  params.minThreshold = low;
  params.maxThreshold = high;
  params.thresholdStep = step;
}

// Settings and the drawing path are checked before the image is read, so a mistyped option fails
// before any detection work. The marker list then feeds the JSON, the drawing and the summary
// alike.
int detectMarkers(const ParsedArguments& args, std::ostream& out, std::ostream& err) {
  // An option that is not given keeps the value set here, and the maxArea set here also limits
  // --min-area.
  DruAmblerBlobDetector::Params params = boardDetectionParams();
  // readSetting treats any name other than --min-area and --passes as a threshold triple, so a new
  // entry in kMarkerOptions needs its own branch there.
  for (const char* option : kMarkerOptions)
    if (args.has(option)) readSetting(option, args.value(option), params);
  // An empty jsonPath sends the JSON to out, and an empty drawPath means no drawing.
  const std::string jsonPath = args.value("--json"), drawPath = args.value("--draw");
  checkDrawPath(drawPath);
  const cv::Mat image = readImage(args.value("--image"), cv::IMREAD_GRAYSCALE);

  // Progress and summary lines go to err, so that out carries nothing but the JSON text.
  err << "mirvane detect: " << image.cols << " x " << image.rows << " pixels\n";
  std::vector<CircularMarker> markers;
  DruAmblerBlobDetector(params).detect(image, markers);

  // Set up explicitly as an array: a default json value is null, and an image without markers
  // would then give "markers": null instead of [].
  nlohmann::json list = nlohmann::json::array();
  int coded = 0;
  for (const CircularMarker& m : markers) {
    // The comparison adds 0 or 1. The same id > 1000 test decides the "code" value and the drawing
    // below, and all of them must agree.
    coded += m.id > 1000;
    // Id 1023 gives code 23, while id 1 gives code -1. The outer pairs start with a string and so
    // form an object; the two numbers of "center" form an array. The library sorts object keys, so
    // the order written here is not the order in the text.
    list.push_back({{"id", m.id},
                    {"center", {m.ellipse.center.x, m.ellipse.center.y}},
                    {"width", m.ellipse.size.width},
                    {"height", m.ellipse.size.height},
                    {"angle", m.ellipse.angle},
                    {"code", m.id > 1000 ? m.id - 1000 : -1}});
  }
  const std::string text = nlohmann::json({{"markers", list}}).dump(2) + "\n";

  OutputFiles files;
  if (!jsonPath.empty()) files.stage(jsonPath, text);
  if (!drawPath.empty()) {
    cv::Mat drawn;
    // The detector worked on the single-channel image; the coloured marks need three channels, so
    // they go onto a converted copy.
    cv::cvtColor(image, drawn, cv::COLOR_GRAY2BGR);
    for (const CircularMarker& m : markers) {
      if (m.id > 1000) {
        // An identified marker: its ellipse and its id.
        cv::ellipse(drawn, m.ellipse, kIdentifiedColour, 1, cv::LINE_AA);
        drawId(drawn, m, m.id);
      } else {
        // A blob without a code (a plain dot, a code cell, a piece of a ring): a cross at its centre.
        drawCross(drawn, m.ellipse.center, kUnidentifiedColour);
      }
    }
    files.stageImage(drawPath, drawn);
  }
  // The result reaches stdout before any file moves: a stdout that fails leaves the files as they were.
  if (jsonPath.empty() && !(out << text).flush()) return kFailed;
  files.commit();
  // coded counts a subset of markers, so the unsigned subtraction cannot wrap: 12 markers with 5
  // coded leave 7.
  err << "mirvane detect: " << coded << " ring-coded markers, " << markers.size() - coded
      << " blobs without a code (plain dots, or pieces of rings and code bands)\n";
  return kDone;
}

}  // namespace

const CommandSpec& detectCommand() {
  // Built once, on the first call, and shared by reference afterwards. The last text of each
  // option only describes its default: detectMarkers takes unset values from
  // boardDetectionParams(), so the two have to be changed together.
  static const CommandSpec spec{
      "detect",
      "Detects ring-coded markers in one image and writes them as JSON; with --board, detects the boards of\n"
      "board definition files and writes each board's pose, mean reprojection distance and markers.",
      {"detect --image FILE [--json OUT] [--draw OUT.png] [--min-area N] [--passes N] [--threshold MIN:MAX:STEP]",
       "detect --board FILE... --image FILE [--camera FILE] [--max-board-rms PX] [--json OUT] [--draw OUT.png]"},
      {{"--image", "FILE", OptionSpec::Single, "the image (any format cv::imread reads)", ""},
       {"--board", "FILE", OptionSpec::List,
        "board definition files (YAML, XML or JSON); the board id is the file's \"boardID\", else its position "
        "from 1",
        ""},
       {"--camera", "FILE", OptionSpec::Single,
        "the camera: a stored calibration (JSON, as calibrate writes camera_<id>.json) or a binary camera record",
        "a pinhole without distortion, focal length = image width in px, principal point at the image centre"},
       {"--max-board-rms", "PX", OptionSpec::Single,
        "a board whose mean reprojection distance exceeds this (pixels) keeps its markers but gets no pose", "10"},
       {"--json", "OUT", OptionSpec::Single, "write the JSON to this file", "standard output"},
       {"--draw", "OUT.png", OptionSpec::Single,
        "write the image with what was found drawn on it (any extension cv::imwrite knows)", "none"},
       {"--min-area", "N", OptionSpec::Single, "markers only: the smallest blob area, square pixels", "10"},
       {"--passes", "N", OptionSpec::Single, "markers only: ellipse refinement passes, 0 to 100", "1"},
       {"--threshold", "MIN:MAX:STEP", OptionSpec::Single,
        "markers only: the grey-level thresholds swept, 0 <= MIN < MAX <= 255, STEP > 0", "30:220:10"}},
      {"Pixel coordinates: x to the right, y down, (0, 0) the centre of the top-left pixel. Ring-coded ids are",
       "the code + 1000; the plain markers of a board file get 10001 + their row; without --board a blob",
       "without a code has id 1 (a dark dot), 0 (a bright one) or -1.",
       "The drawing: identified markers in green with their id, blobs without a code as orange crosses; with",
       "--board, the markers of a posed board in yellow with their ids and the code direction as a cyan dot, a",
       "rejected board's markers in red. OpenCV's own log lines are silent unless OPENCV_LOG_LEVEL is set.",
       kBoardFileChecks}};
  return spec;
}

int runDetect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Parsing and both forms run inside the lambda, so a UsageError from any of them surfaces within
  // runGuarded.
  return runGuarded(detectCommand(), err, [&] {
    const ParsedArguments parsed = parseArguments(detectCommand(), args);
    if (!parsed.has("--image")) throw UsageError("--image is needed");
    // Each path is kept with the option that named it. --board can contribute several inputs, one
    // for each file.
    std::vector<RunPath> inputs = {{"--image", parsed.value("--image")}}, outputs;
    for (const std::string& board : parsed.values("--board")) inputs.push_back({"--board", board});
    if (parsed.has("--camera")) inputs.push_back({"--camera", parsed.value("--camera")});
    for (const char* option : {"--json", "--draw"})
      if (parsed.has(option)) outputs.push_back({option, parsed.value(option)});
    // Comes before the choice of form, so both get the same check before either reads or writes a
    // file.
    refuseClashingPaths(inputs, outputs);
    if (parsed.has("--board")) {
      // Refused rather than ignored, since detectBoards is called without these settings being
      // read here. The loop after this branch does the reverse for the options that need --board.
      for (const char* option : kMarkerOptions)
        if (parsed.has(option)) throw UsageError(std::string(option) + " applies to markers without --board");
      return detectBoards(parsed, out, err);
    }
    for (const char* option : {"--camera", "--max-board-rms"})
      if (parsed.has(option)) throw UsageError(std::string(option) + " needs --board");
    return detectMarkers(parsed, out, err);
  });
}

}  // namespace mirvane_host
