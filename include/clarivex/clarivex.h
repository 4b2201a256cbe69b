/* libclarivex: all-in-focus fusion of an autofocus bracket of NV21 frames.
 *
 * The two framework entry points, the AfInfo record and the host log hook are
 * plain C. The building blocks (alignment, fusion of registered frames, depth
 * lookup, version) are C++ because some of them return results by reference.
 *
 * No function here throws, creates threads, reads configuration or writes files.
 * Threads: the library's own rows run on the caller's thread, or on the workers of an
 * executor the host lends it (ClarivexSetExecutor, or the stack options' executor), with
 * the same bytes. The OpenCV calls inside the library (resize outside the output stage's
 * own cases, blurs, morphology, Canny, template matching, ...) use OpenCV's own worker
 * pool as the host configured it (cv::setNumThreads; OpenCV's default is one worker per
 * core): set it to 1 for a library that stays on the host's threads.
 */
#ifndef CLARIVEX_CLARIVEX_H
#define CLARIVEX_CLARIVEX_H

#include <stddef.h>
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
 * Returns 0, or 5 when info is null (nothing stored).
 * Calls that may overlap (on different threads): this intake with a capture, and two
 * captures with each other. A capture reads the stored metadata once, at its start, so
 * an intake that overlaps it applies to the whole capture or to none of it. Install the
 * log sink and the executor before any of these calls. */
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

/* ---- Host executor ------------------------------------------------------------------
 * The library creates no threads. A host may lend it workers: `run` must call
 * job(i, jobContext) exactly once for every i in [0, count), in any order and possibly
 * concurrently, and return only when all calls have returned. Results are byte-identical
 * to a serial run whatever the executor does. */
typedef void (*ClarivexJobFn)(uint32_t index, void* jobContext);
typedef struct ClarivexExecutor {
    void (*run)(uint32_t count, ClarivexJobFn job, void* jobContext, void* executorContext);
    void* executorContext;
} ClarivexExecutor;

/* Installs the executor the framework entry point runs its rows on (copied; null removes
 * it). Not thread-safe against a running capture: install it before the first one. */
CLARIVEX_API void ClarivexSetExecutor(const ClarivexExecutor* executor);

/* ---- Stack API ----------------------------------------------------------------------
 * Fuses 2 to CLARIVEX_STACK_MAX_FRAMES NV21 frames of one scene into one NV21 frame of
 * the same size. Every argument is checked; every failure is a returned code, nothing
 * aborts or throws (OpenCV errors and allocation failures inside a call are caught and
 * returned, also those raised on OpenCV's own worker threads while a stack call runs; a
 * framework entry point's OpenCV error stays fatal even then). The API keeps no global state: concurrent calls are safe as long as they do
 * not share a workspace or output buffers, and they give the bytes of serial calls. They
 * may also overlap framework captures and intakes (exact mode takes its metadata from
 * `afInfo`, never from the intake's stored record) and ClarivexRegisterFrame calls. Jobs
 * handed to an executor never throw into it.
 *
 * Frame order. frames[] is in the caller's order (for a focus stack: by focus distance,
 * so that neighbours in the array are neighbours in focus). In quality mode any frame
 * may be the reference; long stacks are registered neighbour by neighbour towards it.
 * Exact mode maps the array onto the framework's roles: frames[0] is the first
 * (center-focus, fall-back) frame, frames[1] the second frame, the reference, and
 * frames[2] (when given) the third; referenceIndex must be 1. */
#define CLARIVEX_STACK_MAX_FRAMES 32
/* Smallest frame the stack API takes (both sides even). Exact mode applies the framework's
 * own minimum (640 x 480 or 480 x 640) on top and falls back below it. */
#define CLARIVEX_STACK_MIN_WIDTH 64
#define CLARIVEX_STACK_MIN_HEIGHT 64
/* Largest side the stack API takes. */
#define CLARIVEX_STACK_MAX_SIDE 16384

typedef enum ClarivexStackMode {
    /* The framework path, byte for byte: 2 or 3 frames, reference index 1, `afInfo` as
     * the metadata the intake would have stored. The output equals
     * TarnFusionAlgorithmEntry's for the same frames packed at stride = width. */
    CLARIVEX_MODE_EXACT = 0,
    /* The best fusion we can make: robust registration, coherent selection, multi-band
     * blending, the full reference frame. */
    CLARIVEX_MODE_QUALITY = 1
} ClarivexStackMode;

