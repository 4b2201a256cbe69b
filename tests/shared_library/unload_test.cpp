// Unloading the shared library leaves OpenCV's error handler as it was before the load:
// the library installs its handler at load time, and a handler left pointing into
// unmapped code crashed the next OpenCV error of the host process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <opencv2/core.hpp>

namespace {

cv::ErrorCallback currentHandler() {
    void* data = nullptr;
    const cv::ErrorCallback current = cv::redirectError(nullptr, nullptr, &data);
    cv::redirectError(current, data, nullptr);
    return current;
}

TEST(SharedLibrary, UnloadingPutsBackTheOpenCvErrorHandler) {
    const cv::ErrorCallback before = currentHandler();
    void* handle = dlopen(CLARIVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(currentHandler(), before) << "the library installs its handler at load time";
    dlclose(handle);
    EXPECT_EQ(currentHandler(), before);
}

}  // namespace
