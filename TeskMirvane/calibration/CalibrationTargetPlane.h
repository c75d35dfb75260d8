#pragma once
// Target with fixed markers and variable markers; each variable marker moves within a plane of
// its own and contributes its two plane coordinates as parameters. Variable markers are visited
// in ascending id everywhere (parameters, containers, copies), so the layout is stable.

#include <map>
#include <unordered_map>

#include "TeskMirvane/calibration/CalibrationTargetBase.h"

namespace Orvo {

class VariablePlaneMarkerCont;

class CalibrationTargetPlane : public CalibrationTargetBase {
 public:
  // A marker in the plane basePoint + u·uDir + v·vDir (board coordinates). The directions must
  // be orthogonal (|uDir·vDir| below 0.000005); they are not normalised.
  class VariablePlaneMarker {
   public:
    // Throws InternalErrorException "Base directions must be orthogonal".
    VariablePlaneMarker(const cv::Point3d& basePoint, const cv::Point3d& uDir, const cv::Point3d& vDir,
                        const cv::Point3d& position);
    // Position from "MarkerCoordinate", plane from "BasePoint", "UDir", "VDir"; same test.
    explicit VariablePlaneMarker(Tesk_1_1::SmartPtr<const VariablePlaneMarkerCont> container);

    const cv::Point3d& getPosition() const { return position_; }
    // Not projected onto the plane.
    void setPosition(const cv::Point3d& p) { position_ = p; }
    const cv::Point3d& getBasePoint() const { return basePoint_; }
    const cv::Point3d& getUDir() const { return uDir_; }
    const cv::Point3d& getVDir() const { return vDir_; }
    // uDir × vDir, not normalised.
    cv::Point3d getNormal() const;
    // (position − basePoint)·uDir, (position − basePoint)·vDir.
    std::vector<double> getParameters() const;
    // position = basePoint + params[0]·uDir + params[1]·vDir; removes the two values. Fewer
    // than two throw InternalErrorException and nothing changes.
    void takeFromParameters(std::vector<double>& params);
    // A VariablePlaneMarkerCont; its "MarkerID" is left for the caller.
    Tesk_1_1::SmartPtr<VariablePlaneMarkerCont> getAsContainer() const;

   private:
    void checkOrthogonal() const;

    cv::Point3d position_;
    cv::Point3d basePoint_;
    cv::Point3d uDir_;
    cv::Point3d vDir_;
  };

  CalibrationTargetPlane(const std::unordered_map<int, cv::Point3d>& fixMarkers,
                         const std::unordered_map<int, VariablePlaneMarker>& variableMarkers);
  CalibrationTargetPlane(const CalibrationTargetPlane&) = default;
  CalibrationTargetPlane(CalibrationTargetPlane&&) = default;
  CalibrationTargetPlane& operator=(const CalibrationTargetPlane&) = default;
  CalibrationTargetPlane& operator=(CalibrationTargetPlane&&) = default;

  // The variable marker's position, else the fixed one's.
  cv::Point3d getMarkerPosition(int markerID) const override;
  // Every variable marker and every fixed marker whose id is not also a variable one's.
  std::map<int, cv::Point3d> getMarkers() const override;
  int getNumParameters() const override;
  std::vector<double> getParameters() const override;
  void takeFromParameters(std::vector<double>& params) override;
  // Needs at least 6 fixed markers; moves every variable marker onto its plane.
  void setInitialParameters(const ObservationMap& observations, const Tesk_1_1::SmartPtr<const CamsModifier>& cams,
                            const Tesk_1_1::SmartPtr<const CamSystemPositioner>& frames, int boardID) override;
  // A CalibrationTargetPlaneCont with one VariablePlaneMarkerCont per variable marker.
  Tesk_1_1::SmartPtr<AttrContainer> getAsContainer() const override;
  // Accepts a CalibrationTargetPlaneCont (or derived). Stored variable markers replace held ones
  // of the same id, others stay; the fixed markers are replaced. A broken container (coordinates
  // missing, directions not orthogonal) gives false or the marker's error, the target unchanged.
  bool readFromContainer(Tesk_1_1::SmartPtr<const AttrContainer> container) override;

  const std::map<int, cv::Point3d>& getFixMarkers() const { return fixMarkers_; }
  const std::map<int, VariablePlaneMarker>& getVariableMarkers() const { return variableMarkers_; }

 private:
  std::map<int, cv::Point3d> fixMarkers_;
  std::map<int, VariablePlaneMarker> variableMarkers_;
};

}  // namespace Orvo
