/*
 * Turns command-line words and file contents into the board files and start camera of a detection
 * command. Each board file is parsed here to prove it loads and to learn its id, while the file
 * handle is what the caller keeps. A camera takes two steps: readCameraFile loads and classifies
 * the bytes, then cameraOf picks the parser from that flag.
 */
#include "host/CommandInputs.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace mirvane_host {

// Looking one word ahead keeps i off the next option: with "--board a.yml b.yml --image", i moves
// from 0 to 2.
bool takeFileList(const std::vector<std::string>& args, size_t& i, std::vector<std::string>& files) {
  size_t n = 0;
  while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) files.push_back(args[++i]), ++n;
  return n > 0;
}

std::string readBoardFiles(const std::vector<std::string>& paths, BoardFiles& boards) {
  for (size_t i = 0; i < paths.size(); ++i) {
    const Tesk_1_1::SmartPtr<const Tesk_1_1::File> file(new Tesk_1_1::LocalFile(Tesk_1_1::String(paths[i])));
    Orvo::BoardDetectorLoader loader(true);
    if (loader.readFile(file, 10001) != 0) return "cannot read a board definition from " + paths[i];
    // An id of -1 means the file states none, so a third path without one becomes board 3.
    const int id = loader.boardID() != -1 ? loader.boardID() : static_cast<int>(i) + 1;
    // Tested before the three members are written, so they keep holding the same ids.
    if (boards.paths.count(id))
      return "board id " + std::to_string(id) + " of " + paths[i] + " is already that of " + boards.paths.at(id);
    boards.paths[id] = paths[i];
    boards.files[id] = file;
    boards.order.push_back(id);
  }
  return {};
}

CameraFile readCameraFile(const std::string& path) {
  CameraFile file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return file;
  file.opened = true;
  file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The cast matters because isspace is undefined for negative char values, which binary records
  // can contain.
  const auto first = std::find_if(file.bytes.begin(), file.bytes.end(),
                                  [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
  file.stored = first != file.bytes.end() && *first == '{';
  return file;
}

CameraPtr cameraOf(const CameraFile& file) {
  if (file.stored) {
    const Tesk_1_1::SmartPtr<Orvo::AttrContainer> root =
        Orvo::fromJsonText(std::string_view(file.bytes.data(), file.bytes.size()));
    return Orvo::CameraSensor::createFromContainer(Tesk_1_1::SmartPtr<const Orvo::SingleCalibrationContainer>(
        Orvo::containerCast<Orvo::SingleCalibrationContainer>(root.get())));
  }
  std::vector<char>::const_iterator it = file.bytes.begin();
  return Orvo::CameraSensor::createFromBinary(it, file.bytes.cend());
}

CameraPtr defaultCamera(const cv::Size& size) {
  // Pixel centres lie on whole numbers, so a width of 1200 gives cx 599.5.
  const double f = size.width, cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
  const cv::Matx33d K(f, 0, cx, 0, f, cy, 0, 0, 1);
  return CameraPtr(new Orvo::SingleCameraCalibration(cv::Mat(K), cv::Mat::zeros(5, 1, CV_64F), cv::Mat(), cv::Mat()));
}

}  // namespace mirvane_host
