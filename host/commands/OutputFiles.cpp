#include "host/commands/OutputFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <random>

#include "host/commands/CommandLine.h"

namespace mirvane_host {

namespace fs = std::filesystem;

namespace {

std::string reason(int error) { return std::strerror(error); }

// Writes all of `bytes` to fd; errno of the first failure, else 0.
int writeAll(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

fs::path tempBeside(const fs::path& target) {
  static std::mt19937_64 random(std::random_device{}());
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000007);
  return temp;
}

}  // namespace

OutputFiles::~OutputFiles() {
  if (!committed_) discard();
}

void OutputFiles::discard() {
  std::error_code ec;
  for (const Staged& s : staged_)
    if (!s.isDirect) fs::remove(s.temp, ec);
  staged_.clear();
  // Innermost first; a folder that holds something else now stays.
  for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) fs::remove(*it, ec);
  createdFolders_.clear();
}

void OutputFiles::makeFolder(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec)
      throw Refusal("cannot create the folder " + it->string() + ": " + ec.message());
    createdFolders_.push_back(*it);
  }
  if (!fs::is_directory(dir, ec)) throw Refusal(dir.string() + " is not a folder");
}

void OutputFiles::stage(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) throw Refusal("cannot write " + path.string() + ": it is a folder");
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    // A device or a pipe: it cannot be replaced, only written.
    staged_.push_back({path, {}, std::string(bytes), true});
    return;
  }
  const fs::path temp = tempBeside(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw Refusal("cannot write " + path.string() + ": " + reason(errno));
  int error = writeAll(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    fs::remove(temp, ec);
    throw Refusal("cannot write " + path.string() + ": " + reason(error));
  }
  staged_.push_back({path, temp, {}, false});
}

bool isWritableImagePath(const fs::path& path) {
  try {
    return !path.extension().empty() && cv::haveImageWriter(path.string());
  } catch (const cv::Exception&) {
    return false;
  }
}

void OutputFiles::stageImage(const fs::path& path, const cv::Mat& image) {
  if (!isWritableImagePath(path))
    throw Refusal("cannot write " + path.string() + ": no image format for the extension '" +
                  path.extension().string() + "'");
  std::vector<uchar> bytes;
  bool encoded = false;
  try {
    encoded = cv::imencode(path.extension().string(), image, bytes);
  } catch (const cv::Exception& e) {
    throw Refusal("cannot write " + path.string() + ": " + describeError(e));
  }
  if (!encoded) throw Refusal("cannot write " + path.string() + ": the image could not be encoded");
  stage(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<fs::path> OutputFiles::commit() {
  std::vector<fs::path> written;
  // Devices first: what follows can still be undone when one of them fails.
  for (const Staged& s : staged_) {
    if (!s.isDirect) continue;
    const int fd = ::open(s.target.c_str(), O_WRONLY | O_CLOEXEC);
    int error = fd < 0 ? errno : writeAll(fd, s.direct);
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
      const std::string message = "cannot write " + s.target.string() + ": " + reason(error);
      discard();
      throw Refusal(message);
    }
  }
  // Each target that exists is moved aside first, so that a failure can put it back.
  struct Moved {
    fs::path target, backup;
    bool hadOld;
  };
  std::vector<Moved> moved;
  std::error_code ec;
  const auto undo = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      fs::remove(it->target, ec);
      if (it->hadOld) fs::rename(it->backup, it->target, ec);
    }
  };
  // The staged list goes with discard(): a failure's message is made before it.
  const auto fail = [&](const std::string& message) {
    undo();
    discard();
    throw Refusal(message);
  };
  for (const Staged& s : staged_) {
    if (s.isDirect) continue;
    Moved m{s.target, tempBeside(s.target), fs::exists(fs::symlink_status(s.target, ec))};
    if (m.hadOld && fs::is_directory(fs::symlink_status(s.target, ec)))
      fail("cannot write " + s.target.string() + ": it is a folder");
    if (m.hadOld) {
      fs::rename(s.target, m.backup, ec);
      if (ec) fail("cannot replace " + s.target.string() + ": " + ec.message());
    }
    fs::rename(s.temp, s.target, ec);
    if (ec) {
      const std::string message = "cannot write " + s.target.string() + ": " + ec.message();
      if (m.hadOld) fs::rename(m.backup, s.target, ec);
      fail(message);
    }
    moved.push_back(m);
  }
  for (const Moved& m : moved)
    if (m.hadOld) fs::remove(m.backup, ec);
  for (const Staged& s : staged_) written.push_back(s.target);
  staged_.clear();
  createdFolders_.clear();
  committed_ = true;
  return written;
}

}  // namespace mirvane_host
