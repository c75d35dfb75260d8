#pragma once
// The files one run of a command writes, written whole or not at all: each file is first written to
// a temporary file in its target's folder (".mv-PID-N.tmp", short whatever the target's name),
// flushed and checked; only when every file of the run is staged are they moved into place, each by
// one rename over its target, so that a target is never absent: it holds its old content or its new
// one. Until the commit is over the old file stays under a second name (a hard link), so that a
// failure puts it back. A run that fails before commit() leaves its outputs as they were: its
// temporary files and the folders it created are removed.
//
// An output that is a symbolic link is written through to the link's final target, as a shell's
// redirection would be, and stays a link.
//
// Two runs committing into one folder do not interleave: commit() holds an advisory lock (flock) on
// each target folder while it moves files, and a second run waits there until the first one's
// commit is over, then replaces its files in turn. (Where the file system has no flock, the commit
// goes on without it.)
//
// With removeOutputsOnSignals(), a SIGINT or SIGTERM removes the run's temporary files and the
// folders it created, and during commit() first puts back every file already replaced; the process
// then ends by that signal. A SIGKILL during commit() can leave a mix of complete old and new files
// and temporary files ".mv-*.tmp" beside them, never a truncated or missing target.
//
// One thread at a time stages and commits.

#include <cstddef>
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

  // For tests: called inside commit() after each rename, with the number of files replaced so far.
  using CommitStepHook = void (*)(std::size_t replaced);
  static void setCommitStepHook(CommitStepHook hook);

 private:
  struct Staged {
    std::filesystem::path target;  // as given, for messages
    std::filesystem::path final;   // the file written: the target, or the end of its chain of links
    std::filesystem::path temp;
    std::string direct;  // the bytes, for a target that is no regular file
    bool isDirect = false;
  };
  void discard();

  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> createdFolders_;  // outermost first
  bool committed_ = false;
};

// Installs the SIGINT and SIGTERM handlers that clean up after the runs' OutputFiles (see above);
// a signal that is ignored (a background job's SIGINT) stays ignored.
void removeOutputsOnSignals();

// Whether OpenCV writes images with this file's extension.
bool isWritableImagePath(const std::filesystem::path& path);

// A path of a run and the option that named it, for messages.
struct RunPath {
  std::string option;  // "--image", "--out"
  std::filesystem::path path;
};

// Throws UsageError naming both paths when an output is one of the inputs, or two outputs are one
// file: the same file however spelt (device and inode where it exists, through links; else the
// weakly canonical path). Devices and pipes are written, not replaced, and are not compared.
void refuseClashingPaths(const std::vector<RunPath>& inputs, const std::vector<RunPath>& outputs);

// Throws UsageError naming both folders when the output folder is one of the input folders (however
// spelt, as refuseClashingPaths tells).
void refuseFolderAmongInputFolders(const RunPath& outputFolder, const std::vector<RunPath>& inputFolders);

}  // namespace mirvane_host
