#pragma once
// Running the mirvane tool from a test as a user runs it, in scratch folders of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tool_test {

// An empty folder `name` below one of this test process.
inline std::filesystem::path scratch(const std::string& name) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mirvane-tool-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The tool's exit code for `args` (shell words), its standard output and error into `log`.
inline int runTool(const std::string& args, const std::filesystem::path& log) {
  const std::string command = std::string("'") + MIRVANE_TOOL_PATH + "' " + args + " >'" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One run's exit code, standard output and standard error (kept in dir/out.txt and dir/err.txt).
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// `workDir`, when given, is the folder the tool runs in.
inline ToolRun runToolIn(const std::string& args, const std::filesystem::path& dir,
                         const std::filesystem::path& workDir = {}) {
  const std::string command = (workDir.empty() ? std::string() : "cd '" + workDir.string() + "' && ") + "'" +
                              MIRVANE_TOOL_PATH + "' " + args + " >'" + (dir / "out.txt").string() + "' 2>'" +
                              (dir / "err.txt").string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(dir / "out.txt"), readText(dir / "err.txt")};
}

// Texts of OpenCV's readers, libpng, libjpeg and the JSON library that the tool's stderr never holds.
inline const char* const kLibraryTexts[] = {"OpenCV(",      "imread_",        "libpng", "Premature end",
                                            "Corrupt JPEG", "json.exception", "[ WARN"};

// Where a run's standard output goes: dir/out.txt, /dev/full, or a pipe whose reading end is closed
// before the tool starts.
enum class Stdout { File, Full, ClosedPipe };

// As runToolIn, with stdout as `to` says; a run ended by a signal gives 128 + the signal.
inline ToolRun runToolWithStdout(const std::string& args, const std::filesystem::path& dir, Stdout to) {
  if (to == Stdout::File) return runToolIn(args, dir);
  const std::string command = std::string("'") + MIRVANE_TOOL_PATH + "' " + args + " 2>'" + (dir / "err.txt").string() +
                              "'" + (to == Stdout::Full ? " >/dev/full" : "");
  int pipeEnds[2] = {-1, -1};
  if (to == Stdout::ClosedPipe && ::pipe(pipeEnds) == 0) ::close(pipeEnds[0]);
  const pid_t child = ::fork();
  if (child == 0) {
    if (pipeEnds[1] >= 0) ::dup2(pipeEnds[1], 1);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return {};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return {code, "", readText(dir / "err.txt")};
}

inline uint32_t crc32Of(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG whose header declares width x height pixels and whose data is a few zero bytes.
inline void writeDeclaredPng(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  const auto be32 = [](std::string& s, uint32_t v) {
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  };
  const auto chunk = [&](std::string& png, const std::string& type, const std::string& data) {
    be32(png, static_cast<uint32_t>(data.size()));
    const std::string typed = type + data;
    png += typed;
    be32(png, crc32Of(typed));
  };
  std::string png = "\x89PNG\r\n\x1a\n", header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
  chunk(png, "IEND", "");
  std::ofstream(path, std::ios::binary) << png;
}

}  // namespace tool_test
