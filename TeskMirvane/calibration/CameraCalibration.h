#pragma once
// The calibration fit: the observations grouped by frame, camera and board, the three parameter
// owners (camera modifier, frame positioner, boards positioner), the counts of unknowns and
// residuals, start values, the transfer of a flat parameter vector into and out of the owners,
// and the residual function that the host's optimiser minimises.
//
// Flat vector: the camera modifier's values, then the frame positioner's, then the boards
// positioner's. Geometry: a marker m of board b seen by camera c in frame f lies at
// X_cam = E_c · F_f · B_b · m. Residuals: frames ascending, within a frame cameras ascending,
// within a camera boards ascending, within a board the markers in observation-list order,
// within a marker x, y (and z); each component times the marker's weight.

#include <Eigen/Core>
#include <map>
#include <memory>
#include <opencv2/core/types.hpp>
#include <tuple>
#include <utility>
#include <vector>

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskMirvane/calibration/ParameterOwner.h"
#include "TeskMirvane/detection/CircularMarker.h"
#include "TeskMirvane/persistence/Observation.h"

// The functor base that least-squares solvers of Eigen's kind expect: the scalar, the
// compile-time sizes (-1: known at run time only) and the run-time numbers of unknowns and
// residuals.
template <typename ScalarT, int NX = -1, int NY = -1>
class GeneralFitFunctor {
 public:
  typedef ScalarT Scalar;
  enum { InputsAtCompileTime = NX, ValuesAtCompileTime = NY };
  typedef Eigen::Matrix<Scalar, InputsAtCompileTime, 1> InputType;
  typedef Eigen::Matrix<Scalar, ValuesAtCompileTime, 1> ValueType;
  typedef Eigen::Matrix<Scalar, ValuesAtCompileTime, InputsAtCompileTime> JacobianType;

  int inputs() const { return m_inputs; }
  int values() const { return m_values; }

 protected:
  GeneralFitFunctor() : m_inputs(-1), m_values(-1) {}
  GeneralFitFunctor(int inputs, int values) : m_inputs(inputs), m_values(values) {}

  int m_inputs;
  int m_values;
};

namespace Orvo {

class CameraSensor;
class Trafo;

// One board seen by one camera in one frame: three parallel lists, element k of each describing
// the same detection, in the order of the observation list the map was built from.
struct BoardMeasurementType {
  std::vector<int> markerIDs;
  std::vector<CircularMarker> markers;                        // copies made from the observations
  std::vector<Tesk_1_1::SmartPtr<Observation>> observations;  // the source records, shared
};

// frame id -> camera id -> board id -> measurements; every level iterates in ascending id.
struct ObservationMap {
  std::map<int, std::map<int, std::map<int, BoardMeasurementType>>> measurements;
};

// An observation takes part in a fit when its board and marker ids are at least 0 and it is not
// deactivated. A null pointer takes no part.
bool isUsedObservation(const Tesk_1_1::SmartPtr<Observation>& observation);

// The used observations of the list, grouped; a snapshot (the marker records are copies).
ObservationMap getObservationMap(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations);

class CameraCalibrationFit : public GeneralFitFunctor<double, -1, -1>, public Tesk_1_1::BaseNode {
 public:
  // A fixed underlying type: any other value may reach the fit and is refused there.
  enum OptimizationMode : int {
    ProjectionErrors = 0,  // image x and y per used observation, pixels
    PositionErrors3D = 1,  // x, y, z in camera coordinates per used observation
  };
  // Further markers of a board: ids and records, appended behind a leaf's own.
  using ExtraMarkers = std::pair<std::vector<int>, std::vector<CircularMarker>>;

