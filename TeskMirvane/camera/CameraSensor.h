#pragma once
// Abstract camera: what every camera model shares (extrinsics, channel id, parameter vector and
// index map, world <-> camera conversions) plus the geometry that works through any model's
// projection and undistortion (pose, rays, plane intersection, triangulation).
//
// Extrinsics map world points into the camera frame: p_cam = R * p + t. R is a 3x3 CV_64F
// rotation, t three CV_64F values (a row or a column). Index map entry i is -1 (fixed), i (free)
// or j < i (coupled to parameter j).
//
// Copies made by the copy constructor or assignment share R's and t's element buffers with the
// source; independent copies come from duplicate(). Const operations take no lock and may run
// concurrently on one camera; a thread that changes a camera must have it to itself.

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <vector>

#include "TeskBase/BaseNode.h"
#include "TeskBase/SmartPtr.h"
#include "TeskBase/Types.h"
#include "TeskMirvane/persistence/ModuleEntry.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace Orvo {

// Points moved by a pose: R * p + T, in double, in input order. `rotation` is a rotation vector
// (3 values, row or column) or a 3x3 matrix; `translation` three values (row or column).
// Other shapes raise cv::Exception (StsAssert).
std::vector<cv::Point3d> transformPoints(const cv::Mat& rotation, const cv::Mat& translation,
                                         const std::vector<cv::Point3d>& points);

class CameraSensor : public Tesk_1_1::BaseNode {
  MIRVANE_DECLARE_CLASS(CameraSensor)

 public:
  // R = identity, t = 1x3 row of zeros, channel id -1, empty parameter vector and index map.
  CameraSensor();
  // Deep copies of R and t.
  CameraSensor(const cv::Mat& R, const cv::Mat& t, int channelId);
  CameraSensor(const CameraSensor& other);
  CameraSensor(CameraSensor&& other) noexcept;
  CameraSensor& operator=(const CameraSensor& other);
  CameraSensor& operator=(CameraSensor&& other) noexcept;
  ~CameraSensor() override;

  static void initStatics() {}
  static void clearStatics() {}

