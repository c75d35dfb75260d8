#include "host/commands/OutputFiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <tuple>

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

// ---- what a SIGINT or SIGTERM removes --------------------------------------------------------
//
// The handler may run on any thread. While the run is idle it removes the registered temporary
// files and created folders itself (unlink and rmdir, nothing else) and ends the process by the
// signal. While the owning thread is busy (changing the registry, or committing) the handler only
// notes the signal, and that thread acts on it when it is done: a commit puts back what it moved.

enum : int { kIdle, kBusy, kCleaning };
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> gState{kIdle};
std::atomic<int> gPendingSignal{0};
thread_local int gBusyDepth = 0;

struct Registered {
  const void* owner;
  std::string path;
};
struct Registry {
  std::vector<Registered> temps, folders;  // folders outermost first
};
// Never destroyed: a signal may come while the process exits.
Registry& gRegistry = *new Registry;

std::atomic<OutputFiles::CommitStepHook> gCommitStepHook{nullptr};

void removeRegistered() {
  for (const Registered& t : gRegistry.temps) ::unlink(t.path.c_str());
  for (auto it = gRegistry.folders.rbegin(); it != gRegistry.folders.rend(); ++it) ::rmdir(it->path.c_str());
}

[[noreturn]] void endBySignal(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void onSignal(int sig) {
  int state = kIdle;
  if (gState.compare_exchange_strong(state, kCleaning)) {
    removeRegistered();
    endBySignal(sig);
  }
  if (state == kBusy) gPendingSignal.store(sig);
  // kCleaning: another thread's handler is ending the process.
}

// While one lives, the registry may change and the signals wait; the last one to go acts on a
// signal that came meanwhile.
class SignalsWait {
 public:
  SignalsWait() {
    if (gBusyDepth++ > 0) return;
    int state = kIdle;
    while (!gState.compare_exchange_weak(state, kBusy)) {
      state = kIdle;
      ::sched_yield();  // a handler is cleaning up and ends the process
    }
  }
  ~SignalsWait() {
    if (--gBusyDepth > 0) return;
    gState.store(kIdle);
    if (const int sig = gPendingSignal.exchange(0)) {
      int state = kIdle;
      if (gState.compare_exchange_strong(state, kCleaning)) {
        removeRegistered();
        endBySignal(sig);
      }
    }
  }
  SignalsWait(const SignalsWait&) = delete;
  SignalsWait& operator=(const SignalsWait&) = delete;
};

void forget(const void* owner) {
  const auto mine = [owner](const Registered& r) { return r.owner == owner; };
  std::erase_if(gRegistry.temps, mine);
  std::erase_if(gRegistry.folders, mine);
}

// A new empty file in `folder` under a short name of its own, registered as a temporary of
// `owner`; -1 with errno set when it cannot be made.
int createTemp(const void* owner, const fs::path& folder, fs::path& temp) {
  static std::atomic<unsigned long> counter{0};
  for (;;) {
    const SignalsWait wait;
    temp = folder / (".mv-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
    gRegistry.temps.push_back({owner, temp.string()});
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    const int error = errno;
    gRegistry.temps.pop_back();
    errno = error;
    if (error != EEXIST) return -1;  // else a name left by an earlier process of this id
  }
}

// A second name for `file` in its folder (a hard link, or a copy where the file system has no
// links); errno of the failure, else 0.
int keepUnderSecondName(const fs::path& file, fs::path& second) {
  static std::atomic<unsigned long> counter{0};
  for (;;) {
    second = file.parent_path() / (".mv-" + std::to_string(::getpid()) + "-old" + std::to_string(counter++) + ".tmp");
    if (::link(file.c_str(), second.c_str()) == 0) return 0;
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS) return errno;
    std::error_code ec;
    if (fs::copy_file(file, second, ec)) return 0;
    if (ec.value() != EEXIST) return ec.value();
  }
}

// The file a path leads to: the path itself, or where its chain of symbolic links ends (which need
// not exist). Throws Refusal for a chain that does not end.
fs::path finalTarget(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) return p;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  throw Refusal("cannot write " + path.string() + ": " + reason(ELOOP));
}

