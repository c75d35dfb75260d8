#pragma once
// Running the mirvane tool from a test as a user runs it, in scratch folders of its own.
#include <unistd.h>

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

inline ToolRun runToolIn(const std::string& args, const std::filesystem::path& dir) {
  const std::string command = std::string("'") + MIRVANE_TOOL_PATH + "' " + args + " >'" + (dir / "out.txt").string() +
                              "' 2>'" + (dir / "err.txt").string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(dir / "out.txt"), readText(dir / "err.txt")};
}

}  // namespace tool_test
