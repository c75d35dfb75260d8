#include "host/commands/CommandInputs.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "host/commands/CommandLine.h"
#include "host/commands/InputChecks.h"
#include "host/commands/ModuleSession.h"

namespace mirvane_host {

cv::Mat readImage(const std::string& path, int flags) {
  const std::string what = "cannot read an image from " + path;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  std::error_code linkError;
  if (ec && std::filesystem::is_symlink(std::filesystem::symlink_status(path, linkError)))
    throw Refusal(what + ": a symbolic link that leads to no file (" + ec.message() + ")");
  if (!std::filesystem::exists(status)) throw Refusal(what + ": no such file");
  if (std::filesystem::is_directory(status)) throw Refusal(what + ": it is a folder");
  cv::Mat image;
  try {
    image = cv::imread(path, flags);
  } catch (const cv::Exception& e) {
    // OpenCV refuses images beyond its pixel limit by an exception.
    if (e.err.find("CV_IO_MAX_IMAGE_PIXELS") != std::string::npos)
      throw Refusal(what + ": it declares more pixels than OpenCV reads (2^30)");
    throw Refusal(what + ": " + describeError(e));
  }
  if (image.empty()) throw Refusal(what + ": not an image OpenCV reads");
  return image;
}

namespace {

// The reader takes the file's "coordinateSystemDefinition" only when it has three rows naming
// coded markers of the file that span a plane; otherwise it picks the frame's markers itself, and
// every coordinate and pose would be in a frame the file does not describe (a mirrored one, say).
std::string unusedDefinition(const std::string& path, const Orvo::BoardDetectorLoader& loader) {
  std::vector<double> ids;
  try {
    cv::FileStorage storage(path, cv::FileStorage::READ);
    const cv::FileNode node = storage["coordinateSystemDefinition"];
    if (node.empty() || node.isNone()) return {};
    cv::Mat values;
    node >> values;
    values.reshape(1, static_cast<int>(values.total())).convertTo(values, CV_64F);
    ids.assign(values.begin<double>(), values.end<double>());
  } catch (const cv::Exception&) {
    ids.clear();
  }
  const std::vector<double> chosen{double(loader.originID()), double(loader.xID()), double(loader.yID())};
  if (ids == chosen) return {};
  std::string given;
  for (double id : ids) given += (given.empty() ? "" : ", ") + std::to_string(static_cast<long long>(id));
  return "its \"coordinateSystemDefinition\" (" + given +
         ") cannot be used, so the board frame would be that of markers " + std::to_string(loader.originID()) + ", " +
         std::to_string(loader.xID()) + ", " + std::to_string(loader.yID()) +
         ": expected 3 rows naming the origin, X and Y among the file's coded markers, not on one line";
}

}  // namespace

std::string readBoardFiles(const std::vector<std::string>& paths, BoardFiles& boards) {
  for (size_t i = 0; i < paths.size(); ++i) {
    Tesk_1_1::SmartPtr<const Tesk_1_1::File> file;
    try {
      file = Tesk_1_1::SmartPtr<const Tesk_1_1::File>(new Tesk_1_1::LocalFile(Tesk_1_1::String(paths[i])));
    } catch (const std::exception&) {
      // A path that is no UTF-8 text.
    }
    if (!file) return "cannot read a board definition from " + paths[i] + ": the path is no UTF-8 text";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(paths[i], ec))
      return "cannot read a board definition from " + paths[i] + ": " +
             (std::filesystem::exists(paths[i], ec) ? "it is no regular file" : "no such file");
    if (const std::string problem = checkBoardFile(paths[i]); !problem.empty())
      return "board file " + paths[i] + ": " + problem;
    Orvo::BoardDetectorLoader loader(true);
    int status = -1;
    try {
      status = loader.readFile(file, 10001);
    } catch (const std::exception& e) {
      return "board file " + paths[i] + ": " + describeError(e);
    }
    if (status != 0) return "cannot read a board definition from " + paths[i];
    if (const std::string problem = unusedDefinition(paths[i], loader); !problem.empty())
      return "board file " + paths[i] + ": " + problem;
    const int id = loader.boardID() != -1 ? loader.boardID() : static_cast<int>(i) + 1;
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
  try {
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return file;  // a folder, say
  }
  file.opened = true;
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
  CameraPtr camera = Orvo::CameraSensor::createFromBinary(it, file.bytes.cend());
  // Any 120 bytes read as a bare pinhole record: bytes left over mean the file holds something
  // else (an image, say).
  if (it != file.bytes.cend()) return CameraPtr();
  return camera;
}

CameraPtr loadCameraFile(const std::string& path, std::string* kind) {
  const std::string where = "camera file " + path + ": ";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw Refusal(where + "it is a folder");
  const CameraFile file = readCameraFile(path);
  if (!file.opened) throw Refusal("cannot open the camera file " + path);
  if (kind) *kind = file.stored ? "stored calibration" : "binary camera record";
  CameraPtr camera;
  try {
    if (file.stored) {
      attachModule();
      const Tesk_1_1::SmartPtr<Orvo::AttrContainer> root =
          Orvo::fromJsonText(std::string_view(file.bytes.data(), file.bytes.size()));
      if (!Orvo::containerCast<Orvo::SingleCalibrationContainer>(root.get()))
        throw Refusal(where + "it holds a " + root->getClassType()->name().stringAnsi() +
                      ", not a stored calibration (SingleCalibrationContainer)");
      if (const std::string problem = checkStoredCamera(*root); !problem.empty()) throw Refusal(where + problem);
      camera = Orvo::CameraSensor::createFromContainer(Tesk_1_1::SmartPtr<const Orvo::SingleCalibrationContainer>(
          Orvo::containerCast<Orvo::SingleCalibrationContainer>(root.get())));
      if (!camera) throw Refusal(where + "its stored calibration holds no camera model this library reads");
    } else {
      camera = cameraOf(file);
      if (!camera) throw Refusal(where + "it holds no stored calibration (JSON) and no binary camera record");
    }
  } catch (const Refusal&) {
    throw;
  } catch (const std::exception& e) {
    throw Refusal(where + describeError(e));
  }
  if (const std::string problem = checkCameraValues(*camera); !problem.empty()) throw Refusal(where + problem);
  return camera;
}

CameraPtr defaultCamera(const cv::Size& size) {
  const double f = size.width, cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
  const cv::Matx33d K(f, 0, cx, 0, f, cy, 0, 0, 1);
  return CameraPtr(new Orvo::SingleCameraCalibration(cv::Mat(K), cv::Mat::zeros(5, 1, CV_64F), cv::Mat(), cv::Mat()));
}

}  // namespace mirvane_host
