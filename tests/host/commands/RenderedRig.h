#pragma once
// Two cameras over three frames of the mixed-board rig of sim/, rendered once for the test
// process: images in <root>/images/<camera>/<frame>.png, board files in <root>.
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "ToolTestSupport.h"
#include "sim/BoardFileWriter.h"
#include "sim/MixedRig.h"

namespace tool_test {

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

struct RenderedRig {
  mirvane_sim::MixedRig rig;
  std::filesystem::path root;
  std::string boards;  // the --board arguments
};

inline const RenderedRig& renderedRig() {
  static const RenderedRig r = [] {
    RenderedRig made;
    mirvane_sim::MixedRigOptions options;
    options.frames = 3;
    made.rig = mirvane_sim::makeMixedRig(options);
    made.root = scratch("images-rig");
    for (const mirvane_sim::MixedView& v : made.rig.views) {
      const std::filesystem::path folder = made.root / "images" / std::to_string(v.cameraId);
      std::filesystem::create_directories(folder);
      cv::imwrite((folder / (std::to_string(v.frameId) + ".png")).string(), v.image);
    }
    made.boards = "--board";
    for (const std::string& f : mirvane_sim::writeMixedBoardFiles(made.rig, made.root.string()))
      made.boards += " " + quoted(std::filesystem::path(f));
    return made;
  }();
  return r;
}

}  // namespace tool_test