  // Where the owners' values sit in the flat vector (absolute offsets, id -1 for a whole owner).
  struct ParameterLayout {
    ParameterBlock cams, frames, boards;     // the three owners' ranges
    std::vector<ParameterBlock> cameras;     // per camera (id = camera id), ascending; count may be 0
    std::vector<ParameterBlock> framePoses;  // per frame (id = frame id); one block of id -1 for a
                                             // positioner whose values are not per frame
    std::vector<ParameterBlock> targets;     // per board's target (id = board id); count may be 0
    std::vector<ParameterBlock> boardPoses;  // per free board pose (id = board id)
  };
  // The residual rows of one (frame, camera, board) leaf: [offset, offset + count).
  struct ResidualBlock {
    int frameID = -1;
    int cameraID = -1;
    int boardID = -1;
    int offset = 0;
    int count = 0;
  };

  // Counts the unknowns (the owners' sum) and the residuals (2 or 3 per used observation) and
  // groups the observations. The owners are shared, not duplicated: evaluations change them.
  // Throws for a null owner and "Unknown optimization mode." for another mode with a used
  // observation.
  CameraCalibrationFit(Tesk_1_1::SmartPtr<CamsModifier> cams, Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                       Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                       const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations, bool useRawEllipseCenter,
                       OptimizationMode mode);
  CameraCalibrationFit(const CameraCalibrationFit& other);
  // The source keeps the owners and an empty map; its counts become 0.
  CameraCalibrationFit(CameraCalibrationFit&& other) noexcept;
  CameraCalibrationFit& operator=(const CameraCalibrationFit&) = delete;
  ~CameraCalibrationFit() override;

  const ObservationMap& getObservations() const { return observations; }
  bool getUseRawEllipseCenter() const { return useRawEllipseCenter; }
  OptimizationMode getOptimizationMode() const { return optimizationMode; }
  const Tesk_1_1::SmartPtr<CamsModifier>& getCamsModifier() const { return camsModifier; }
  const Tesk_1_1::SmartPtr<CamSystemPositioner>& getCamSystemPositioner() const { return camSystemPositioner; }
  const Tesk_1_1::SmartPtr<BoardsPositioner>& getBoardsPositioner() const { return boardsPositioner; }

  // toEigen of the three owners.
  Eigen::VectorXd getCurrentParameters() const;
  // Start values in this order: frame preInit, boards, frames, cameras (each as asked); then the
  // counts are brought up to what the owners hold now (start values may add frames or move the
  // reference board) and the owners' vector is returned.
  Eigen::VectorXd getInitialParameters(bool initCams, bool initFrames, bool initBoards);
  // The three owners' getParameters(), concatenated.
  static Eigen::VectorXd toEigen(const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                                 const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames,
                                 const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards);
  // Writes x into the owners (cameras, frames, boards, each from the front), then updates the
  // camera-dependent markers. x shorter than the owners' sum throws "Not enough parameters.",
  // and a boards positioner that cannot take values (no reference board) its error, before any
  // owner is written; values past the sum are ignored.
  static void fromEigen(const Eigen::VectorXd& x, Tesk_1_1::SmartPtr<CamsModifier>& cams,
                        Tesk_1_1::SmartPtr<CamSystemPositioner> frames, Tesk_1_1::SmartPtr<BoardsPositioner>& boards);

  // The owners' blocks in the flat vector as the owners hold them now.
  ParameterLayout getParameterLayout() const;
  // The rows of every leaf, in residual order.
  std::vector<ResidualBlock> getResidualBlocks() const;

  // Residuals of x: fvec gets values() entries; returns 0. x must hold exactly inputs() values
  // and the owners must still count inputs() in all, else it throws before writing anything.
  // The owners hold x afterwards. Frames are evaluated in parallel; the result does not depend
  // on the number of threads.
  int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& fvec) const;
  // The same on blocks: inputs() doubles from parameters[0] (no other block is read), values()
  // doubles into residuals; returns true.
  bool operator()(const double* const* parameters, double* residuals) const;

