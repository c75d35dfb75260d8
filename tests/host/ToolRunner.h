#pragma once
// The command-line tool run as a user runs it, for the tool suites: a scratch folder per case
// and one run's exit code, standard output and standard error.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tool_runner {

// An empty folder <temp>/<prefix>-<pid>/<name>.
inline std::filesystem::path scratch(const std::string& prefix, const std::string& name) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct ToolRun {
  int code = -1;
  std::string out, err;
};

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `mirvane <args>` (already quoted as the shell needs), its output kept in dir.
inline ToolRun runTool(const std::string& args, const std::filesystem::path& dir) {
  const std::string command = std::string("'") + MIRVANE_TOOL_PATH + "' " + args + " >'" +
                              (dir / "out.txt").string() + "' 2>'" + (dir / "err.txt").string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(dir / "out.txt"), readText(dir / "err.txt")};
}

}  // namespace tool_runner
