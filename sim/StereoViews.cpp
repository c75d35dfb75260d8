/*
 * Draws a random pose per view for one fixed grid of 88 points and projects it into both cameras,
 * so that index i means the same board point in the object list and in both image lists of a view.
 */
#include "sim/StereoViews.h"

#include <opencv2/calib3d.hpp>

namespace mirvane_sim {

StereoViews stereoBoardViews(const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2, const cv::Mat& D2,
                             const cv::Mat& secondFromFirstR, const cv::Mat& secondFromFirstT, int views,
                             uint64_t seed) {
  std::vector<cv::Point3f> board;
  for (int i = 0; i < 11; ++i)
    for (int j = 0; j < 8; ++j) board.emplace_back(0.04f * i - 0.2f, 0.04f * j - 0.14f, 0.0f);
  StereoViews out;
  cv::RNG rng(seed);
  for (int v = 0; v < views; ++v) {
    const cv::Vec3d rvec(rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(-0.3, 0.3));
    const cv::Vec3d tvec(rng.uniform(-0.1, 0.1) + 0.06, rng.uniform(-0.08, 0.08), rng.uniform(0.9, 1.5));
    cv::Mat firstFromBoard;
    cv::Rodrigues(rvec, firstFromBoard);
    std::vector<cv::Point2f> p1, p2;
    cv::projectPoints(board, rvec, tvec, K1, D1, p1);
    // Substituting x1 = Rb x + t into x2 = R x1 + T gives the rotation R Rb and the translation R
    // t + T.
    cv::projectPoints(board, cv::Mat(secondFromFirstR * firstFromBoard),
                      cv::Mat(secondFromFirstR * cv::Mat(tvec) + secondFromFirstT), K2, D2, p2);
    out.object.push_back(board);
    out.image1.push_back(p1);
    out.image2.push_back(p2);
  }
  return out;
}

}  // namespace mirvane_sim