  // Sets the whole model from a vector in the model's layout: 0, or -1 (nothing changed) when
  // the vector has the wrong length.
  virtual int initFromParamsVector(const std::vector<double>& params) = 0;
  // The current parameter vector; indexMap receives a copy of the index map.
  virtual std::vector<double> getParamsVector(std::vector<int>& indexMap) const = 0;
  // A new, independent camera of the same class.
  virtual Tesk_1_1::SmartPtr<CameraSensor> duplicate() const = 0;
  // Image points (pixels) of 3-D points: world points with applyExtrinsics, camera-frame points
  // without. ignoreDepth is read by depth-dependent models only.
  virtual void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, bool applyExtrinsics,
                             bool ignoreDepth) const = 0;
  // Normalised coordinates (x/z, y/z, camera frame) of image points. objectPoints may carry one
  // world point per image point (read by depth-dependent models only) or be empty.
  virtual void undistortPoints(cv::InputArray imagePoints, cv::OutputArray normalizedPoints,
                               cv::InputArray objectPoints) const = 0;
  virtual bool handlesDepthValues() const { return false; }
  // The model as a stored calibration.
  virtual Tesk_1_1::SmartPtr<SingleCalibrationContainer> getContainer() const = 0;
  virtual void fixExtrinsicParameters(bool fix) = 0;
  virtual void fixDistortion(bool fix) = 0;
  virtual void fixSameFocalLength(bool same) = 0;
  virtual void fixFocalLength(bool fix) = 0;
  virtual void getSFMCameraParams(Tesk_1_1::Mat4d<double>& cameraMatrix, std::vector<double>& distortion) const = 0;
  // The nearest plain OpenCV pinhole model; false when the model has none.
  virtual bool getBestFitCVModel(cv::Mat& cameraMatrix, cv::Mat& distortion) const;
  // Appends the model's binary camera record.
  virtual void toBinary(std::vector<char>& out) const = 0;
  // Pose (object to camera) from 3-D/2-D correspondences through the model's undistortion.
  // With useExtrinsicGuess rvec and tvec must hold 3 values each (else false, nothing computed).
  virtual bool solvePnP(cv::InputArray objectPoints, cv::InputArray imagePoints, cv::Mat& rvec, cv::Mat& tvec,
                        bool useExtrinsicGuess, int flags) const;

  // Extrinsics. A rotation with one row or column is a rotation vector (Rodrigues), otherwise
  // a 3x3 matrix; t is kept in its shape. Calls updateInternalData().
  void setExtrinsicParameters(const cv::Mat& r, const cv::Mat& t);
  // Deep copies; identity / 3x1 zeros for an empty rotation / translation.
  void getExtrinsicParameters(cv::Mat& R, cv::Mat& t) const;
  // Homogeneous world-to-camera transform (column-major).
  Tesk_1_1::Mat4d<double> getTrafo() const;
  // Writes m into R and t in place (a copy made by the copy constructor sees it); empty or
  // misshapen R / t are allocated first. Does not call updateInternalData().
  void fromTrafo(const Tesk_1_1::Mat4d<double>& m);
  int getChannelID() const { return channelId_; }
  void setChannelID(int id) { channelId_ = id; }

  // World to camera: R * p + t; for matrices R * M.
  cv::Point3f to(const cv::Point3f& p) const;
  cv::Point3d to(const cv::Point3d& p) const;
  Eigen::Vector3f to(const Eigen::Vector3f& p) const;
  Eigen::Vector3d to(const Eigen::Vector3d& p) const;
  Eigen::Matrix3f to(const Eigen::Matrix3f& M) const;
  Eigen::Matrix3d to(const Eigen::Matrix3d& M) const;
  // Camera to world: R^T * (p - t); for matrices R^T * M.
  cv::Point3f from(const cv::Point3f& p) const;
  cv::Point3d from(const cv::Point3d& p) const;
  Eigen::Vector3f from(const Eigen::Vector3f& p) const;
  Eigen::Vector3d from(const Eigen::Vector3d& p) const;
  Eigen::Matrix3f from(const Eigen::Matrix3f& M) const;
  Eigen::Matrix3d from(const Eigen::Matrix3d& M) const;
  // Rotation only: R * p and R^T * p.
  cv::Point3f rotateTo(const cv::Point3f& p) const;
  cv::Point3d rotateTo(const cv::Point3d& p) const;
  cv::Point3f rotateFrom(const cv::Point3f& p) const;
  cv::Point3d rotateFrom(const cv::Point3d& p) const;
  Eigen::Vector3f rotateFrom(const Eigen::Vector3f& p) const;
  Eigen::Vector3d rotateFrom(const Eigen::Vector3d& p) const;

  // One point through projectPoints / undistortPoints. A non-zero worldPoint is handed to
  // undistortPoints as the point's world position, a zero one is not.
  Tesk_1_1::SVec2d<double> projectPoint(const Tesk_1_1::Vec3d<double>& p, bool applyExtrinsics) const;
  Tesk_1_1::SVec2d<double> undistortPoint(const Tesk_1_1::SVec2d<double>& p, Tesk_1_1::Vec3d<double> worldPoint) const;

  // Index-map fixing; an index outside the map changes nothing.
  void setFixedAllParams();
  void setFixedParameter(int i);
  void setFreeParameter(int i);

  // Viewing rays in world coordinates, one per image point, in the shape of imagePoints; unit
  // length with normalize, else (x, y, 1) rotated into the world. An output without a type gets
  // CV_64F; one of a depth other than CV_32F / CV_64F raises cv::Exception (StsAssert).
  void rayReconstruction(cv::InputArray imagePoints, cv::OutputArray rays, bool normalize,
                         cv::InputArray objectPoints) const;
  // World points where the rays of image points meet a plane, as CV_32FC3 in the shape of
  // imagePoints. A ray parallel to the plane gives infinite or NaN coordinates.
  void getPlaneIntersetionPts(cv::InputArray imagePoints, Tesk_1_1::Vec3d<double> planePoint,
                              Tesk_1_1::Vec3d<double> planeNormal, cv::OutputArray points) const;
  // Triangulates point i of this camera with point i of `other` (midpoint of the closest
  // approach, world coordinates). Returns the number of points, or -1 (nothing changed) when
  // the lists differ in length. residuals (may be null) receives this camera's reprojection
  // minus points1. With a depth-dependent camera and !ignoreDepth, points3d may carry seeds.
  int stereoIntersect(Tesk_1_1::SmartPtr<const CameraSensor> other, const std::vector<cv::Vec2f>& points1,
                      const std::vector<cv::Vec2f>& points2, std::vector<Tesk_1_1::Vec3d<double>>& points3d,
                      std::vector<cv::Vec2f>* residuals, bool ignoreDepth) const;

  // A camera model from a stored calibration, chosen by its "majorVersion"; null for a null
  // container, an unknown version or a missing or wrongly typed child.
  static Tesk_1_1::SmartPtr<const CameraSensor> createFromContainer(
      Tesk_1_1::SmartPtr<const SingleCalibrationContainer> c);
  // Reads one binary camera record in [it, end) and moves it just past the record. A record that
  // does not fit, a header length below 10 or past the end give null and leave it unchanged; an
  // unknown model type gives null with it just after the header.
  static Tesk_1_1::SmartPtr<const CameraSensor> createFromBinary(std::vector<char>::const_iterator& it,
                                                                 std::vector<char>::const_iterator end);

 protected:
  // Recomputes data derived from the parameters; called after the extrinsics were set.
  virtual void updateInternalData() = 0;

  // The depth a point output is written in: CV_64F for an output without a type (an empty
  // cv::Mat), else its own depth, which callers require to be CV_32F or CV_64F.
  static int pointOutputDepth(cv::OutputArray out);
  // The extrinsics as fixed-size values: identity / zeros when empty; raises cv::Exception
  // (StsAssert) for an R that is not 3x3 or a t that is not three values.
  cv::Matx33d rotationMatrix() const;
  cv::Vec3d translationVector() const;
  // Rays R^T * (x, y, 1) of normalised points (2-channel, CV_32F or CV_64F), computed in double,
  // written into rays in the shape of imagePoints.
  void raysFromNormalized(cv::InputArray imagePoints, const cv::Mat& normalized, cv::OutputArray rays, int depth,
                          bool normalize) const;
  // The plane intersections; with depthPass a depth-dependent model undistorts a second time at
  // the depth of the first intersections.
  void planeIntersections(cv::InputArray imagePoints, const Tesk_1_1::Vec3d<double>& planePoint,
                          const Tesk_1_1::Vec3d<double>& planeNormal, cv::OutputArray points, bool depthPass) const;
  // The point closest to two rays (centre c, unit direction d) in the least-squares sense.
  static cv::Vec3d closestPointOfRays(const cv::Vec3d& c1, const cv::Vec3d& d1, const cv::Vec3d& c2,
                                      const cv::Vec3d& d2);
  // Camera centre in world coordinates: -R^T * t.
  cv::Vec3d cameraCentre() const;

  cv::Mat R_;
  cv::Mat t_;
  int channelId_ = -1;
  std::vector<double> params_;
  std::vector<int> indexMap_;
};

}  // namespace Orvo
