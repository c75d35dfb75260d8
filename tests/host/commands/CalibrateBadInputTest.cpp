// Broken calibrate input: each case changes one part of a good stored rig and expects one clear
// error, from the reader or from the fit's set-up, and exit code 1 from the tool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/persistence/CalibrationTargetFixMarkersCont.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/OptimizedCalibrationBoard.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "host/commands/Calibrate.h"
#include "host/demo/RigInput.h"

namespace fs = std::filesystem;

namespace {

using namespace mirvane_host;
using Tesk_1_1::SmartPtr;

// Damages one part of a good stored calibration input at a time and checks that the error names
// that part. goodInput builds a fresh two-camera rig in stored form, and camera, board and
// changeObservations reach into it to make the change. The first test then reads and calibrates
// the damaged input in process, the second hands an unstored rig straight to the fit's set-up, and
// the last saves damaged inputs as files and runs the tool on them.
SmartPtr<Orvo::OptimizationResult> goodInput() {
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 3;
  return storedInput(rigInput(mirvane_sim::makeRigScene(options)));
}

// The index is the position among the stored cameras, not the channel. The pointer refers to a
// child of r, so r must outlive its use.
Orvo::SingleCalibrationContainer* camera(Orvo::OptimizationResult& r, uint32_t i) {
  return Orvo::containerCast<Orvo::SingleCalibrationContainer>(r.Cameras()->getField(i));
}
// Boards lie one level deeper than cameras, in the first child of Boards. The index is again a
// position: index 0 is the board with id 1 and index 1 the one with id 4, as the expected messages
// show.
Orvo::OptimizedCalibrationBoard* board(Orvo::OptimizationResult& r, uint32_t i) {
  return Orvo::containerCast<Orvo::OptimizedCalibrationBoard>(r.Boards()->getField(0)->getField(i));
}
// Rewrites the stored observations through `change`.
void changeObservations(Orvo::OptimizationResult& r, const std::function<void(Orvo::Observation&)>& change) {
  // The edited list is stored back, so the change reaches r whether or not the getter's objects
  // are the stored ones.
  std::vector<SmartPtr<Orvo::Observation>> list = r.getObservations();
  for (auto& o : list) change(*o);
  r.setObservations(list);
}

TEST(CalibrateBadInput, BrokenInputsGiveOneClearError) {
  struct Case {
    const char* name;
    std::function<void(Orvo::OptimizationResult&)> change;
    const char* message;
  };
  // Cases that remove both children take index 1 first, so that index 0 still names the remaining
  // one. A message may be just a fragment, as the check below searches for it inside the error
  // text.
  const Case cases[] = {
      {"no cameras", [](auto& r) { r.Cameras()->removeField(1), r.Cameras()->removeField(0); },
       "no start cameras in \"Cameras\""},
      {"a camera of another class",
       [](auto& r) {
         // The rig already has cameras at 0 and 1, so the added observation becomes child 2, the
         // number the message gives.
         SmartPtr<Orvo::Observation> o(new Orvo::Observation);
         o->init(0, nullptr);
         r.Cameras()->addField(o.get(), Tesk_1_1::String::NIL, 16);
       },
       "\"Cameras\" child 2 is not a SingleCalibrationContainer"},
      {"an unknown camera model", [](auto& r) { camera(r, 1)->majorVersion(7); },
       "start camera 1: \"majorVersion\" is 7, expected 0 to 5"},
      {"a calibration without its matrices",
       [](auto& r) { camera(r, 1)->removeField(camera(r, 1)->getChildCount() - 1); }, "start camera 1: "},
      {"two cameras of one channel", [](auto& r) { camera(r, 1)->channel(0); }, "two start cameras with \"channel\" 0"},
      {"no boards", [](auto& r) { r.Boards()->getField(0)->removeField(1), r.Boards()->getField(0)->removeField(0); },
       "no boards in \"Boards\""},
      {"two boards of one id", [](auto& r) { board(r, 1)->boardID(1); }, "two boards with \"boardID\" 1"},
      {"a board without a target",
       [](auto& r) {
         // Child 0 of a board is its target; an observation takes its place.
         SmartPtr<Orvo::Observation> o(new Orvo::Observation);
         o->init(0, nullptr);
         board(r, 1)->setField(0, o.get());
       },
       "board 4: the target is of class Observation, expected CalibrationTargetFixMarkersCont or "
       "CalibrationTargetPlaneCont"},
      {"a target whose coordinates are missing",
       [](auto& r) {
         auto* target = Orvo::containerCast<Orvo::CalibrationTargetFixMarkersCont>(board(r, 0)->getField(0));
         target->MarkerCoordinates({});
       },
       "board 1: "},
      {"an observation of an unknown camera",
       [](auto& r) { changeObservations(r, [](auto& o) { o.CameraID(o.CameraID() == 1 ? 5 : o.CameraID()); }); },
       "no start camera of that id"},
      {"an observation of an unknown board",
       [](auto& r) { changeObservations(r, [](auto& o) { o.BoardID(o.BoardID() == 4 ? 9 : o.BoardID()); }); },
       "no board of that id"},
      {"an observation of an unknown marker",
       [](auto& r) { changeObservations(r, [](auto& o) { o.MarkerID(o.MarkerID() + 5000); }); },
       "the board has no marker of that id"},
      {"no used observation", [](auto& r) { changeObservations(r, [](auto& o) { o.Deactivated(true); }); },
       "no used observation"},
      // Values that are not finite would only fail the fit at its start; the error says where.
      {"an observation centre that is not finite",
       [](auto& r) {
         // This changes the marker in frame 1 for whichever cameras saw it; the error is expected
         // to name camera 0.
         changeObservations(r, [](auto& o) {
           if (o.MarkerID() == 1010 && o.FrameID() == 1) o.RawEllipseCenter({std::nan(""), 100.0});
         });
       },
       "(frame 1, camera 0, board 1, marker 1010): its centre is not finite"},
      {"a centre correction that is not finite",
       [](auto& r) {
         // The raw centre stays finite and only its correction becomes infinite, yet the error
         // must still speak of the centre. Since the marker is changed in all frames of camera 1,
         // the expected text leaves the frame out.
         changeObservations(r, [](auto& o) {
           if (o.MarkerID() == 1010 && o.CameraID() == 1) o.RawEllipseDistortionCorrection({0.0, HUGE_VAL});
         });
       },
       "camera 1, board 1, marker 1010): its centre is not finite"},
      {"a weight that is not finite",
       [](auto& r) {
         // Frame, camera and marker are all fixed here, so the message can be checked with all its
         // ids.
         changeObservations(r, [](auto& o) {
           if (o.MarkerID() == 1102 && o.FrameID() == 2 && o.CameraID() == 1) o.Weight(std::nan(""));
         });
       },
       "(frame 2, camera 1, board 4, marker 1102): its weight is not finite"},
      {"a start camera value that is not finite",
       [](auto& r) {
         auto* k = Orvo::containerCast<Orvo::MatrixContainer>(camera(r, 1)->getField(0)->getField(0));
         std::vector<double> data = k->data();
         // The cells are stored row by row, so index 2 is row 0, column 2, the cell (0, 2) of the
         // message.
         data[2] = std::nan("");
         k->data(data);
       },
       "start camera 1: \"calib_00\".\"cameraMatrix\" cell (0, 2) is NaN, expected a finite number"},
      {"a marker coordinate that is not finite",
       [](auto& r) {
         auto* target = Orvo::containerCast<Orvo::CalibrationTargetFixMarkersCont>(board(r, 1)->getField(0));
         std::vector<Tesk_1_1::Vec3d<double>> coordinates = target->MarkerCoordinates();
         // Element 1 of a coordinate is its y, hence "[5].y" in the message.
         coordinates[5][1] = std::nan("");
         target->MarkerCoordinates(coordinates);
       },
       "board 4: \"MarkerCoordinates\"[5].y is NaN, expected a finite number"},
      {"a stored board pose that is not finite, every board stored as initialised",
       [](auto& r) {
         // Both boards are marked initialised, but only the second gets a bad pose, so the error
         // must name board 4.
         board(r, 0)->initialized(true);
         board(r, 1)->initialized(true);
         Tesk_1_1::Mat4d<double> trafo = Tesk_1_1::Mat4d<double>::identity();
         // One infinite entry in an otherwise valid identity matrix is enough to be refused.
         trafo(1, 3) = HUGE_VAL;
         board(r, 1)->trafo(trafo);
       },
       "board 4: its stored \"trafo\" is not finite"},
  };
  for (const Case& c : cases) {
    // A fresh input for each case keeps one case's damage out of the next.
    const SmartPtr<Orvo::OptimizationResult> input = goodInput();
    // Made outside the try block, so that an exception from the change itself is not taken for the
    // expected error.
    c.change(*input);
    try {
      // Reading and fitting share one statement because some faults are found by the reader and
      // others by the fit's set-up.
      calibrate(readCalibrationInput(*input), {});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Not a result at all.
  SmartPtr<Orvo::Observation> observation(new Orvo::Observation);
  observation->init(0, nullptr);
  EXPECT_THROW(readCalibrationInput(*observation), std::runtime_error);
}

TEST(CalibrateBadInput, AProjectorCannotBeTheReferenceCamera) {
  mirvane_sim::RigSceneOptions options;
  options.cameras = 2;
  options.frames = 3;
  // Camera 0 has the smallest id and so is the reference; making it the projector provokes the
  // error.
  options.projectorInPlaceOf = 0;
  try {
    prepareCalibration(rigInput(mirvane_sim::makeRigScene(options)));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("reference camera (the smallest id, 0) is a projector"), std::string::npos)
        << e.what();
  }
}

TEST(CalibrateBadInput, TheToolExitsWithOneAndSaysWhy) {
  const fs::path dir = fs::temp_directory_path() / ("mirvane-calibrate-bad-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The JSON stops inside an open array. The temporary stream closes at the end of the statement,
  // so the text is on disk before the tool runs.
  std::ofstream(dir / "broken.json") << "{\"class\": \"OptimizationResult\", \"attributes\": [";
  SmartPtr<Orvo::Observation> observation(new Orvo::Observation);
  observation->init(0, nullptr);
  // Well-formed JSON of a stored container, but of the wrong class, which separates this case from
  // the unreadable file above.
  Orvo::saveJsonFile(dir / "observation.json", *observation);
  const SmartPtr<Orvo::OptimizationResult> unknownCamera = goodInput();
  changeObservations(*unknownCamera, [](auto& o) { o.CameraID(7); });
  Orvo::saveJsonFile(dir / "unknown-camera.json", *unknownCamera);
  // NaN as the stored files write it ("NaN").
  const SmartPtr<Orvo::OptimizationResult> notFinite = goodInput();
  // All centres of frame 2 are damaged; the error is expected to name camera 0, board 1, marker
  // 1001.
  changeObservations(*notFinite, [](auto& o) {
    if (o.FrameID() == 2) o.RawEllipseCenter({std::nan(""), 1.0});
  });
  Orvo::saveJsonFile(dir / "nan-centre.json", *notFinite);

  struct Case {
    const char* file;
    const char* message;
  };
  for (const Case& c :
       {Case{"missing.json", "no such file"}, Case{"broken.json", "cannot read"},
        Case{"observation.json", "not an OptimizationResult"},
        Case{"unknown-camera.json", "no start camera of that id"},
        Case{"nan-centre.json", "(frame 2, camera 0, board 1, marker 1001): its centre is not finite"}}) {
    // Standard output is dropped and only standard error is kept, so the message has to appear
    // there. The shell empties err.txt at each run, so no earlier message can satisfy a later
    // case.
    const std::string command = std::string("'") + MIRVANE_TOOL_PATH + "' calibrate --in '" + (dir / c.file).string() +
                                "' --out '" + (dir / "out").string() + "' >/dev/null 2>'" + (dir / "err.txt").string() +
                                "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << c.file;
    std::ifstream err(dir / "err.txt");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.message), std::string::npos) << c.file << ": " << text;
  }
  // The runs share one output folder, so this single check covers them all: none may have written
  // a result.
  EXPECT_FALSE(fs::exists(dir / "out" / "result.json"));
}

}  // namespace
