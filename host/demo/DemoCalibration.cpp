// `mirvane demo`, calibration part: a board target and a boards positioner are stored as JSON in
// the output folder and read back into new objects, which must hold the same state.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/calibration/BoardsPositioner.h"
#include "TeskMirvane/calibration/CalibrationTargetFixMarkers.h"
#include "TeskMirvane/calibration/CalibrationTargetPlane.h"
#include "TeskMirvane/calibration/Trafo.h"
#include "TeskMirvane/persistence/BoardsPositionerCont.h"
#include "host/demo/Demo.h"

namespace mirvane_host {

namespace {

using Tesk_1_1::SmartPtr;

// The concrete positioners estimate board poses; the demo only needs the stored state.
class DemoBoardsPositioner : public Orvo::BoardsPositioner {
 public:
  explicit DemoBoardsPositioner(const TargetMap& targets) : BoardsPositioner(targets) {}
  SmartPtr<BoardsPositioner> duplicate() const override {
    return SmartPtr<BoardsPositioner>(new DemoBoardsPositioner(*this));
  }
};

// A 5 x 4 grid of coded markers, 20 mm apart.
std::map<int, cv::Point3d> gridMarkers() {
  std::map<int, cv::Point3d> markers;
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 5; ++col) markers[1001 + 5 * row + col] = cv::Point3d(20.0 * col, 20.0 * row, 0.0);
  return markers;
}

// The same grid with two markers free to move in the board plane.
SmartPtr<Orvo::CalibrationTargetPlane> planeTarget() {
  const std::map<int, cv::Point3d> grid = gridMarkers();
  const std::unordered_map<int, cv::Point3d> fixed(grid.begin(), grid.end());
  std::unordered_map<int, Orvo::CalibrationTargetPlane::VariablePlaneMarker> variable;
  variable.emplace(
      10001, Orvo::CalibrationTargetPlane::VariablePlaneMarker({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {30.2, 10.1, 0.0}));
  variable.emplace(
      10002, Orvo::CalibrationTargetPlane::VariablePlaneMarker({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {50.0, 49.8, 0.0}));
  return SmartPtr<Orvo::CalibrationTargetPlane>(new Orvo::CalibrationTargetPlane(fixed, variable));
}

// "(x, y, z)" in millimetres, rounded to micrometres.
std::string mm(const cv::Point3d& p) {
  char text[96];
  const auto r = [](double v) { return std::abs(v) < 5e-4 ? 0.0 : v; };
  std::snprintf(text, sizeof(text), "(%.3f, %.3f, %.3f)", r(p.x), r(p.y), r(p.z));
  return text;
}

bool sameState(const Orvo::BoardsPositioner& a, const Orvo::BoardsPositioner& b) {
  if (a.getRefID() != b.getRefID() || a.getBoardIDs() != b.getBoardIDs() || a.getParameters() != b.getParameters())
    return false;
  for (int id : a.getBoardIDs()) {
    if (a.isBoardInitialized(id) != b.isBoardInitialized(id) ||
        a.getBoardPosition(id).getMat4dd() != b.getBoardPosition(id).getMat4dd() ||
        a.getBoard(id)->getMarkers() != b.getBoard(id)->getMarkers())
      return false;
  }
  return true;
}

}  // namespace

void demoCalibration(DemoContext& ctx) {
  ctx.out << "calibration: board target and boards positioner\n";

  // Target: written, stored, read back.
  const SmartPtr<Orvo::CalibrationTargetPlane> target = planeTarget();
  const std::filesystem::path targetFile = ctx.outDir / "calibration_target.json";
  Orvo::saveJsonFile(targetFile, *target->getAsContainer());
  Orvo::CalibrationTargetPlane targetRead({}, {});
  const bool targetOk = targetRead.readFromContainer(Orvo::loadJsonFile(targetFile)) &&
                        targetRead.getMarkers() == target->getMarkers() &&
                        targetRead.getParameters() == target->getParameters();
  ctx.out << "  plane target: " << target->getFixMarkers().size() << " fixed markers, "
          << target->getVariableMarkers().size() << " variable markers (" << target->getNumParameters()
          << " parameters) -> " << targetFile.filename().string() << ", read back "
          << (ctx.check(targetOk) ? "equal" : "DIFFERENT") << "\n";

  // Positioner: board 1 is the reference; board 2 stands 150 mm to the right, turned by 30 degrees.
  const Orvo::BoardsPositioner::TargetMap targets = {
      {1, SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(gridMarkers()))}, {2, target}};
  const SmartPtr<DemoBoardsPositioner> boards(new DemoBoardsPositioner(targets));
  const double angle = 30.0 * CV_PI / 180.0;
  boards->setBoardPosition(1, Orvo::Trafo());
  boards->setBoardPosition(2, Orvo::Trafo(std::vector<double>{0.0, angle, 0.0, 150.0, 0.0, 0.0}));
  boards->setRefID(1);
  const cv::Point3d marker = boards->getMarkerPosition(2, 1007);
  ctx.out << "  boards positioner: boards 1 and 2, reference 1; marker 1007 of board 2 at " << mm(marker)
          << " mm in the reference frame\n";

  const std::filesystem::path boardsFile = ctx.outDir / "boards_positioner.json";
  Orvo::saveJsonFile(boardsFile, *boards->getAsContainer());
  const SmartPtr<DemoBoardsPositioner> boardsRead(new DemoBoardsPositioner(
      {{1, SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(std::map<int, cv::Point3d>{}))},
       {2,
        SmartPtr<Orvo::CalibrationTargetBase>(new Orvo::CalibrationTargetFixMarkers(std::map<int, cv::Point3d>{}))}}));
  const SmartPtr<Orvo::AttrContainer> stored = Orvo::loadJsonFile(boardsFile);
  const auto* storedBoards = Orvo::containerCast<Orvo::BoardsPositionerCont>(stored.get());
  if (storedBoards) boardsRead->readFromContainer(SmartPtr<const Orvo::BoardsPositionerCont>(storedBoards));
  ctx.out << "  boards positioner -> " << boardsFile.filename().string() << ", read back "
          << (ctx.check(storedBoards && sameState(*boards, *boardsRead)) ? "equal" : "DIFFERENT") << "\n";

  // Moving the reference to board 2 re-expresses every pose; the marker is then in board 2's frame.
  boardsRead->setRefID(2);
  const cv::Point3d moved = boardsRead->getMarkerPosition(2, 1007);
  ctx.out << "  reference moved to board 2: marker 1007 at " << mm(moved) << " mm, board 1's origin at "
          << mm(cv::Point3d(cv::Vec3d(boardsRead->getBoardPosition(1).getTrans()))) << " mm\n";
}

}  // namespace mirvane_host
