// Bad input to the calibration model, one component per test: each case changes one argument
// and expects one clear error, with nothing the caller owns changed.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "CalibrationTestSupport.h"
#include "FitScene.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/calibration/RelativeFixBoardsWithoutOverlapPositioner.h"

namespace {

using calibration_test::internalErrorOf;
using Orvo::CameraCalibrationFit;
using Tesk_1_1::SmartPtr;
using ObservationList = std::vector<SmartPtr<Orvo::Observation>>;

// The label is printed when a case fails, the call is run by expectErrors, and the message must
// match in full.
struct Case {
  const char* what;
  std::function<void()> call;
  std::string message;
};

// A call that throws no internal error yields a placeholder text instead of a message, so a case
// that wrongly succeeds fails the comparison. Other exception types, such as std::out_of_range,
// are checked outside these tables.
void expectErrors(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(internalErrorOf(c.call), c.message) << c.what;
}

// The members are initialised in the order they are declared, and each of the later ones uses an
// earlier one: owners and list need the scene, and the map needs the list. Moving a member up
// would read one that is not built yet.
struct Setting {
  fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  fit_scene::Owners owners = fit_scene::trueOwners(scene);
  ObservationList list = scene.observations();
  Orvo::ObservationMap map = Orvo::getObservationMap(list);
};

// The observations with one field of the first one (or of all of them) changed.
Orvo::ObservationMap withFirst(const Setting& s, const std::function<void(Orvo::Observation&)>& change,
                               bool all = false) {
  // The change is made on the list before the map is built, so the map reflects the changed ids.
  // Without the flag for all, the loop stops after the first observation.
  ObservationList list = s.scene.observations();
  for (const auto& o : list) {
    change(*o);
    if (!all) break;
  }
  return Orvo::getObservationMap(list);
}

TEST(CalibrationBadInput, CameraModifier) {
  Setting s;
  const SmartPtr<const Orvo::CameraSensor> camera = fit_scene::model(s.scene.cameras[0]);
  Orvo::RelativeFixCams& cams = *s.owners.cams;
  // Taken before the refused calls and compared after them, so a call that changed the shared
  // modifier before throwing is caught.
  const std::vector<double> before = cams.getParameters();
  expectErrors({
      {"null camera in the map",
       [&] {
         // Camera 1 is good and camera 2 is null, and the message must name the second.
         Orvo::RelativeFixCams({{1, camera}, {2, nullptr}}, 1);
       },
       "No camera given for id: 2"},
      {"null prototype", [&] { Orvo::RelativeFixCams(std::set<int>{1}, nullptr, 1); }, "No prototype camera given."},
      {"unknown camera", [&] { cams.getRelativeCamPosition(8); }, "Camera nto found."},
      {"null replacement", [&] { cams.replaceCameraWithDuplicate(0, nullptr); }, "No camera given."},
      {"null camera in setCalibs",
       [&] {
         // As in the constructor case, one good entry comes first, so the error has to name the id
         // of the null one.
         cams.setCalibs({{0, camera}, {1, nullptr}});
       },
       "No camera given for id: 1"},
      {"no boards for the start values",
       [&] {
         // A temporary modifier is used, so the shared one in the setting is not involved in the
         // start values.
         Orvo::RelativeFixCams(std::set<int>{0, 1}, camera, 0).setInitialParameters(s.map, nullptr, nullptr);
       },
       "No boards positioner given."},
      {"a board without target",
       [&] {
         // Every observation is moved to board 6, which has no target, so no observation of a
         // known board is left to work with.
         Orvo::RelativeFixCams(std::set<int>{0, 1}, camera, 0)
             .setInitialParameters(withFirst(
                                       s, [](Orvo::Observation& o) { o.BoardID(6); }, true),
                                   nullptr, s.owners.boards);
       },
       "Board not found: 6"},
  });
  EXPECT_EQ(cams.getParameters(), before);
  // A marker id the board's target lacks.
  EXPECT_THROW(
      Orvo::RelativeFixCams(std::set<int>{0, 1}, camera, 0)
          .setInitialParameters(withFirst(s, [](Orvo::Observation& o) { o.MarkerID(77); }), nullptr, s.owners.boards),
      std::out_of_range);
}

// The same wrong marker id 77 as in the camera modifier test ends differently here: the frame
// positioner gives an internal error with a message, the camera modifier std::out_of_range.
TEST(CalibrationBadInput, FramePositioner) {
  Setting s;
  Orvo::IndependentFramePositions& frames = *s.owners.frames;
  const std::vector<double> before = frames.getParameters();
  // One value less than the frames need, the narrowest case that a length check has to catch.
  std::vector<double> shortVector(before.size() - 1, 0.0);
  expectErrors({
      {"short vector", [&] { frames.takeFromParameters(shortVector); }, "Not enough parameters."},
      {"unknown frame", [&] { frames.getFramePosition(42); }, "No frame with this id."},
      {"no camera modifier", [&] { frames.setInitialParameters(s.map, nullptr, s.owners.boards); },
       "No camera modifier given."},
      {"no boards positioner", [&] { frames.setInitialParameters(s.map, s.owners.cams, nullptr); },
       "No boards positioner given."},
      {"a marker the board lacks",
       [&] {
         // Cameras and boards are both valid here, so the marker id of the first observation is
         // the single thing wrong.
         frames.setInitialParameters(withFirst(s, [](Orvo::Observation& o) { o.MarkerID(77); }), s.owners.cams,
                                     s.owners.boards);
       },
       "Marker not found."},
  });
  EXPECT_EQ(frames.getParameters(), before);
}

TEST(CalibrationBadInput, BoardsPositioners) {
  Setting s;
  // No reference is set on this positioner, which is what makes duplicate throw in the table
  // below.
  Orvo::RelativeFixBoardsWithoutOverlapPositioner withoutOverlap(s.scene.targets(), {});
  // Knows frame 0 and no other, so the lookup fails as soon as an observation from another frame
  // needs its pose.
  SmartPtr<Orvo::IndependentFramePositions> oneFrame(new Orvo::IndependentFramePositions(std::set<int>{0}));
  // Five values cannot fill even one pose, which takes six. The check after the table shows that
  // the refused call removed none of them.
  std::vector<double> shortVector(5, 0.0);
  expectErrors({
      {"fixed board without target", [&] { Orvo::RelativFixBoardsWithOverlapPositioner(s.scene.targets(), {3}); },
       "Board set to fixed that does not exist."},
      {"short vector", [&] { s.owners.boards->takeFromParameters(shortVector); },
       "Not enough parameters to set board positions."},
      {"no reference", [&] { withoutOverlap.duplicate(); }, "No reference board set"},
      {"a frame without pose", [&] { withoutOverlap.setInitialParameters(s.map, s.owners.cams, oneFrame); },
       "No frame with this id."},
      {"no frame positioner", [&] { withoutOverlap.setInitialParameters(s.map, s.owners.cams, nullptr); },
       "No frame positioner given."},
      {"no camera modifier", [&] { s.owners.boards->setInitialParameters(s.map, nullptr, nullptr); },
       "No camera modifier given."},
  });
  EXPECT_EQ(shortVector.size(), 5u);
}

// Covers three moments at which a fit can be refused: when it is built from a null owner, when it
// is evaluated with a vector of the wrong length or a null block, and when an observation names a
// camera or frame that its owners do not have.
TEST(CalibrationBadInput, Fit) {
  Setting s;
  const fit_scene::Owners& o = s.owners;
  // The owners and options stay the same from fit to fit and just the observations vary, so a
  // parameter vector from one has the right length for the others.
  const auto fit = [&](const ObservationList& list) {
    return SmartPtr<CameraCalibrationFit>(
        new CameraCalibrationFit(o.cams, o.frames, o.boards, list, false, CameraCalibrationFit::ProjectionErrors));
  };
  const SmartPtr<CameraCalibrationFit> good = fit(s.list);
  // The valid starting point. The length cases take one value away or use one too many, and the
  // last comparison expects the good fit still to report this vector.
  const Eigen::VectorXd x = good->getCurrentParameters();
  Eigen::VectorXd fvec;
  SmartPtr<Orvo::CamsModifier> cams = o.cams;
  SmartPtr<Orvo::BoardsPositioner> boards = o.boards;
  SmartPtr<Orvo::CamsModifier> noCams;
  // Two separate lists, each with one wrong id in its last observation, so the camera case and the
  // frame case each have a single cause.
  ObservationList unknownCamera = s.scene.observations(), unknownFrame = s.scene.observations();
  unknownCamera.back()->CameraID(4);
  unknownFrame.back()->FrameID(9);
  // Two marker ids with one record: pairing them by index would read past the end of the records.
  CameraCalibrationFit::ExtraMarkers uneven{{1001, 1002}, {CircularMarker()}};
  expectErrors({
      {"null camera modifier",
       [&] {
         CameraCalibrationFit(nullptr, o.frames, o.boards, s.list, false, CameraCalibrationFit::ProjectionErrors);
       },
       "No camera modifier given."},
      {"null frame positioner",
       [&] { CameraCalibrationFit(o.cams, nullptr, o.boards, s.list, false, CameraCalibrationFit::ProjectionErrors); },
       "No frame positioner given."},
      {"null boards positioner",
       [&] { CameraCalibrationFit(o.cams, o.frames, nullptr, s.list, false, CameraCalibrationFit::ProjectionErrors); },
       "No boards positioner given."},
      {"null owner to fromEigen", [&] { CameraCalibrationFit::fromEigen(x, noCams, o.frames, boards); },
       "No camera modifier given."},
      {"short vector", [&] { (*good)(x.head(x.size() - 1), fvec); },
       "Parameter vector length differs from the fit's number of unknowns."},
      {"long vector", [&] { (*good)(Eigen::VectorXd::Zero(x.size() + 1), fvec); },
       "Parameter vector length differs from the fit's number of unknowns."},
      {"null parameter blocks", [&] { (*good)(static_cast<const double* const*>(nullptr), fvec.data()); },
       "No parameter block given."},
      {"a camera the modifier lacks", [&] { (*fit(unknownCamera))(x, fvec); }, "Camera nto found."},
      {"a frame the positioner lacks", [&] { (*fit(unknownFrame))(x, fvec); }, "No frame with this id."},
      {"extra ids and records of different length",
       [&] { good->getProjectionErrors(o.frames, 0, o.cams, 0, 1, o.boards, &uneven); },
       "Extra marker ids and records differ in number."},
  });
  // The refused evaluations wrote nothing.
  EXPECT_EQ(good->getCurrentParameters(), x);
  // Unknown ids in a leaf function: the frame positioner's error, or the map's.
  EXPECT_EQ(internalErrorOf([&] { good->getMarkerPositionsInFrameCS(o.frames, 9, o.cams, 0, 1, o.boards); }),
            "No frame with this id.");
  // The number after the frame positioner is the frame id and the one after the camera modifier
  // the camera id; frame 0 is valid here, so the error comes from camera 4.
  EXPECT_EQ(internalErrorOf([&] { good->getMarkerPositionsInFrameCS(o.frames, 0, o.cams, 4, 1, o.boards); }),
            "Camera nto found.");
  // Frame and camera are valid now and the remaining id, 5, is not. This lookup throws
  // std::out_of_range, so the message helper would not report it.
  EXPECT_THROW(good->getMarkerPositionsInFrameCS(o.frames, 0, o.cams, 0, 5, o.boards), std::out_of_range);
}

}  // namespace
