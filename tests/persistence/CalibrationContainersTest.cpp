// Matrix containers and the versioned calibration children.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "OrvoLib/Exceptions.h"
#include "TeskMirvane/persistence/CameraSensorContainer_02.h"
#include "TeskMirvane/persistence/MatrixContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer_01.h"

namespace {

using Tesk_1_1::SmartPtr;
using Tesk_1_1::String;

// fromCVMat throws on a container without init(), so the tests start from this helper, which hands
// back an empty matrix with its attributes in place.
SmartPtr<Orvo::MatrixContainer> initialisedMatrix() {
  SmartPtr<Orvo::MatrixContainer> m(new Orvo::MatrixContainer);
  m->init(0, nullptr);
  return m;
}

// Type and size are compared first because cv::norm throws when they differ. A maximum difference
// of exactly 0.0 means no tolerance, though -0.0 still counts as equal to 0.0.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.type() == b.type() && a.size == b.size && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

TEST(MatrixContainer, StoresRowByRowAndConvertsBack) {
  SmartPtr<Orvo::MatrixContainer> m = initialisedMatrix();
  m->fromCVMat(cv::Mat::eye(3, 3, CV_64F), L"K");
  EXPECT_EQ(m->data(), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(m->rows(), 3);
  EXPECT_EQ(m->cols(), 3);
  EXPECT_EQ(m->name().stringAnsi(), "K");
  EXPECT_TRUE(identical(m->toCVMat(), cv::Mat::eye(3, 3, CV_64F)));

  // Non-square, taken through the row step of a sub-matrix.
  cv::Mat big(4, 5, CV_64F);
  cv::randu(big, -10.0, 10.0);
  // cv::Rect takes x, y, width, height, so this is 2 rows by 3 columns starting at row 1, column
  // 1. The view keeps the row step of 5 doubles, so a copy that read six consecutive values would
  // pick up two from outside the view.
  const cv::Mat roi = big(cv::Rect(1, 1, 3, 2));
  m->fromCVMat(roi, String::NIL);
  EXPECT_EQ(m->data(), (std::vector<double>{roi.at<double>(0, 0), roi.at<double>(0, 1), roi.at<double>(0, 2),
                                            roi.at<double>(1, 0), roi.at<double>(1, 1), roi.at<double>(1, 2)}));
  EXPECT_TRUE(m->name().isNull());
  EXPECT_TRUE(identical(m->toCVMat(), roi.clone()));
}

TEST(MatrixContainer, OtherDepthsAreConvertedToDoubles) {
  SmartPtr<Orvo::MatrixContainer> m = initialisedMatrix();
  const cv::Mat floats = (cv::Mat_<float>(2, 2) << 0.1f, -2.5f, 3.0f, 1e20f);
  // The expected matrix comes from convertTo and not from double literals, because 0.1f widened to
  // double is not the same number as 0.1.
  m->fromCVMat(floats, L"f");
  cv::Mat expected;
  floats.convertTo(expected, CV_64F);
  EXPECT_TRUE(identical(m->toCVMat(), expected));
  // The largest int fits a double exactly, while a detour through float would round it to
  // 2147483648.
  m->fromCVMat((cv::Mat_<int>(1, 3) << -7, 0, 2147483647), L"i");
  EXPECT_EQ(m->data(), (std::vector<double>{-7.0, 0.0, 2147483647.0}));
}

TEST(SingleCalibrationContainer01, SetMatDistortionRTStoresTheFourMatrices) {
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 810, 240, 0, 0, 1);
  const cv::Mat D = (cv::Mat_<double>(1, 5) << -0.2, 0.05, 0.001, -0.002, 0.01);
  const cv::Mat t = (cv::Mat_<double>(3, 1) << 10, -20, 300);
  const cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.1, -0.2, 0.3);
  cv::Mat R;
  // Rodrigues turns the three angles into the 3x3 matrix that both rotation vector cases must end
  // up with.
  cv::Rodrigues(rvec, R);

  struct Case {
    const char* what;
    cv::Mat r;
    cv::Mat stored;
  };
  // The number of values in r picks the outcome: three are converted to a 3x3 matrix, nine are
  // stored in the shape they came in, here 1x9, and six are not stored at all. An empty matrix in
  // the last column stands for that last outcome.
  const Case cases[] = {
      {"rotation vector", rvec, R},
      {"rotation vector as a row", rvec.t(), R},
      {"nine values keep their shape", R.reshape(1, 1), R.reshape(1, 1)},
      {"six values", cv::Mat::ones(2, 3, CV_64F), cv::Mat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmartPtr<Orvo::SingleCalibrationContainer_01> calib(new Orvo::SingleCalibrationContainer_01);
    calib->init(0, nullptr);
    calib->setMatDistortionRT(K, D, c.r, t);
    EXPECT_TRUE(identical(calib->cameraMatrix()->toCVMat(), K));
    EXPECT_TRUE(identical(calib->distortion()->toCVMat(), D));
    EXPECT_TRUE(identical(calib->t()->toCVMat(), t));
    // With six values only r is left as init() made it; the camera matrix, distortion and t
    // checked above are stored all the same.
    if (c.stored.empty()) {
      EXPECT_EQ(calib->r()->rows(), 0);
      EXPECT_EQ(calib->r()->cols(), 0);
      EXPECT_TRUE(calib->r()->data().empty());
    } else {
      EXPECT_EQ(calib->r()->rows(), c.stored.rows);
      // Columns need no check of their own, since cv::norm throws if the shapes differ. The
      // tolerance allows for rounding in the conversion from a rotation vector.
      EXPECT_LT(cv::norm(calib->r()->toCVMat(), c.stored, cv::NORM_INF), 1e-15);
    }
  }
}

TEST(SingleCalibrationContainer, VersionedChildIsFoundByItsName) {
  SmartPtr<Orvo::SingleCalibrationContainer> outer(new Orvo::SingleCalibrationContainer);
  outer->init(0, nullptr);
  outer->majorVersion(2);
  SmartPtr<Orvo::CameraSensorContainer_02> child(new Orvo::CameraSensorContainer_02);
  child->init(0, nullptr);
  String name;
  // The two-digit padding turns major version 2 into "calib_02", the name under which the child is
  // then looked up.
  name.printf_apply(L"calib_%02d", outer->majorVersion());
  outer->addField(child.get(), name, 16);
  EXPECT_EQ(name.stringAnsi(), "calib_02");
  // The same pointer comes back, so the parent holds the child itself and not a copy of it.
  EXPECT_EQ(outer->getField(L"calib_02"), child.get());
  EXPECT_EQ(Orvo::containerCast<Orvo::CameraSensorContainer_02>(outer->getField(L"calib_02")), child.get());
  EXPECT_EQ(outer->getField(L"calib_00"), nullptr);
}

}  // namespace
