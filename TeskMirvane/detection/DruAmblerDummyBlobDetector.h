#pragma once
// Feature-detector face of markers that were already detected: detection ignores the image and
// gives one key point per marker (corrected centre, diameter as size, angle -1, id as
// class_id), optionally only those of one marker id.

#include <opencv2/features2d.hpp>
#include <vector>

#include "TeskMirvane/detection/CircularMarker.h"

class DruAmblerDummyBlobDetector : public cv::Feature2D {
 public:
  explicit DruAmblerDummyBlobDetector(const std::vector<CircularMarker>& markers);
  DruAmblerDummyBlobDetector(const DruAmblerDummyBlobDetector& other);
  DruAmblerDummyBlobDetector& operator=(const DruAmblerDummyBlobDetector& other);
  ~DruAmblerDummyBlobDetector() override;

  // id < 0: every key point; otherwise only those whose class_id equals id.
  void setFilterByID(int id);

  // Fills `keypoints`; image, mask and useProvidedKeypoints are ignored, descriptors untouched.
  void detectAndCompute(cv::InputArray image, cv::InputArray mask, std::vector<cv::KeyPoint>& keypoints,
                        cv::OutputArray descriptors, bool useProvidedKeypoints = false) override;
  virtual void detectImpl(const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints,
                          const cv::Mat& mask = cv::Mat()) const;

 private:
  void fill(std::vector<cv::KeyPoint>& out) const;

  std::vector<cv::KeyPoint> keypoints;
  int filterId = -1;
};
