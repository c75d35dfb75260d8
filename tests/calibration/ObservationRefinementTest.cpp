// Refinement of the observations between fits: identification of uncoded markers by projection,
// refreshed centre corrections with outliers deactivated, and the fit's own correction and
// raw-centre switches.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/calib3d.hpp>
#include <stdexcept>

#include "CalibrationTestSupport.h"
#include "FitScene.h"
#include "TeskMirvane/calibration/CameraCalibration.h"
#include "TeskMirvane/camera/ProjectorQuasiCamera.h"

namespace {

using calibration_test::internalErrorOf;
using calibration_test::outOfRangeOf;
using Orvo::CameraCalibrationFit;
using Orvo::Observation;
using Tesk_1_1::SmartPtr;
using ObservationList = std::vector<SmartPtr<Observation>>;
using Params = CameraCalibrationFit::MarkerIdentificationParams;

// Two cameras, boards 1 and 2, frames 0 and 1, the owners at the truth.
struct RefineCase {
  // The member order matters: owners and list are initialised from scene, so scene has to be
  // declared before them.
  fit_scene::Scene scene = fit_scene::twoCameraScene(2);
  fit_scene::Owners owners = fit_scene::trueOwners(scene);
  ObservationList list = scene.observations();
  // Single tests overwrite fields of params before they call identify(); the others run with these
  // values.
  Params params{2.0, 0.001, 1.0, 640, 480};

  // Where the true camera images a marker.
  cv::Point2d projection(int frame, int camera, int board, int marker) const {
    const fit_scene::TrueCamera& c = scene.cameras.at(camera);
    std::vector<cv::Point3d> in{scene.inCamera(frame, camera, board, scene.boards.at(board).at(marker))};
    std::vector<cv::Point2d> out;
    // The point is already in camera coordinates, so the rotation and translation given here are
    // zero and only K and D act on it.
    cv::projectPoints(in, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), c.K, c.D, out);
    return out[0];
  }
  // Where the model images a marker, computed as the refinement computes it (bit for bit).
  cv::Point2d modelProjection(int frame, int camera, int board, int marker) const {
    // The fit is built from the list as it stands at the call, so the marker asked for must
    // already be an identified observation there. A frame, camera or board without a leaf throws
    // from at(), a marker missing in the leaf reaches the logic_error at the end.
    const SmartPtr<CameraCalibrationFit> fit(new CameraCalibrationFit(owners.cams, owners.frames, owners.boards, list,
                                                                      false, CameraCalibrationFit::ProjectionErrors));
    const Orvo::BoardMeasurementType& leaf = fit->getObservations().measurements.at(frame).at(camera).at(board);
    const std::vector<cv::Point2d> image =
        fit->projectBoardPts(owners.frames, frame, owners.cams, camera, board, owners.boards);
    // The projected points come in the order of the leaf's marker ids, so the same index k serves
    // both.
    for (size_t k = 0; k < leaf.markerIDs.size(); ++k)
      if (leaf.markerIDs[k] == marker) return image[k];
    throw std::logic_error("marker not seen");
  }
  // A detection at `at` (raw centre exactly there) with the given ids; its index in the list.
  size_t candidate(const cv::Point2d& at, int frame, int camera, int board = -1, int marker = -1) {
    CircularMarker m;
    m.ellipse = cv::RotatedRect(cv::Point2f(float(at.x), float(at.y)), cv::Size2f(6.f, 6.f), 0.f);
    CameraCalibrationFit::addObservation(list, m, camera, board, marker, frame);
    // The ellipse holds its centre in single precision. Setting the raw centre again in double
    // keeps the candidate at the exact spot, which the tests at the distance limit depend on.
    list.back()->RawEllipseCenter({at.x, at.y});
    return list.size() - 1;
  }
  // A candidate of frame 1, camera 0 at a + t·(b - a) between the projections a and b of markers
  // 1001 and 1002, both within reach.
  size_t betweenTwo(double t) {
    // The limit is widened so that both markers qualify and only the nearer one can decide. With t
    // = 0.3 the candidate lies 0.3 of the gap from 1001 and 0.7 from 1002, so 1001 has to win.
    params.maxImageDistance = 80;
    const cv::Point2d a = projection(1, 0, 1, 1001), b = projection(1, 0, 1, 1002);
    return candidate(a + t * (b - a), 1, 0);
  }
  // A candidate beside marker 1010 in frame 0, camera 1, the distance limit exactly at its
  // distance from the model's projection, or the next double above.
  size_t atTheLimit(bool justInside) {
    // Taken before the candidate is appended, so the helper fit inside modelProjection() sees only
    // the identified observations.
    const cv::Point2d p = modelProjection(0, 1, 1, 1010);
    const size_t i = candidate(p + cv::Point2d(0.9, 1.3), 0, 1);
    // Measured again from the stored centre instead of computed as √(0.9² + 1.3²) ≈ 1.581, because
    // adding the offset to p and subtracting p again rounds. The limit must equal this distance to
    // the last bit.
    const double d = cv::norm(cv::Point2d(list[i]->RawEllipseCenter().x, list[i]->RawEllipseCenter().y) - p);
    // The limit itself is excluded: at exactly d the candidate stays unidentified, and with the
    // next larger double it is accepted.
    params.maxImageDistance = justInside ? std::nextafter(d, 10.0) : d;
    return i;
  }
  // Returns how many candidates were identified. The ids are written into the observations that
  // the list points to, so ids() shows the result afterwards.
  int identify() {
    return CameraCalibrationFit::identifyUncodedMarker(list, owners.cams, owners.frames, owners.boards, params);
  }
  // Board id first, then marker id; {-1, -1} stands for a candidate that has not been identified.
  std::pair<int, int> ids(size_t i) const { return {list[i]->BoardID(), list[i]->MarkerID()}; }
};