  // For one (frame, camera, board): F · B · m of each marker of the leaf (then of each extra
  // marker) in rig coordinates. A leaf without observations throws std::out_of_range; unknown
  // frame or camera ids the owners' errors. measurement (may be null) receives the leaf with the
  // extra markers appended.
  std::vector<cv::Point3d> getMarkerPositionsInFrameCS(Tesk_1_1::SmartPtr<CamSystemPositioner> frames, int frameID,
                                                       Tesk_1_1::SmartPtr<CamsModifier> cams, int cameraID, int boardID,
                                                       Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                                                       ExtraMarkers* extra = nullptr,
                                                       BoardMeasurementType* measurement = nullptr) const;
  // The same markers projected into the camera's image (a projector with the frame id); empty
  // when the frame has no observations of the camera, or (without extra ids) of the board.
  // cameraPoints (may be null) receives them in camera coordinates.
  std::vector<cv::Point2d> projectBoardPts(Tesk_1_1::SmartPtr<CamSystemPositioner> frames, int frameID,
                                           Tesk_1_1::SmartPtr<CamsModifier> cams, int cameraID, int boardID,
                                           Tesk_1_1::SmartPtr<BoardsPositioner> boards, ExtraMarkers* extra = nullptr,
                                           BoardMeasurementType* measurement = nullptr,
                                           std::vector<cv::Point3d>* cameraPoints = nullptr) const;
  // Per marker projected minus observed (raw or corrected centre as the fit says), unweighted.
  std::vector<cv::Point2d> getProjectionErrors(Tesk_1_1::SmartPtr<CamSystemPositioner> frames, int frameID,
                                               Tesk_1_1::SmartPtr<CamsModifier> cams, int cameraID, int boardID,
                                               Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                                               ExtraMarkers* extra = nullptr) const;
  // Per marker the model position in camera coordinates (E·F·B·m) minus the observation's
  // "CamCoords3d"; NaN for an extra marker, which has no observation.
  std::vector<cv::Point3d> get3DPositionError(Tesk_1_1::SmartPtr<CamSystemPositioner> frames, int frameID,
                                              Tesk_1_1::SmartPtr<CamsModifier> cams, int cameraID, int boardID,
                                              Tesk_1_1::SmartPtr<BoardsPositioner> boards,
                                              ExtraMarkers* extra = nullptr) const;
  // The errors of the fit's mode, unweighted; image errors as (dx, dy, 0).
  std::vector<cv::Point3d> getErrors(Tesk_1_1::SmartPtr<CamSystemPositioner> frames, int frameID,
                                     Tesk_1_1::SmartPtr<CamsModifier> cams, int cameraID, int boardID,
                                     Tesk_1_1::SmartPtr<BoardsPositioner> boards, ExtraMarkers* extra = nullptr) const;

  // ---- Refinement of the observations between fits (CameraCalibrationRefinement.cpp) ----------
  // The host turns detections into observations, identifies uncoded ones by projecting the known
  // markers through the current model, refreshes the centre corrections, and builds a new fit
  // over the refined list. The static calls change the host's list in place; a fit built before
  // does not see it. Projector cameras are skipped by both static calls (no camera matrix, no
  // projection without a frame). Both compute every change first and write only when the whole
  // call succeeds: on an error (a frame, camera, board or marker the owners lack) the list is
  // unchanged.

  struct MarkerIdentificationParams {
    // A projected known marker and a detected centre match strictly below this distance, pixels.
    double maxImageDistance = 0;
    // The least real radius of a marker, board units: a match needs depth × normed diameter of
    // at least twice this.
    double minMarkerRadius = 0;
    // Times half the image diagonal: detections farther from the principal point are skipped.
    double searchRadiusFactor = 0;
    double imageWidth = 0;  // pixels
    double imageHeight = 0;
  };

