// The stack API and ClarivexRegisterFrame with every plane, the options and the report
// flush against an inaccessible page (behind, then in front), each only as large as its
// geometry: a read or write one byte outside kills the test binary. Both modes, two and
// three frames, padded and packed strides, the smallest sizes each mode takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "clarivex/clarivex.h"
#include "support/guard_buffer.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

using Guard = GuardedBuffer::Guard;

// The last row is counted without its padding, since a view never needs the bytes after its final
// pixel. With 242 rows of 322 bytes at stride 328 this gives 241 * 328 + 322 = 79370, six bytes
// less than rows * stride. Zero rows are handled apart because rows - 1 would wrap around in
// size_t.
size_t viewExtent(size_t rows, size_t rowBytes, size_t stride) {
    return rows == 0 ? 0 : (rows - 1) * stride + rowBytes;
}

// A plane holding `image` (rows of cols * elemSize bytes) at `stride`, exactly as large as
// the view reaches.
std::unique_ptr<GuardedBuffer> guardedPlane(const cv::Mat& image, size_t stride, Guard guard) {
    // elemSize makes this work for both plane kinds: a VU plane has half the columns at two bytes
    // each, so its rows are as many bytes wide as the luma rows.
    const size_t rowBytes = image.cols * image.elemSize();
    auto plane = std::make_unique<GuardedBuffer>(viewExtent(image.rows, rowBytes, stride), guard, 0x77);
    EXPECT_TRUE(plane->ok());
    // Copied row by row because the source matrix and the guarded plane may have different
    // strides; the padding between rows is not written here.
    for (int r = 0; r < image.rows; ++r)
        std::memcpy(plane->data() + static_cast<size_t>(r) * stride, image.ptr(r), rowBytes);
    return plane;
}

// The struct lives in the buffer's raw bytes without a constructor running, so T has to be a plain
// C struct. The holder owns the memory, and the returned pointer is valid only while the holder
// keeps that buffer. Since sizeof(T) is a multiple of its alignment, a struct that ends exactly at
// a page boundary is still aligned.
template <typename T>
T* guardedStruct(std::unique_ptr<GuardedBuffer>& holder, Guard guard) {
    holder = std::make_unique<GuardedBuffer>(sizeof(T), guard, 0);
    return reinterpret_cast<T*>(holder->data());
}

struct GuardCase {
    const char* name;
    int32_t mode;
    int frames;
    cv::Size size;
    // Odd values matter too: 160 + 3 gives a stride of 163, so every second row, VU rows included,
    // starts at an odd offset.
    uint32_t padding;  // extra bytes per row of every plane
    // When false, the depth and confidence pointers are not set in the output.
    bool depth;
};