TEST(ObservationRefinement, AddObservationTakesTheGivenIds) {
  ObservationList list;
  CircularMarker m;
  // The marker brings an id of its own that differs from the argument 7, so the test shows that
  // the argument is the one that counts.
  m.id = 1005;
  m.ellipse = cv::RotatedRect(cv::Point2f(10.5f, 20.25f), cv::Size2f(6.f, 4.f), 30.f);
  m.correction = {0.25f, -0.5f};
  // The arguments after the marker are camera 3, board 2, marker 7 and frame 11. Four integers in
  // a row are easily swapped, so all four differ here.
  CameraCalibrationFit::addObservation(list, m, 3, 2, 7, 11);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->MarkerID(), 7);
  EXPECT_EQ(list[0]->BoardID(), 2);
  EXPECT_EQ(list[0]->CameraID(), 3);
  EXPECT_EQ(list[0]->FrameID(), 11);
  // 20.25 and -0.5 have exact single-precision forms, so the comparison may be exact although the
  // marker stores floats.
  EXPECT_EQ(list[0]->RawEllipseCenter().y, 20.25);
  EXPECT_EQ(list[0]->RawEllipseDistortionCorrection().y, -0.5);
}

TEST(IdentifyUncodedMarker, CandidatesTakeTheIdsOfTheNearestProjection) {
  using Setup = std::function<size_t(RefineCase&)>;
  // Each setup adds one candidate and returns its index; ids and count are what the observation
  // and identify() must show afterwards. The first two rows set one id only: an observation with
  // either id missing is a candidate, and both ids are then replaced, as marker id 5 becomes 2006.
  const struct {
    const char* what;
    Setup setup;
    std::pair<int, int> ids;
    int count;
  } cases[] = {
      {"board id set, marker id missing",
       [](RefineCase& c) { return c.candidate(c.projection(1, 1, 1, 1007) + cv::Point2d(0.3, -0.2), 1, 1, 2, -1); },
       {1, 1007},
       1},
      {"board id missing",
       [](RefineCase& c) { return c.candidate(c.projection(0, 0, 2, 2006), 0, 0, -1, 5); },
       {2, 2006},
       1},
      {"two in reach, the earlier nearer", [](RefineCase& c) { return c.betweenTwo(0.3); }, {1, 1001}, 1},
      {"two in reach, the later nearer", [](RefineCase& c) { return c.betweenTwo(0.7); }, {1, 1002}, 1},
      {"exactly at the distance limit", [](RefineCase& c) { return c.atTheLimit(false); }, {-1, -1}, 0},
      {"just inside the distance limit", [](RefineCase& c) { return c.atTheLimit(true); }, {1, 1010}, 1},
      {"marker too small for the least radius",
       [](RefineCase& c) {
         c.params.minMarkerRadius = 0.01;  // depth 1.1 × normed diameter 0.0075 < 0.02
         return c.candidate(c.projection(1, 1, 1, 1007), 1, 1);
       },
       {-1, -1},
       0},
      {"board not initialised",
       [](RefineCase& c) {
         // Board 2 keeps its true pose but loses its flag.
         const auto targets = c.scene.targets();
         c.owners.boards = new Orvo::RelativFixBoardsWithOverlapPositioner(targets, {});
         c.owners.boards->setBoardPosition(1, c.scene.boardPoses.at(1));
         c.owners.boards->setRefID(1);
         // setBoardPosition() also marks a board as initialised, while replacePose() changes the
         // pose alone. Board 2 therefore projects exactly onto the candidate and is still left
         // out.
         c.owners.boards->replacePose(2, c.scene.boardPoses.at(2));
         return c.candidate(c.projection(0, 0, 2, 2006), 0, 0);
       },
       {-1, -1},
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh case for every row, since the setups change params or owners and identification
    // writes into the list.
    RefineCase c;
    const size_t before = c.list.size();
    const size_t i = k.setup(c);
    EXPECT_EQ(c.identify(), k.count);
    EXPECT_EQ(c.ids(i), k.ids);
    // Identification works in place: the list has grown by the candidate and by nothing else.
    EXPECT_EQ(c.list.size(), before + 1);
  }
}

TEST(IdentifyUncodedMarker, OnlyCandidatesWithinTheSearchRadiusAreConsidered) {
  // r = √((w² + h²)/4) · factor equals the candidate's distance from the principal point exactly
  // when w and h are twice its offsets.
  for (const double factor : {1.0, 1.0 - 1e-12}) {
    RefineCase c;
    const size_t i = c.candidate(c.projection(1, 0, 1, 1004), 1, 0);
    const cv::Point2d offset =
        cv::Point2d(c.list[i]->RawEllipseCenter().x, c.list[i]->RawEllipseCenter().y) - cv::Point2d(320, 240);
    // With w = 2|dx| and h = 2|dy| the root gives √(dx² + dy²), the candidate's own distance, so
    // the factor alone decides. At 1.0 the candidate lies on the circle and counts; at 1 - 1e-12
    // the circle is just too small. This limit is inclusive, unlike the image distance limit.
    c.params.imageWidth = 2 * std::abs(offset.x);
    c.params.imageHeight = 2 * std::abs(offset.y);
    c.params.searchRadiusFactor = factor;
    EXPECT_EQ(c.identify(), factor == 1.0 ? 1 : 0) << factor;
  }
}

TEST(IdentifyUncodedMarker, IdentifiedObservationsAreNeverTouched) {
  RefineCase c;
  // Ids set (though wrong for where it lies): not a candidate, whatever projects there.
  const size_t i = c.candidate(c.projection(0, 0, 1, 1003), 0, 0, 2, 2001);
  // Being deactivated does not turn an observation with both ids into a candidate. Had it been
  // one, it would have become {1, 1003}, as it lies exactly on that projection.
  c.list[i]->Deactivated(true);
  EXPECT_EQ(c.identify(), 0);
  EXPECT_EQ(c.ids(i), (std::pair<int, int>{2, 2001}));
}

TEST(IdentifyUncodedMarker, AnErrorChangesNoObservation) {
  const struct {
    const char* what;
    int frame, camera;
    // Compared with the whole message, letter for letter, so a change of the thrown text has to be
    // made here too.
    const char* error;
  } cases[] = {{"frame the positioner lacks", 5, 0, "No frame with this id."},
               {"camera the modifier lacks", 1, 7, "Camera nto found."}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RefineCase c;
    // This candidate comes first in the list and could be identified on its own. That it still has
    // no ids after the later one fails shows that ids are written only once all candidates have
    // been worked through.
    const size_t good = c.candidate(c.projection(0, 0, 1, 1003), 0, 0);
    const size_t bad = c.candidate(c.projection(0, 0, 1, 1004), k.frame, k.camera);
    EXPECT_EQ(internalErrorOf([&] { c.identify(); }), k.error);
    EXPECT_EQ(c.ids(good), (std::pair<int, int>{-1, -1}));
    EXPECT_EQ(c.ids(bad), (std::pair<int, int>{-1, -1}));
  }
}

// Camera 1 replaced by a projector: its observations are left alone by both calls.
void withProjectorAsCamera1(RefineCase& c) {
  // The projector takes a scale for each frame id, and the scene has frames 0 and 1, so both are
  // given.
  SmartPtr<Orvo::ProjectorQuasiCamera> projector(
      new Orvo::ProjectorQuasiCamera({{0, 1.0}, {1, 1.0}}, cv::Point2d(0, 0), 800));
  c.owners.cams = new Orvo::RelativeFixCams({{0, fit_scene::model(c.scene.cameras.at(0))}, {1, projector}}, 0);
}

TEST(ObservationRefinement, ProjectorCamerasAreSkipped) {
  RefineCase c;
  withProjectorAsCamera1(c);
  const size_t onCamera = c.candidate(c.projection(1, 0, 1, 1008), 1, 0);
  // Both candidates lie on a true projection of marker 1008, so the kind of camera is all that
  // separates them.
  const size_t onProjector = c.candidate(c.projection(1, 1, 1, 1008), 1, 1);
  EXPECT_EQ(c.identify(), 1);
  EXPECT_EQ(c.ids(onCamera), (std::pair<int, int>{1, 1008}));
  EXPECT_EQ(c.ids(onProjector), (std::pair<int, int>{-1, -1}));

  EXPECT_EQ(
      CameraCalibrationFit::updateEllipseCorrections(c.list, c.owners.cams, c.owners.frames, c.owners.boards, 1.0), 0);
  int corrected = 0;
  for (const SmartPtr<Observation>& o : c.list) {
    // The scene's observations start with a correction of zero, so any nonzero component means
    // that the call has written it.
    const bool moved = o->RawEllipseDistortionCorrection().x != 0 || o->RawEllipseDistortionCorrection().y != 0;
    if (o->CameraID() == 1) {
      EXPECT_FALSE(moved || o->Deactivated());
    }
    corrected += moved;
  }
  // Guards against a call that skips every camera, which would satisfy the checks on camera 1
  // alone.
  EXPECT_GT(corrected, 50);
}

TEST(UpdateEllipseCorrections, FarObservationsAreDeactivatedAndKeepTheirCorrection) {
  RefineCase c;
  // Two observations of frame 1, camera 0: corrected centres 2 px and 1 px from their
  // projections, with an old correction; raw values that a float cannot hold.
  const cv::Vec2d old(0.125, -0.0625);
  const struct {
    int marker;
    double offset;
  } moved[] = {{1006, 2.0}, {1009, 1.0}};
  std::vector<size_t> at;
  for (const auto& m : moved) {
    for (size_t i = 0; i < c.list.size(); ++i) {
      const SmartPtr<Observation>& o = c.list[i];
      if (o->FrameID() != 1 || o->CameraID() != 0 || o->MarkerID() != m.marker) continue;
      // The corrected centre is raw plus correction, so the old correction is subtracted here to
      // cancel out. (0.6, 0.8) has length 1, which puts the corrected centre at the offset: (1.2,
      // 1.6) is 2 px away, (0.6, 0.8) is 1 px away.
      const cv::Point2d raw = c.projection(1, 0, 1, m.marker) + cv::Point2d(0.6 * m.offset, 0.8 * m.offset) -
                              cv::Point2d(old[0], old[1]) + cv::Point2d(1e-9, 0);
      o->RawEllipseCenter({raw.x, raw.y});
      o->RawEllipseDistortionCorrection({old[0], old[1]});
      o->RawEllipseAngle(12.345678901234);
      o->Weight(2.5);
      at.push_back(i);
    }
  }
  // The outer loop runs over the markers, so at[0] is 1006 and at[1] is 1009 wherever they stand
  // in the list.
  ASSERT_EQ(at.size(), 2u);
  const Tesk_1_1::SVec2d<double> raw0 = c.list[at[0]]->RawEllipseCenter(), raw1 = c.list[at[1]]->RawEllipseCenter();

  // The limit of 1.5 px lies between the two offsets: 1006 at 2 px is deactivated, 1009 at 1 px is
  // refreshed.
  EXPECT_EQ(
      CameraCalibrationFit::updateEllipseCorrections(c.list, c.owners.cams, c.owners.frames, c.owners.boards, 1.5), 0);
  EXPECT_TRUE(c.list[at[0]]->Deactivated());
  EXPECT_EQ(c.list[at[0]]->RawEllipseDistortionCorrection().x, old[0]);
  EXPECT_FALSE(c.list[at[1]]->Deactivated());
  const Tesk_1_1::SVec2d<double> fresh = c.list[at[1]]->RawEllipseDistortionCorrection();
  EXPECT_NE(fresh.x, old[0]);
  EXPECT_LT(std::hypot(fresh.x, fresh.y), 0.5);
  EXPECT_EQ(double(float(fresh.x)), fresh.x);  // stored as the record's single precision holds it
  // Only the correction is written: the raw values keep every bit.
  for (const size_t i : at) {
    EXPECT_EQ(c.list[i]->RawEllipseAngle(), 12.345678901234);
    EXPECT_EQ(c.list[i]->Weight(), 2.5);
  }
  EXPECT_EQ(c.list[at[0]]->RawEllipseCenter().x, raw0.x);
  EXPECT_EQ(c.list[at[1]]->RawEllipseCenter().x, raw1.x);
  // The rest of the scene lies on its projections, so marker 1006 has to be the single one
  // deactivated.
  int deactivated = 0;
  for (const SmartPtr<Observation>& o : c.list) deactivated += o->Deactivated();
  EXPECT_EQ(deactivated, 1);

  // A limit of 0 deactivates nothing.
  RefineCase d;
  // Moved by 50 px, far beyond any sensible limit, to show that 0 switches the check off instead
  // of rejecting everything.
  d.list[3]->RawEllipseCenter({d.list[3]->RawEllipseCenter().x + 50, d.list[3]->RawEllipseCenter().y});
  CameraCalibrationFit::updateEllipseCorrections(d.list, d.owners.cams, d.owners.frames, d.owners.boards, 0.0);
  EXPECT_FALSE(d.list[3]->Deactivated());
}

TEST(UpdateEllipseCorrections, AnErrorChangesNoObservation) {
  const struct {
    const char* what;
    std::function<void(Observation&)> spoil;
  } cases[] = {
      {"frame the positioner lacks", [](Observation& o) { o.FrameID(5); }},
      {"camera the modifier lacks", [](Observation& o) { o.CameraID(7); }},
      {"marker not on its board", [](Observation& o) { o.MarkerID(1999); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RefineCase c;
    // The last observation is spoiled, so those before it could already have been handled when the
    // error appears. The untouched corrections and flags show that nothing is stored until all
    // results are there.
    k.spoil(*c.list.back());
    EXPECT_ANY_THROW(
        CameraCalibrationFit::updateEllipseCorrections(c.list, c.owners.cams, c.owners.frames, c.owners.boards, 0.5));
    for (const SmartPtr<Observation>& o : c.list) {
      EXPECT_EQ(o->RawEllipseDistortionCorrection().x, 0.0);
      EXPECT_FALSE(o->Deactivated());
    }
  }
}

TEST(CameraCalibrationFit, CorrectionOfOneRecordAndTheRawCentreSwitch) {
  RefineCase c;
  SmartPtr<CameraCalibrationFit> fit(new CameraCalibrationFit(c.owners.cams, c.owners.frames, c.owners.boards, c.list,
                                                              false, CameraCalibrationFit::ProjectionErrors));
  // Reads one leaf from the fit's present state, so calling it again after each switch shows the
  // effect of that switch.
  const auto errors = [&] {
    return fit->getProjectionErrors(c.owners.frames, 1, c.owners.cams, 0, 2, c.owners.boards);
  };
  const std::vector<cv::Point2d> before = errors();
  const size_t k = 5;  // marker 2006 in the leaf
  ASSERT_EQ(fit->getObservations().measurements.at(1).at(0).at(2).markerIDs[k], 2006);
  fit->setDistortionCorrection({1, 0, 2, 2006}, cv::Vec2f(0.5f, -0.25f));
  std::vector<cv::Point2d> after = errors();
  // The error is projection minus corrected centre, so a correction of +0.5 in x lowers the error
  // by 0.5, and -0.25 in y raises it by 0.25.
  EXPECT_NEAR(after[k].x - before[k].x, -0.5, 1e-4);
  EXPECT_NEAR(after[k].y - before[k].y, 0.25, 1e-4);
  EXPECT_EQ(after[k + 1], before[k + 1]);
  // The source observation keeps its correction.
  for (const SmartPtr<Observation>& o : c.list) EXPECT_EQ(o->RawEllipseDistortionCorrection().x, 0.0);

  // The switch makes the fit ignore the correction without discarding it: switching back must give
  // the corrected errors again.
  fit->setUseRawEllipseCenter(true);
  EXPECT_TRUE(fit->getUseRawEllipseCenter());
  EXPECT_EQ(errors(), before);
  fit->setUseRawEllipseCenter(false);

  fit->setDistortionCorrection({1, 0, 2, 1005}, cv::Vec2f(9.f, 9.f));  // not in the leaf
  EXPECT_EQ(errors(), after);
  // The keys lack, in turn, the frame, the camera and the board. Each of these throws, whereas a
  // marker that the leaf does not hold is ignored.
  for (const std::tuple<int, int, int, int>& key : {std::tuple{4, 0, 2, 2006}, {1, 5, 2, 2006}, {1, 0, 3, 2006}})
    EXPECT_EQ(outOfRangeOf([&] { fit->setDistortionCorrection(key, cv::Vec2f(1.f, 1.f)); }), "invalid map<K, T> key");
}

}  // namespace