typedef enum ClarivexStackResult {
    CLARIVEX_OK = 0,                      /* see the report: fused or fell back */
    CLARIVEX_ERROR_NULL_ARGUMENT = -1,
    CLARIVEX_ERROR_FRAME_COUNT = -2,
    CLARIVEX_ERROR_REFERENCE_INDEX = -3,
    CLARIVEX_ERROR_SIZE = -4,             /* odd, too small, or too large */
    CLARIVEX_ERROR_STRIDE = -5,
    CLARIVEX_ERROR_OPTIONS = -6,          /* unknown mode, bad struct size, non-finite value */
    CLARIVEX_ERROR_OUT_OF_MEMORY = -7,
    CLARIVEX_ERROR_INTERNAL = -8          /* an OpenCV or internal error, caught */
} ClarivexStackResult;

/* One NV21 frame: `height` rows of `width` luma bytes, `height/2` rows of `width/2`
 * interleaved V,U pairs. Strides are in bytes and at least `width`. */
typedef struct ClarivexFrame {
    const uint8_t* y;
    const uint8_t* vu;
    uint32_t strideY;
    uint32_t strideVU;
} ClarivexFrame;

/* Buffers kept between calls so that a steady stream of captures allocates nothing
 * large. One workspace serves one call at a time. */
typedef struct ClarivexWorkspace ClarivexWorkspace;
CLARIVEX_API ClarivexWorkspace* ClarivexWorkspaceCreate(void);
CLARIVEX_API void ClarivexWorkspaceDestroy(ClarivexWorkspace* workspace);

/* Options. structSize lets fields be added without breaking callers: it must be at least
 * CLARIVEX_STACK_OPTIONS_MIN_SIZE (the fields up to `workspace`) and at most 4096; fields
 * beyond the ones this library knows are ignored. */
typedef struct ClarivexStackOptions {
    uint32_t structSize;          /* sizeof(ClarivexStackOptions) as the caller knows it */
    int32_t mode;                 /* ClarivexStackMode */
    uint32_t referenceIndex;      /* the frame the others are registered to */
    const AfInfo* afInfo;         /* exact mode: the metadata (null = none stored, every
                                     field 0); its focus distances must be finite */
    const ClarivexExecutor* executor;  /* null: run on the calling thread */
    ClarivexWorkspace* workspace;      /* null: allocate per call */
} ClarivexStackOptions;
#define CLARIVEX_STACK_OPTIONS_MIN_SIZE \
    ((uint32_t)(offsetof(ClarivexStackOptions, workspace) + sizeof(ClarivexWorkspace*)))

/* Where the result goes. y/vu are required (strides at least `width`); depth (one byte per
 * pixel: the index in frames[] of the frame chosen there) and confidence (0..255) are
 * optional (strides at least `width`). In quality mode they cover the whole frame; in
 * exact mode depth receives the framework's map of the output region (the report's
 * region, at most 4576 x 4576, at the top-left of `depth`), the rest of depth is left as
 * it was, and confidence is not written. No output may overlap a frame. */
typedef struct ClarivexStackOutput {
    uint8_t* y;
    uint8_t* vu;
    uint32_t strideY;
    uint32_t strideVU;
    uint8_t* depth;
    uint32_t depthStride;
    uint8_t* confidence;
    uint32_t confidenceStride;
} ClarivexStackOutput;

typedef enum ClarivexStackStatus {
    CLARIVEX_STATUS_FUSED = 0,
    CLARIVEX_STATUS_FELL_BACK = 1  /* the output is the reference frame (quality) or the
                                      framework's fall-back frame, frames[0] (exact) */
} ClarivexStackStatus;

typedef enum ClarivexFallbackReason {
    CLARIVEX_FALLBACK_NONE = 0,
    CLARIVEX_FALLBACK_NO_FRAME_REGISTERED = 1,  /* every frame beside the reference excluded */
    CLARIVEX_FALLBACK_NO_COMMON_REGION = 2,
    CLARIVEX_FALLBACK_FRAMEWORK_CHECK = 3,      /* exact mode: a check of the framework path
                                                   failed (size, or a registration that is
                                                   plainly wrong) */
    CLARIVEX_FALLBACK_FRAME_TOO_SMALL = 4,
    CLARIVEX_FALLBACK_NOT_FUSED = 5             /* quality: the fusion kept the reference */
} ClarivexFallbackReason;

