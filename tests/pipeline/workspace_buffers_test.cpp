#include "pipeline/workspace.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace clarivex {
namespace {

// A named buffer holds at least the bytes asked for (sizes around the allocation's 64 KiB
// rows, and a plane whose byte count does not fit a matrix's int column count would need
// the same), keeps its memory for an equal or smaller request and grows for a larger one.
TEST(Workspace, BufferHoldsWhatWasAskedAndIsReused) {
    Workspace workspace;
    struct Case {
        int rows, cols, type;
    };
    const Case kCases[] = {{1, 1, CV_8UC1}, {1, 65536, CV_8UC1}, {1, 65537, CV_8UC1},
                           {300, 401, CV_8UC3}, {17, 4000, CV_32FC1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols);
        Workspace fresh;
        cv::Mat m = fresh.take("a", c.rows, c.cols, c.type);
        EXPECT_GE(fresh.bytesHeld(), m.total() * m.elemSize());
        m.setTo(cv::Scalar::all(7));  // every byte writable
        const uint8_t* first = m.data;
        EXPECT_EQ(fresh.take("a", c.rows, c.cols, c.type).data, first);
        EXPECT_EQ(fresh.take("a", 1, 1, CV_8UC1).data, first);
    }
    workspace.take("b", 10, 10, CV_8UC1);
    const cv::Mat large = workspace.take("b", 1000, 1000, CV_8UC1);
    EXPECT_GE(workspace.bytesHeld(), size_t{1000} * 1000);
    EXPECT_NE(workspace.take("c", 10, 10, CV_8UC1).data, large.data);
}

// Buffers lend their memory once no matrix refers to them: a later name reuses a free
// buffer, never one still in use (not even through a copy of the matrix), and a second
// round of the same requests in the same order allocates nothing new.
TEST(Workspace, FreeBuffersAreSharedBetweenNamesButLiveOnesNever) {
    Workspace workspace;
    auto round = [&] {
        cv::Mat a = workspace.take("a", 100, 100, CV_8UC1);
        a.setTo(1);
        const cv::Mat copyOfA = a;
        const uint8_t* aData = a.data;
        a.release();
        cv::Mat b = workspace.take("b", 50, 100, CV_16UC1);  // a still lives through its copy
        EXPECT_NE(b.data, aData);
        b.setTo(2);
        EXPECT_EQ(copyOfA.at<uint8_t>(99, 99), 1);
        const uint8_t* bData = b.data;
        b.release();
        cv::Mat c = workspace.take("c", 10, 10, CV_32FC1);  // b is free now
        EXPECT_EQ(c.data, bData);
        return workspace.bytesHeld();
    };
    const size_t first = round();
    EXPECT_EQ(round(), first);
    EXPECT_EQ(workspace.bufferCount(), 2u);
}

}  // namespace
}  // namespace clarivex
