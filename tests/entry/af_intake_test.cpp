/*
 * Checks what TarnFusionAlgorithmDUALFACEEntry keeps and what it logs from an AfInfo record. Kept
 * values are read back with snapshotStoredAfInfo, log lines with a LogCapture. The stored values
 * outlive a call, so the tests about unchanged state first store a known record, take a snapshot,
 * make the call in question and compare a second snapshot with the first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clarivex/clarivex.h"
#include "entry/af_intake.h"
#include "support/log_capture.h"

namespace clarivex {
namespace {

using testing::LogCapture;

// Builds the record from raw little-endian bytes at the framework's offsets, so a wrong
// field offset in AfInfo shows up as a wrong stored value.
AfInfo recordFromOffsets(const std::vector<std::pair<size_t, uint32_t>>& words) {
    // Zeroed, so an offset missing from words reads as 0 in the record.
    unsigned char raw[76] = {};
    for (const auto& [offset, value] : words) std::memcpy(raw + offset, &value, 4);
    AfInfo info;
    static_assert(sizeof info == sizeof raw, "AfInfo is 76 bytes");
    std::memcpy(&info, raw, sizeof raw);
    return info;
}

// Copies the bit pattern instead of converting the number: 1.5f gives 0x3fc00000, not 1.
uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// The nineteen words fill all 76 bytes and all differ, so two swapped or shifted fields cannot
// pass for each other.
AfInfo sampleRecord() {
    return recordFromOffsets({{0, 1},   {4, 0xdeadbeef}, {8, floatBits(1.5f)}, {12, floatBits(2.25f)},
                              {16, floatBits(-3.0f)}, {20, 6}, {24, 4000}, {28, 3000},
                              {32, 10}, {36, 11}, {40, 12}, {44, 13}, {48, 20}, {52, 21},
                              {56, 22}, {60, 23}, {64, 240}, {68, 265}, {72, 290}});
}

TEST(AfIntake, StoresThirteenFieldsFromTheirOffsets) {
    LogCapture capture;
    const AfInfo info = sampleRecord();
    ASSERT_EQ(TarnFusionAlgorithmDUALFACEEntry(&info), 0);
    const StoredAfInfo s = snapshotStoredAfInfo();
    EXPECT_EQ(s.isAFMFDOFMode, 1);
    EXPECT_EQ(s.triggeredSceneType, 6);
    // Each rectangle is listed as x, y, w, h: the first comes from offsets 32 to 44, the second
    // from 48 to 60.
    EXPECT_EQ((std::vector<int32_t>{s.x0, s.y0, s.w0, s.h0, s.x1, s.y1, s.w1, s.h1}),
              (std::vector<int32_t>{10, 11, 12, 13, 20, 21, 22, 23}));
    EXPECT_EQ(s.faceFocusLensPos[0], 240u);
    EXPECT_EQ(s.faceFocusLensPos[1], 265u);
    EXPECT_EQ(s.faceFocusLensPos[2], 290u);  // stored although never logged
}

TEST(AfIntake, LogsSuccessLinesThenTheRecordInOrder) {
    LogCapture capture;
    const AfInfo info = sampleRecord();
    TarnFusionAlgorithmDUALFACEEntry(&info);
    const std::vector<std::string> expected = {
        "TarnFusionAlgorithmDUALFACEEntry Success\n",
        "Dual Face Entry Success\n",
        "isThreeFrameModeLIB 1\n",
        "triggeredSceneTypeLIB 6\n",
        "centerFocusDistanceLIB 1.500000\n",
        "cornerFocusDistance1LIB 2.250000\n",
        "cornerFocusDistance2LIB -3.000000\n",
        "maxRegionWidthLIB 4000\n",
        "maxRegionHeightLIB 3000\n",
        "faceFocusLensPosLIB[0] 240\n",
        "faceFocusLensPosLIB[1] 265\n",
    };
    // Comparing the whole list fails on an extra, missing or reordered line, not just on wrong
    // text.
    EXPECT_EQ(capture.texts(), expected);
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.priority, 3);
        EXPECT_EQ(line.tag, "AF_bracketing_fusion");
    }
}

TEST(AfIntake, NullRecordReturnsFiveAndKeepsStoredValues) {
    const AfInfo info = sampleRecord();
    ASSERT_EQ(TarnFusionAlgorithmDUALFACEEntry(&info), 0);
    const StoredAfInfo before = snapshotStoredAfInfo();
    // Created after the first call, so the lines of the valid record stay out of the expected
    // list. The two success lines still come before the error for a null record.
    LogCapture capture;
    EXPECT_EQ(TarnFusionAlgorithmDUALFACEEntry(nullptr), 5);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"TarnFusionAlgorithmDUALFACEEntry Success\n",
                                                         "Dual Face Entry Success\n",
                                                         "ERROR: Passed AF info is NULL\n"}));
    const StoredAfInfo after = snapshotStoredAfInfo();
    // Comparing bytes covers the whole stored struct without naming its fields.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST(AfIntake, LoggedOnlyFieldsChangeTheLogAndNothingElse) {
    AfInfo info = sampleRecord();
    TarnFusionAlgorithmDUALFACEEntry(&info);
    const StoredAfInfo before = snapshotStoredAfInfo();
    info.centerFocusDistance = 9.0f;
    info.cornerFocusDistance1 = 8.0f;
    info.cornerFocusDistance2 = 7.0f;
    info.maxRegionWidth = 1;
    info.maxRegionHeight = 2;
    // Overwrites the bytes taken from the sample, so a stored copy of them would make the
    // snapshots differ.
    std::memset(info.reserved, 0x5a, sizeof info.reserved);
    LogCapture capture;
    TarnFusionAlgorithmDUALFACEEntry(&info);
    const StoredAfInfo after = snapshotStoredAfInfo();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // The new values in the log show that the second call did read the changed record; without
    // this, equal snapshots would prove little.
    EXPECT_TRUE(capture.contains("centerFocusDistanceLIB 9.000000\n"));
    EXPECT_TRUE(capture.contains("maxRegionHeightLIB 2\n"));
}

}  // namespace
}  // namespace clarivex