// Exclusive flocks on the folders of a commit, taken in one order (device, inode) so that two runs
// on the same folders cannot wait for each other; released when it goes.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<fs::path>& folders) {
    struct Folder {
      dev_t dev;
      ino_t ino;
      int fd;
    };
    std::vector<Folder> open;
    for (const fs::path& f : folders) {
      const fs::path dir = f.empty() ? fs::path(".") : f;
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        for (const Folder& o : open) ::close(o.fd);
        throw Refusal("cannot write into the folder " + dir.string() + ": " + reason(error));
      }
      if (std::any_of(open.begin(), open.end(),
                      [&](const Folder& o) { return o.dev == st.st_dev && o.ino == st.st_ino; }))
        ::close(fd);
      else
        open.push_back({st.st_dev, st.st_ino, fd});
    }
    std::sort(open.begin(), open.end(),
              [](const Folder& a, const Folder& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
    for (const Folder& o : open) {
      fds_.push_back(o.fd);
      // Another run's commit holds it: wait for it. EINTR: a signal that did not end the process.
      while (::flock(o.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLocks() {
    for (int fd : fds_) ::close(fd);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// Who a path is: device and inode where it exists (through links), and its weakly canonical form.
struct Identity {
  bool exists = false, special = false;
  dev_t dev = 0;
  ino_t ino = 0;
  fs::path canonical;
};

Identity identityOf(const fs::path& given) {
  Identity id;
  fs::path path = given.empty() ? fs::path(".") : given;
  try {
    path = finalTarget(path);
  } catch (const Refusal&) {
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.special = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  id.canonical = fs::weakly_canonical(absolute, ec);
  if (ec) id.canonical = absolute.lexically_normal();
  if (!id.canonical.has_filename() && id.canonical != id.canonical.root_path())
    id.canonical = id.canonical.parent_path();  // "dir/" is "dir"
  return id;
}

bool sameFile(const Identity& a, const Identity& b) {
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  return a.canonical == b.canonical;
}

std::string named(const RunPath& p) { return p.option + " '" + p.path.string() + "'"; }

}  // namespace

OutputFiles::~OutputFiles() {
  if (!committed_) discard();
}

void OutputFiles::setCommitStepHook(CommitStepHook hook) { gCommitStepHook.store(hook); }

void removeOutputsOnSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

void OutputFiles::discard() {
  const SignalsWait wait;
  for (const Staged& s : staged_)
    if (!s.isDirect) ::unlink(s.temp.c_str());
  staged_.clear();
  // Innermost first; a folder that holds something else now stays.
  std::error_code ec;
  for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) fs::remove(*it, ec);
  createdFolders_.clear();
  forget(this);
}

void OutputFiles::makeFolder(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const SignalsWait wait;
    if (!fs::create_directory(*it, ec) && ec)
      throw Refusal("cannot create the folder " + it->string() + ": " + ec.message());
    createdFolders_.push_back(*it);
    gRegistry.folders.push_back({this, it->string()});
  }
  if (!fs::is_directory(dir, ec)) throw Refusal(dir.string() + " is not a folder");
}

void OutputFiles::stage(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) throw Refusal("cannot write " + path.string() + ": it is a folder");
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    // A device or a pipe: it cannot be replaced, only written.
    staged_.push_back({path, path, {}, std::string(bytes), true});
    return;
  }
  const fs::path final = finalTarget(path);
  fs::path temp;
  const int fd = createTemp(this, final.parent_path(), temp);
  if (fd < 0) throw Refusal("cannot write " + path.string() + ": " + reason(errno));
  int error = writeAll(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    const SignalsWait wait;
    ::unlink(temp.c_str());
    std::erase_if(gRegistry.temps, [&](const Registered& r) { return r.path == temp.string(); });
    throw Refusal("cannot write " + path.string() + ": " + reason(error));
  }
  staged_.push_back({path, final, temp, {}, false});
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
  std::vector<fs::path> folders;
  for (const Staged& s : staged_)
    if (!s.isDirect) folders.push_back(s.final.parent_path());
  std::unique_ptr<FolderLocks> locks;
  try {
    locks = std::make_unique<FolderLocks>(folders);
  } catch (const Refusal&) {
    discard();
    throw;
  }

  // From here on a SIGINT or SIGTERM waits for the commit to be undone.
  const SignalsWait wait;
  struct Step {
    const Staged* staged;
    fs::path old;  // the old file's second name
    bool hadOld = false, replaced = false;
  };
  std::vector<Step> steps;
  const auto undo = [&] {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->replaced && it->hadOld)
        ::rename(it->old.c_str(), it->staged->final.c_str());
      else if (it->replaced)
        ::unlink(it->staged->final.c_str());
      else if (it->hadOld)
        ::unlink(it->old.c_str());
    }
  };
  // The staged list goes with discard(): a failure's message is made before it.
  const auto fail = [&](const std::string& message) {
    undo();
    discard();
    throw Refusal(message);
  };
  // Every old file gets its second name before the first one is replaced.
  for (const Staged& s : staged_) {
    if (s.isDirect) continue;
    Step step{&s, {}};
    struct stat st;
    if (::lstat(s.final.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) fail("cannot write " + s.target.string() + ": it is a folder");
      if (const int error = keepUnderSecondName(s.final, step.old); error != 0)
        fail("cannot replace " + s.target.string() + ": " + reason(error));
      step.hadOld = true;
    }
    steps.push_back(step);
  }
  size_t replaced = 0;
  for (Step& step : steps) {
    if (::rename(step.staged->temp.c_str(), step.staged->final.c_str()) != 0)
      fail("cannot write " + step.staged->target.string() + ": " + reason(errno));
    step.replaced = true;
    if (const CommitStepHook hook = gCommitStepHook.load()) hook(++replaced);
    if (gPendingSignal.load() != 0) break;
  }
  if (gPendingSignal.load() != 0) {
    // Interrupted: everything goes back, and `wait` ends the process by the signal as it goes.
    undo();
    discard();
    return {};
  }
  for (const Step& step : steps)
    if (step.hadOld) ::unlink(step.old.c_str());
  std::vector<fs::path> written;
  for (const Staged& s : staged_) written.push_back(s.target);
  forget(this);
  staged_.clear();
  createdFolders_.clear();
  committed_ = true;
  return written;
}

void refuseClashingPaths(const std::vector<RunPath>& inputs, const std::vector<RunPath>& outputs) {
  std::vector<Identity> in, out;
  for (const RunPath& p : inputs) in.push_back(identityOf(p.path));
  for (const RunPath& p : outputs) out.push_back(identityOf(p.path));
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (out[i].special) continue;
    for (size_t k = 0; k < inputs.size(); ++k)
      if (sameFile(out[i], in[k]))
        throw UsageError(named(outputs[i]) + " is the input " + named(inputs[k]) +
                         ": an output must not replace a file the run reads");
    for (size_t k = 0; k < i; ++k)
      if (!out[k].special && sameFile(out[i], out[k]))
        throw UsageError(named(outputs[k]) + " and " + named(outputs[i]) +
                         " are one file: each output needs a path of its own");
  }
}

void refuseFolderAmongInputFolders(const RunPath& outputFolder, const std::vector<RunPath>& inputFolders) {
  const Identity out = identityOf(outputFolder.path);
  for (const RunPath& in : inputFolders)
    if (sameFile(out, identityOf(in.path)))
      throw UsageError(named(outputFolder) + " is the folder of images " + named(in) +
                       ": the results need a folder of their own");
}

}  // namespace mirvane_host
