#include "registration/ransac_homography.h"

namespace clarivex {

// Placeholder bodies until the estimator lands: nothing is an inlier, no model.
int32_t countHomographyInliers(const HomographyFitInput&, const float*, uint16_t*,
                               uint32_t* outCount, float) {
    *outCount = 0;
    return -1;
}

int32_t countHomographyInliersScalar(const HomographyFitInput&, const float*, uint16_t*,
                                     uint32_t* outCount, float) {
    *outCount = 0;
    return -1;
}

cv::Mat findHomographyRansac(const std::vector<cv::Point2f>&, const std::vector<cv::Point2f>&,
                             cv::Mat&, double) {
    return cv::Mat();
}

}  // namespace clarivex
