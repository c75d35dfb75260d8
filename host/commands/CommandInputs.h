#pragma once
// What the commands that detect boards in images share: images, the board files read with their
// ids, cameras from camera files, and the default camera.

#include <map>
#include <mutex>
#include <opencv2/core/types.hpp>
#include <string>
#include <vector>

#include "TeskBase/File.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/camera/CameraSensor.h"

namespace mirvane_host {

using CameraPtr = Tesk_1_1::SmartPtr<const Orvo::CameraSensor>;

// The image at `path` as cv::imread reads it with `flags`; throws Refusal "cannot read an image
// from PATH: why" when it holds no image that can be read whole (missing, not an image, beyond
// OpenCV's pixel limit, cut short or corrupt). The decoders' own texts do not reach standard error.
cv::Mat readImage(const std::string& path, int flags);

// Held while readImage decodes (standard error then goes elsewhere): a thread that writes to
// standard error while others may read images holds it around its lines.
std::mutex& standardErrorMutex();

struct BoardFiles {
  std::map<int, Tesk_1_1::SmartPtr<const Tesk_1_1::File>> files;  // board id -> file
  std::map<int, std::string> paths;                               // board id -> path as given
  std::vector<int> order;                                         // board ids in the order given
};

// Every board definition file checked and read once (coordinate-system definition, id offset
// 10001); the board id is the file's, else its position from 1. Empty on success, else what went
// wrong, naming the file.
std::string readBoardFiles(const std::vector<std::string>& paths, BoardFiles& boards);

// A camera file's bytes: a stored calibration (JSON, as calibrate writes camera_<id>.json) when
// the first character that is not white space is '{', else a binary camera record.
struct CameraFile {
  bool opened = false;
  bool stored = false;
  std::vector<char> bytes;
};
CameraFile readCameraFile(const std::string& path);

// The camera a file holds; null when it holds none (a binary file longer than its record holds
// none). A stored calibration needs the module attached; broken JSON throws the framework's
// InternalErrorException.
CameraPtr cameraOf(const CameraFile& file);

// A camera file's camera, checked: every stored value finite, focal lengths positive, matrices of
// the model's shape, the stored version that of the stored model. `kind` receives "stored
// calibration" or "binary camera record". Throws Refusal "camera file PATH: ..." naming the value.
CameraPtr loadCameraFile(const std::string& path, std::string* kind = nullptr);

// The start camera without a file: a distortion-free pinhole with focal length the image width
// and the principal point at the image centre.
CameraPtr defaultCamera(const cv::Size& size);

}  // namespace mirvane_host