  // Appends an observation made from the marker with these ids (markerID replaces the record's).
  static void addObservation(std::vector<Tesk_1_1::SmartPtr<Observation>>& observations, const CircularMarker& marker,
                             int cameraID, int boardID, int markerID, int frameID);
  // Gives every unidentified observation ("BoardID" or "MarkerID" below 0) the ids of the nearest
  // known marker whose projection lies strictly within maxImageDistance of its raw centre and
  // which passes the size test; only markers of initialised boards are known. Returns the number
  // of observations identified (each counted once).
  static int identifyUncodedMarker(std::vector<Tesk_1_1::SmartPtr<Observation>>& observations,
                                   Tesk_1_1::SmartPtr<const CamsModifier> cams,
                                   Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                   Tesk_1_1::SmartPtr<const BoardsPositioner> boards,
                                   const MarkerIdentificationParams& params);
  // For every used observation: the predicted centre bias of its marker as a circle at its model
  // position (radius from the ellipse's normed diameter and the model depth). An observation
  // whose corrected centre lies farther than maxDistance (> 0) from its projection is deactivated
  // and keeps its correction; every other gets the new correction (nothing else of it is
  // written). Returns 0.
  static int updateEllipseCorrections(std::vector<Tesk_1_1::SmartPtr<Observation>>& observations,
                                      Tesk_1_1::SmartPtr<const CamsModifier> cams,
                                      Tesk_1_1::SmartPtr<CamSystemPositioner> frames,
                                      Tesk_1_1::SmartPtr<const BoardsPositioner> boards, double maxDistance);
  // Sets the centre correction of the first record of the marker in the leaf (frame id, camera
  // id, board id, marker id) of this fit's map; a marker the leaf lacks changes nothing, a
  // missing leaf throws std::out_of_range "invalid map<K, T> key". The source observation is not
  // changed.
  void setDistortionCorrection(const std::tuple<int, int, int, int>& key, const cv::Vec2f& correction);
  // Residuals against raw (true) or corrected (false) centres from the next evaluation on.
  void setUseRawEllipseCenter(bool useRaw) { useRawEllipseCenter = useRaw; }

 private:
  static int countParameters(const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                             const Tesk_1_1::SmartPtr<CamSystemPositioner>& frames,
                             const Tesk_1_1::SmartPtr<const BoardsPositioner>& boards);
  static int countValues(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations, OptimizationMode mode);
  static bool isUsedObservation(const Tesk_1_1::SmartPtr<Observation>& observation);
  static ObservationMap getObservationMap(const std::vector<Tesk_1_1::SmartPtr<Observation>>& observations);
  static int componentsPerMarker(OptimizationMode mode);

  // The observed image position of a marker record: raw centre or centre plus correction.
  cv::Point2d observedCentre(const CircularMarker& marker) const;
  // The evaluation's own bookkeeping, worked out once from the observation map (defined in the
  // source): which marker positions an evaluation needs, where each leaf finds them, and each
  // frame's leaves and rows.
  struct EvaluationPlan;
  struct FrameWork;
  static std::shared_ptr<const EvaluationPlan> makeEvaluationPlan(const ObservationMap& map);
  // The weighted residuals of one frame, in order, written from out onwards; framePose is the
  // frame positioner's pose of the frame.
  void evaluateFrame(const FrameWork& work, const Trafo& framePose, const std::vector<cv::Point3d>& markerPositions,
                     double* out) const;

  int numParameters = 0;
  int numValues = 0;
  Tesk_1_1::SmartPtr<CamsModifier> camsModifier;
  Tesk_1_1::SmartPtr<BoardsPositioner> boardsPositioner;
  Tesk_1_1::SmartPtr<CamSystemPositioner> camSystemPositioner;
  ObservationMap observations;
  bool useRawEllipseCenter = false;
  OptimizationMode optimizationMode = ProjectionErrors;
  // Made with the observation map and shared by copies (it only indexes the map); null for an
  // empty map.
  std::shared_ptr<const EvaluationPlan> evaluationPlan;
};

}  // namespace Orvo
