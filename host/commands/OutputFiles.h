#pragma once
// The files one run of a command writes, written whole or not at all: each file is first written to
// a temporary file in its own folder, flushed and checked; only when every file of the run is
// staged are they moved into place, replacing what was there. A run that fails before commit()
// leaves its outputs as they were: its temporary files and the folders it created are removed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cv {
class Mat;
}

namespace mirvane_host {

class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles();

  // Creates `dir` and its missing parents (removed again if the run fails). Throws Refusal naming
  // the folder when it cannot be made or is not a folder.
  void makeFolder(const std::filesystem::path& dir);

  // Stages `bytes` as the content of `path` (its folder must exist). A path that names something
  // other than a regular file (a device such as /dev/stdout) is written directly at commit().
  // Throws Refusal naming the path when the bytes cannot be written whole.
  void stage(const std::filesystem::path& path, std::string_view bytes);

  // Stages an image, encoded by the path's extension. Throws Refusal when the extension names no
  // format OpenCV writes or the image cannot be encoded.
  void stageImage(const std::filesystem::path& path, const cv::Mat& image);

  // Moves every staged file into place; the paths in the order staged. On a failure the files
  // already moved are put back as they were and Refusal is thrown.
  std::vector<std::filesystem::path> commit();

 private:
  struct Staged {
    std::filesystem::path target, temp;
    std::string direct;  // the bytes, for a target that is no regular file
    bool isDirect = false;
  };
  void discard();

  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> createdFolders_;  // outermost first
  bool committed_ = false;
};

// Whether OpenCV writes images with this file's extension.
bool isWritableImagePath(const std::filesystem::path& path);

}  // namespace mirvane_host
