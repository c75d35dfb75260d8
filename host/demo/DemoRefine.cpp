// `mirvane demo`, refinement part: the mixed-board rig rendered and detected with ring decoding
// (coded markers carry ids, plain dots none), written as calibrate's input, fitted on the coded
// markers, refined (plain dots identified by projection, centre corrections refreshed) and
// fitted again, beside the ground truth; then a rig on a linear table.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/calibration/LinearTableFramePositions.h"
#include "host/commands/CalibrateImages.h"
#include "host/demo/Demo.h"
#include "host/demo/MixedRigInput.h"
#include "host/commands/ModuleSession.h"
#include "host/demo/RigInput.h"
#include "host/demo/TableFit.h"

namespace mirvane_host {

namespace {

namespace fs = std::filesystem;

// The refinement settings and the printed command lines both take the limit from here, so the
// command shown repeats the limit used.
constexpr double kRefineLimit = 1.0;  // pixels

// Nine names for the nine values showIntrinsics prints; the pose values that follow them in the
// parameter vector are left out there.
const char* const kIntrinsicNames[] = {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3"};

// Images as DIR/<camera id>/<frame id>.png and the board files beside them: what
// `mirvane calibrate --board ... --images DIR` reads.
std::vector<std::string> writeRigFiles(const mirvane_sim::MixedRig& rig, const fs::path& dir) {
  for (const mirvane_sim::MixedView& view : rig.views) {
    const fs::path folder = dir / "images" / std::to_string(view.cameraId);
    // Several frames share one camera folder. create_directories accepts a folder that already
    // exists, so repeating the call for each view is harmless.
    fs::create_directories(folder);
    cv::imwrite((folder / (std::to_string(view.frameId) + ".png")).string(), view.image);
  }
  return mirvane_sim::writeMixedBoardFiles(rig, dir.string());
}

// Sets the first and second fit side by side against the truth. It only prints and records no
// check; the pass conditions are in demoMixedRig. The deviations shown belong to the second fit.
void showIntrinsics(DemoContext& ctx, const mirvane_sim::MixedRig& rig, const RefinedCalibration& r) {
  char line[200];
  for (const mirvane_sim::RigCamera& c : rig.scene.cameras) {
    std::vector<int> indexMap;
    const std::vector<double> truth = truePinholeParameters(c);
    const std::vector<double> before = r.first.cams->getCalibration(c.id)->getParamsVector(indexMap);
    const std::vector<double> after = r.second.cams->getCalibration(c.id)->getParamsVector(indexMap);
    const std::vector<double> sd = cameraDeviations(r.second, c.id);
    ctx.out << "  camera " << c.id << "     truth     error before   error after  (deviation after)\n";
    for (int i = 0; i < 9; ++i) {
      std::snprintf(line, sizeof(line), "    %-3s %12.6f %14.6f %13.6f  (%.6f)\n", kIntrinsicNames[i], truth[i],
                    before[i] - truth[i], after[i] - truth[i], sd[i]);
      ctx.out << line;
    }
    // Errors in single parameters can partly cancel in the image, so the mapping error in pixels
    // is shown as a common measure for both fits.
    std::snprintf(line, sizeof(line), "    mapping error over the image: %.4f px before, %.4f px after\n",
                  mappingError(c, *r.first.cams->getCalibration(c.id)),
                  mappingError(c, *r.second.cams->getCalibration(c.id)));
    ctx.out << line;
  }
}

// Renders and detects the rig, stores the detections, then fits, refines and fits again from the
// stored file. Identification is counted before and after the refinement, and the checks ask for
// correct ids and an RMS that has not grown noticeably.
void demoMixedRig(DemoContext& ctx) {
  mirvane_sim::MixedRigOptions options;
  const mirvane_sim::MixedRig rig = mirvane_sim::makeMixedRig(options);
  const fs::path dir = ctx.outDir / "refine";
  fs::create_directories(dir);
  const std::vector<std::string> boardFiles = writeRigFiles(rig, dir);
  // One file is expected per board, since the printed command passes these paths after --board.
  ctx.check(boardFiles.size() == rig.boards.size());

  const CalibrationInput detected = detectedInput(rig, boardDetectionParams());
  // This count is taken from the fresh detections and supplies the number of plain dots without
  // ids for the message below.
  const IdentificationCount start = countIdentification(rig, detected.observations);
  const fs::path inputFile = dir / "detections.json";
  Orvo::saveJsonFile(inputFile, *storedInput(detected));
  char line[300];
  std::snprintf(line, sizeof(line),
                "  rendered %zu views (%d cameras, %d frames, boards 1 and 4 of %d x %d markers, a quarter "
                "ring-coded) into %s; %zu detections, %d of them plain dots without ids; wrote %s\n",
                rig.views.size(), options.cameras, options.frames, options.rows, options.cols,
                (dir / "images").string().c_str(), detected.observations.size(), start.plainDetected,
                inputFile.string().c_str());
  ctx.out << line;

  // Not const, because the refinement works on this object: its observations are counted again
  // afterwards and it is passed on when the results are written.
  CalibrationInput input = readCalibrationInput(*Orvo::loadJsonFile(inputFile));
  RefinementSettings settings;
  settings.limit = kRefineLimit;
  settings.imageWidth = 1280;
  settings.imageHeight = 1024;
  const RefinedCalibration r = calibrateAndRefine(input, settings, {});
  // Returning here keeps the second fit's estimates from being read when there was no refinement
  // or the fit is unusable.
  if (!ctx.check(r.refined && r.second.fit.usable)) {
    ctx.out << "  the fit FAILED\n";
    return;
  }
  const IdentificationCount after = countIdentification(rig, input.observations);
  std::snprintf(line, sizeof(line),
                "  fit on the coded markers: RMS %.4f px over %d observations\n"
                "  refinement (limit %.1f px): %d observations identified (%d of %d plain dots with their true ids, "
                "%d wrong), %d deactivated\n"
                "  fit again: RMS %.4f px over %d observations\n",
                r.first.rms, r.first.usedObservations, kRefineLimit, r.identified, after.plainRight,
                after.plainDetected, after.wrong, r.deactivated, r.second.rms, r.second.usedObservations);
  ctx.out << line;
  // No observation may carry a wrong id, and each detected plain dot must have received its true
  // one; a dot left unidentified fails the check as well.
  ctx.check(after.wrong == 0 && after.plainRight == after.plainDetected);
  // The second fit covers a different set of observations, so its RMS may rise slightly: a first
  // RMS of 0.0400 px allows up to 0.0420 px.
  ctx.check(r.second.rms <= 1.05 * r.first.rms);
  showIntrinsics(ctx, rig, r);
  for (const auto& file : writeCalibrationResults(r.second, input, dir / "calibration"))
    ctx.out << "  wrote " << file.string() << "\n";
  // The text ends with a newline because it closes both printed command lines.
  std::snprintf(line, sizeof(line), " --refine %.1f\n", kRefineLimit);
  const std::string refine = line;
  ctx.out << "  the same from the command line: mirvane calibrate --in " << inputFile.string() << refine
          << "  or from the images: mirvane calibrate --board";
  for (const std::string& f : boardFiles) ctx.out << " " << f;
  ctx.out << " --images " << (dir / "images").string() << refine;
}

// Fits a rig whose frame positions follow a linear table and compares the table's own parameters
// with the truth, each within five standard deviations.
void demoLinearTable(DemoContext& ctx) {
  mirvane_sim::TableRigOptions options;
  options.noiseSigma = 0.1;
  options.boards = 2;
  const mirvane_sim::TableRig rig = mirvane_sim::makeTableRig(options);
  // The table is both argument and result: calibrateOnTable receives this pointer, and the
  // estimates are read from the same object afterwards.
  Tesk_1_1::SmartPtr<Orvo::LinearTableFramePositions> table(new Orvo::LinearTableFramePositions(rig.axis.values));
  const TableOutcome outcome = calibrateOnTable(rigInput(rig.scene), table, {});
  char line[200];
  std::snprintf(line, sizeof(line),
                "  a rig of %d cameras on a linear table over %d frames, noise %.1f px: fit RMS %.4f px (%s)\n",
                options.cameras, options.frames, options.noiseSigma, outcome.fit.finalRms,
                outcome.fit.linearSolver.c_str());
  ctx.out << line;
  if (!ctx.check(outcome.fit.usable && outcome.fit.covarianceComputed)) return;
  const std::vector<double> truth = trueTableParameters(rig.axis);
  const std::vector<double> estimate = table->getParameters();
  // standardDeviations covers the parameters of the whole problem, and the table's block begins at
  // this offset. With an offset of 20, table value 3 has its deviation at index 23.
  const int offset = outcome.problem->getParameterLayout().frames.offset;
  ctx.out << "  value              truth       estimate    deviation\n";
  bool ok = true;
  for (size_t i = 0; i < truth.size(); ++i) {
    // The vector holds two axis values, three origin coordinates, then three rotation values per
    // frame. Index 3 becomes "origin y"; index 9 gives (9 - 5) / 3 = 1 and (9 - 5) % 3 = 1, hence
    // "frame 1 r1".
    const std::string name = i < 2   ? (i == 0 ? "axis a" : "axis b")
                             : i < 5 ? std::string("origin ") + "xyz"[i - 2]
                                     : "frame " + std::to_string((i - 5) / 3) + " r" + std::to_string((i - 5) % 3);
    const double sd = outcome.fit.standardDeviations[offset + static_cast<int>(i)];
    const bool within = std::abs(estimate[i] - truth[i]) <= 5 * sd;
    // ok is only gathered here and checked once after the loop, so all rows are printed even when
    // one is out of tolerance.
    ok = ok && within;
    std::snprintf(line, sizeof(line), "    %-14s %12.6f %14.6f %12.6f%s\n", name.c_str(), truth[i], estimate[i], sd,
                  within ? "" : "  OUT OF TOLERANCE");
    ctx.out << line;
  }
  ctx.check(ok);
}

}  // namespace

// Runs the mixed rig and then the table rig, with the module attached first. An early return from
// the mixed rig still lets the table rig run, while an exception skips whatever is left and counts
// as one failed check.
void demoRefine(DemoContext& ctx) {
  ctx.out << "[refine] observations refined between two fits, and a rig on a linear table\n";
  try {
    attachModule();
    demoMixedRig(ctx);
    demoLinearTable(ctx);
  } catch (const std::exception& e) {
    ctx.check(false);
    ctx.out << "  FAILED: " << e.what() << "\n";
  }
}

}  // namespace mirvane_host
