/* libclarivex: all-in-focus fusion of an autofocus bracket of NV21 frames.
 *
 * The two framework entry points, the AfInfo record and the host log hook are
 * plain C. The building blocks (alignment, fusion of registered frames, depth
 * lookup, version) are C++ because some of them return results by reference.
 *
 * No function here throws, creates threads, reads configuration or writes files.
 */
#ifndef CLARIVEX_CLARIVEX_H
#define CLARIVEX_CLARIVEX_H

#include <stdint.h>

#if defined(_WIN32)
#define CLARIVEX_API
#else
#define CLARIVEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Autofocus and face metadata of the coming bracket. The layout is shared with
 * the camera framework: little-endian, 4-byte fields, 76 bytes. */
typedef struct AfInfo {
    int32_t isAFMFDOFMode;        /* 1 enables the purple-shading and dual-face types */
    uint8_t reserved[4];
    float centerFocusDistance;
    float cornerFocusDistance1;
    float cornerFocusDistance2;
    int32_t triggeredSceneType;   /* 0: purple shading, 6: dual face (with mode 1) */
    uint32_t maxRegionWidth;
    uint32_t maxRegionHeight;
    int32_t x0, y0, w0, h0;       /* foreground face rectangle */
    int32_t x1, y1, w1, h1;       /* background face rectangle */
    uint32_t faceFocusLensPos[3]; /* lens positions: foreground face, background face, third */
} AfInfo;

/* Stores the metadata for the next TarnFusionAlgorithmEntry call.
 * Returns 0, or 5 when info is null (nothing stored). */
CLARIVEX_API int32_t TarnFusionAlgorithmDUALFACEEntry(const AfInfo* info);

/* Fuses one bracket of two or three NV21 frames into outputY/outputVU (or copies the
 * first frame there when the run cannot proceed). Every plane has `stride` bytes per
 * row; Y planes have imgHeight rows, VU planes imgHeight/2. thirdY may be null.
 * Always returns 0; the log tells whether the output is fused. */
CLARIVEX_API int32_t TarnFusionAlgorithmEntry(const uint8_t* firstY, const uint8_t* firstVU,
                                              const uint8_t* thirdY, const uint8_t* thirdUV,
                                              const uint8_t* secondY, const uint8_t* secondVU,
                                              uint8_t* outputY, uint8_t* outputVU,
                                              uint32_t imgWidth, uint32_t imgHeight,
                                              uint32_t stride);

/* Android log priorities, used by the host log hook. */
enum ClarivexLogPriority {
    CLARIVEX_LOG_VERBOSE = 2,
    CLARIVEX_LOG_DEBUG = 3,
    CLARIVEX_LOG_INFO = 4,
    CLARIVEX_LOG_WARN = 5,
    CLARIVEX_LOG_ERROR = 6,
    CLARIVEX_LOG_FATAL = 7
};

/* Receives one formatted log line (text as the library wrote it, usually ending in '\n'). */
typedef void (*ClarivexLogSink)(int priority, const char* tag, const char* text, void* userData);

/* Host builds only (on Android the library logs to the platform log): replaces the
 * sink that log lines go to. A null sink restores the default, which writes lines
 * like "D/AF_bracketing_fusion: text" to stderr. Not thread-safe against logging. */
CLARIVEX_API void ClarivexSetLogSink(ClarivexLogSink sink, void* userData);

#ifdef __cplusplus
} /* extern "C" */

/* Building blocks (C++ linkage). */

/* The library's version string, "mainline"; the same pointer on every call. */
CLARIVEX_API const char* GetVersionString();

/* Registers one NV21 frame (srcY, srcVU) to the reference luma refY and writes the
 * warped frame to outY/outVU and the homography used to outH (9 doubles, row-major,
 * reference coordinates to frame coordinates). refVU, refStrideVU and srcStrideVU are
 * not read; srcStrideY is the stride of both source planes. flag 1 estimates on
 * binarised luma. Always returns 1; a failed estimate gives the identity.
 * The warp resamples the pixels before a row's first 4-byte-aligned output address with an
 * exact division and the rest with a refined reciprocal, so output rows that start at
 * differently aligned addresses can differ by 1 in a few pixels of perspective warps. */
CLARIVEX_API int AlignImageNV21(const uint8_t* refY, const uint8_t* refVU, uint32_t refStrideY,
                                uint32_t refStrideVU, const uint8_t* srcY, const uint8_t* srcVU,
                                uint32_t srcStrideY, uint32_t srcStrideVU, uint32_t width,
                                uint32_t height, const double* inH, uint8_t* outY, uint8_t* outVU,
                                uint32_t outStrideY, uint32_t outStrideVU, double* outH,
                                int32_t flag);

/* Fuses frames already registered to frame 0: computes the common crop, writes the
 * focus-index map into depthMap and, when allFocusY/allFocusVU are given, the fused crop
 * at its position in them. The caller must meet the preconditions the entry point
 * checks (sizes, strides, non-null planes and homographies). Returns 1. */
CLARIVEX_API int RunClarivex(const uint8_t* const* yPlanes, const uint8_t* const* vuPlanes,
                             uint32_t numImages, uint32_t strideY, uint32_t strideVU,
                             uint32_t width, uint32_t height, const double* const* homographies,
                             uint8_t* depthMap, uint32_t depthMapStride, uint32_t& cropRoiX,
                             uint32_t& cropRoiY, uint32_t& cropRoiWidth, uint32_t& cropRoiHeight,
                             uint32_t& depthMapWidth, uint32_t& depthMapHeight,
                             uint8_t* allFocusY, uint8_t* allFocusVU, uint32_t allFocusStrideY,
                             uint32_t allFocusStrideVU, bool skipRoi, int32_t flag_AFBTYPE,
                             int32_t x0, int32_t y0, int32_t w0, int32_t h0, int32_t x1,
                             int32_t y1, int32_t w1, int32_t h1, int32_t af_lens_p0,
                             int32_t af_lens_p1);

/* The depth-map buffer the caller must allocate for RunClarivex: 4576 x 4576 bytes. */
CLARIVEX_API void getDepthMapBufferSize(uint32_t& width, uint32_t& height);

/* The most frequent depth value (frame index) in a window around (x, y), a point given
 * in a frameWidth x frameHeight coordinate frame. depthStride 0 means depthWidth. */
CLARIVEX_API uint32_t GetDepthAtCoord(const uint8_t* depthMap, uint32_t depthWidth,
                                      uint32_t depthStride, uint32_t depthHeight,
                                      uint32_t frameWidth, uint32_t frameHeight, uint32_t x,
                                      uint32_t y, uint32_t windowWidth, uint32_t windowHeight);

#endif /* __cplusplus */

#endif /* CLARIVEX_CLARIVEX_H */
