#pragma once
// Views of a flat board of points seen by a camera pair, projected with OpenCV's own
// cv::projectPoints (not the module's models) and rounded to single precision.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace mirvane_sim {

struct StereoViews {
  std::vector<std::vector<cv::Point3f>> object;          // board points (metres, z = 0), per view
  std::vector<std::vector<cv::Point2f>> image1, image2;  // their pixels in the two cameras
};

// An 11 x 8 grid 40 mm apart in `views` random poses 0.9 to 1.5 m in front of the first camera.
// K / D: 3x3 camera matrices and 5 distortion values; the second camera's frame is
// x2 = secondFromFirstR * x1 + secondFromFirstT.
StereoViews stereoBoardViews(const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2, const cv::Mat& D2,
                             const cv::Mat& secondFromFirstR, const cv::Mat& secondFromFirstT, int views,
                             uint64_t seed);

}  // namespace mirvane_sim
