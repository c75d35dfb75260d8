/*
 * Replays a fixed marker list through the feature-detector interface, so code written against
 * cv::Feature2D can take markers found elsewhere. The constructor turns the markers into key
 * points once; both detection entry points then hand over to fill(), which applies the id filter
 * on each call, so setFilterByID() may be changed between detections.
 */
#include "TeskMirvane/detection/DruAmblerDummyBlobDetector.h"

DruAmblerDummyBlobDetector::DruAmblerDummyBlobDetector(const std::vector<CircularMarker>& markers) {
  keypoints.reserve(markers.size());
  for (const CircularMarker& m : markers)
    keypoints.emplace_back(m.correctedCenter(), static_cast<float>(m.diameter), -1.0f, 0.0f, 0, m.id);
}

// The base parts start fresh; the key points and the filter carry over.
DruAmblerDummyBlobDetector::DruAmblerDummyBlobDetector(const DruAmblerDummyBlobDetector& other)
    : cv::Algorithm(), cv::Feature2D(), keypoints(other.keypoints), filterId(other.filterId) {}

DruAmblerDummyBlobDetector& DruAmblerDummyBlobDetector::operator=(const DruAmblerDummyBlobDetector& other) {
  keypoints = other.keypoints;
  filterId = other.filterId;
  return *this;
}

DruAmblerDummyBlobDetector::~DruAmblerDummyBlobDetector() = default;

void DruAmblerDummyBlobDetector::setFilterByID(int id) { filterId = id; }

// Whatever `out` held before is not kept: it ends as the selection alone, which is empty when no
// marker has the filter id.
void DruAmblerDummyBlobDetector::fill(std::vector<cv::KeyPoint>& out) const {
  if (filterId < 0) {
    if (&out != &keypoints) out = keypoints;
    return;
  }
  // `out` may be the stored list itself (only through a const_cast); filter a copy then.
  std::vector<cv::KeyPoint> selected;
  for (const cv::KeyPoint& k : keypoints)
    if (k.class_id == filterId) selected.push_back(k);
  out = std::move(selected);
}

void DruAmblerDummyBlobDetector::detectAndCompute(cv::InputArray /*image*/, cv::InputArray /*mask*/,
                                                  std::vector<cv::KeyPoint>& out, cv::OutputArray /*descriptors*/,
                                                  bool /*useProvidedKeypoints*/) {
  fill(out);
}

void DruAmblerDummyBlobDetector::detectImpl(const cv::Mat& /*image*/, std::vector<cv::KeyPoint>& out,
                                            const cv::Mat& /*mask*/) const {
  fill(out);
}