typedef enum ClarivexFrameState {
    CLARIVEX_FRAME_USED = 0,
    CLARIVEX_FRAME_REFERENCE = 1,
    CLARIVEX_FRAME_NOT_SELECTED = 2,          /* exact mode: the framework's rules left it out */
    CLARIVEX_FRAME_REGISTRATION_FAILED = 3,   /* no estimate */
    CLARIVEX_FRAME_REJECTED = 4               /* the estimate failed validation */
} ClarivexFrameState;

typedef struct ClarivexFrameReport {
    double homography[9];  /* reference pixel -> this frame's pixel, row-major; for a
                              rejected frame the estimate that was rejected */
    int32_t state;         /* ClarivexFrameState */
    char reason[96];       /* why it was left out; empty when used */
} ClarivexFrameReport;

#define CLARIVEX_STACK_MAX_STAGES 16
typedef struct ClarivexStageTime {
    char name[24];
    double milliseconds;
} ClarivexStageTime;

/* The caller sets structSize to sizeof(ClarivexStackReport) (at least this version's
 * size, at most 1 MiB); the call fills the rest. */
typedef struct ClarivexStackReport {
    uint32_t structSize;
    int32_t status;        /* ClarivexStackStatus */
    int32_t fallbackReason;
    char message[128];     /* a short text: what happened, or why it fell back */
    uint32_t frameCount;
    ClarivexFrameReport frames[CLARIVEX_STACK_MAX_FRAMES];
    uint32_t regionX, regionY, regionWidth, regionHeight;  /* output region that is fused */
    uint32_t stageCount;
    ClarivexStageTime stages[CLARIVEX_STACK_MAX_STAGES];
} ClarivexStackReport;

/* Fuses frames[0..frameCount) (all width x height) into `output`. `report` may be null.
 * Returns CLARIVEX_OK (the report says fused or fell back) or a negative error code.
 * For a refused argument (codes -1 to -6) nothing at all has been written, the report
 * neither. For CLARIVEX_ERROR_OUT_OF_MEMORY and CLARIVEX_ERROR_INTERNAL the output planes
 * hold the reference frame (depth and confidence are undefined) and the report's message
 * says what failed. Nothing outside the output buffers and the report is ever written. */
CLARIVEX_API int32_t ClarivexFuseStack(const ClarivexFrame* frames, uint32_t frameCount,
                                       uint32_t width, uint32_t height,
                                       const ClarivexStackOptions* options,
                                       const ClarivexStackOutput* output,
                                       ClarivexStackReport* report);

/* Registers `frame` to `reference` (both width x height NV21 frames, sizes and strides as
 * ClarivexFuseStack takes them) the way the stack API's quality mode does: the robust fit
 * and its validation. `result` receives the homography (reference pixel -> frame pixel;
 * for a rejected frame the estimate that was rejected), the state (CLARIVEX_FRAME_USED,
 * CLARIVEX_FRAME_REJECTED or CLARIVEX_FRAME_REGISTRATION_FAILED) and the reason. When
 * `warped` is not null and the registration is accepted, the frame warped into the
 * reference geometry (bicubic; uncovered pixels repeat the frame's edge) is written to
 * warped->y and warped->vu (its depth and confidence are ignored); a rejected frame
 * writes nothing there. Returns CLARIVEX_OK or a code of ClarivexFuseStack's argument
 * checks, in which case nothing is written (after CLARIVEX_ERROR_OUT_OF_MEMORY or
 * CLARIVEX_ERROR_INTERNAL the warped planes are undefined). Safe to call concurrently. */
CLARIVEX_API int32_t ClarivexRegisterFrame(const ClarivexFrame* reference, const ClarivexFrame* frame,
                                           uint32_t width, uint32_t height,
                                           const ClarivexStackOutput* warped,
                                           ClarivexFrameReport* result);

/* A short constant text for a ClarivexStackResult. */
CLARIVEX_API const char* ClarivexResultText(int32_t result);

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