TEST(StackGuardPages, NoByteOutsideThePlanesIsTouched) {
    const GuardCase cases[] = {
        {"quality, smallest", CLARIVEX_MODE_QUALITY, 2, {64, 64}, 0, true},
        {"quality, three padded", CLARIVEX_MODE_QUALITY, 3, {322, 242}, 6, true},
        {"quality, odd padding", CLARIVEX_MODE_QUALITY, 2, {160, 120}, 3, false},
        {"exact, smallest fusing", CLARIVEX_MODE_EXACT, 2, {640, 480}, 2, true},
        {"exact, three frames", CLARIVEX_MODE_EXACT, 3, {640, 480}, 0, true},
        {"exact, below the framework's minimum", CLARIVEX_MODE_EXACT, 2, {320, 240}, 4, true},
    };
    // Only the variable's presence counts, so setting it to any value drops the front-guard runs.
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    for (const GuardCase& c : cases) {
        for (Guard guard : {Guard::Back, Guard::Front}) {
            if (emulated && guard == Guard::Front) continue;
            SCOPED_TRACE(std::string(c.name) + (guard == Guard::Back ? ", back" : ", front"));
            BracketOptions bracketOptions;
            bracketOptions.size = c.size;
            bracketOptions.frames = c.frames;
            bracketOptions.reference = 1;
            bracketOptions.shiftPixels = 3;
            const SyntheticBracket b = makeBracket(bracketOptions);
            // Both planes share one stride because a VU row holds width / 2 pairs of two bytes,
            // which is width bytes again.
            const size_t strideY = c.size.width + c.padding, strideVU = c.size.width + c.padding;
            std::vector<std::unique_ptr<GuardedBuffer>> planes;
            std::vector<ClarivexFrame> frames;
            for (int i = 0; i < c.frames; ++i) {
                planes.push_back(guardedPlane(b.nv21[i].y, strideY, guard));
                planes.push_back(guardedPlane(b.nv21[i].vu, strideVU, guard));
                // The two planes just pushed are the last two entries, Y before VU. The stored
                // pointers survive later growth of the vector, which moves the unique_ptrs but not
                // the buffers they own.
                frames.push_back({planes[planes.size() - 2]->data(), planes.back()->data(),
                                  static_cast<uint32_t>(strideY), static_cast<uint32_t>(strideVU)});
            }
            // These only give the output planes their geometry; the VU matrix has half the width
            // and height in two-channel elements.
            const cv::Mat emptyY(c.size, CV_8UC1, cv::Scalar(0)), emptyVU(c.size / 2, CV_8UC2, cv::Scalar(0, 0));
            auto outY = guardedPlane(emptyY, strideY, guard), outVU = guardedPlane(emptyVU, strideVU, guard);
            auto depth = guardedPlane(emptyY, strideY, guard), confidence = guardedPlane(emptyY, strideY, guard);
            std::unique_ptr<GuardedBuffer> optionsHolder, reportHolder, outputHolder, infoHolder;
            auto* options = guardedStruct<ClarivexStackOptions>(optionsHolder, guard);
            // The options and the report each carry their own size, filled in by the caller before
            // the call.
            options->structSize = sizeof *options;
            options->mode = c.mode;
            options->referenceIndex = 1;
            auto* info = guardedStruct<AfInfo>(infoHolder, guard);
            options->afInfo = info;
            auto* output = guardedStruct<ClarivexStackOutput>(outputHolder, guard);
            output->y = outY->data();
            output->vu = outVU->data();
            output->strideY = static_cast<uint32_t>(strideY);
            output->strideVU = static_cast<uint32_t>(strideVU);
            if (c.depth) {
                output->depth = depth->data();
                output->depthStride = static_cast<uint32_t>(strideY);
                output->confidence = confidence->data();
                output->confidenceStride = static_cast<uint32_t>(strideY);
            }
            auto* report = guardedStruct<ClarivexStackReport>(reportHolder, guard);
            report->structSize = sizeof *report;
            // A failure here leaves the whole test, so the remaining cases and guard sides are not
            // run.
            ASSERT_EQ(ClarivexFuseStack(frames.data(), c.frames, c.size.width, c.size.height, options,
                                        output, report),
                      CLARIVEX_OK);
            EXPECT_EQ(report->frameCount, static_cast<uint32_t>(c.frames));

            // Registration is exercised on the quality cases only, reusing the same guarded frames
            // and output planes, so the fused image is no longer needed by this point.
            if (c.mode == CLARIVEX_MODE_QUALITY) {
                std::unique_ptr<GuardedBuffer> resultHolder;
                auto* result = guardedStruct<ClarivexFrameReport>(resultHolder, guard);
                // The output struct still points at the depth planes from the fusion call;
                // clearing both pointers leaves only Y and VU for the registered frame.
                output->depth = output->confidence = nullptr;
                // The reference comes first: frames[1], the same frame that referenceIndex chose
                // above, with frames[0] registered to it.
                EXPECT_EQ(ClarivexRegisterFrame(&frames[1], &frames[0], c.size.width, c.size.height,
                                                output, result),
                          CLARIVEX_OK);
            }
        }
    }
}

}  // namespace
}  // namespace clarivex::testing
