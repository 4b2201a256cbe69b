// Frames in and out of files: every format OpenCV's codecs handle, and raw NV21
// (.nv21 / .yuv) whose geometry comes from the command line. Every problem becomes a
// ToolError whose message names the file and what to do about it.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "metadata.h"
#include "nv21_color.h"

namespace clarivex_tool {

// Geometry of raw NV21 input files (--size, --stride). stride 0 means rows are packed.
struct RawLayout {
    int width = 0;
    int height = 0;
    int stride = 0;
    bool given() const { return width > 0; }
};

struct LoadedFrame {
    std::string path;
    int fileWidth = 0;   // as stored in the file
    int fileHeight = 0;
    Nv21Frame frame;     // even size: an odd last column or row is dropped
    PictureMetadata metadata;  // EXIF, XMP, ICC of a picture file (none for raw NV21)
};

// True for the raw NV21 extensions (.nv21, .yuv, any case).
bool isRawNv21Path(const std::string& path);

// Reads one frame, upright. Every reduction gets a note on stderr: an odd last column or
// row dropped, 16 bits per channel reduced to 8, an alpha channel dropped, the EXIF
// rotation applied. --size/--stride given for a picture file is a usage error.
LoadedFrame loadFrame(const std::string& path, const RawLayout& raw);

// Why the library would refuse to fuse frames of this size (empty when it would not):
// the message names the file and the minimum.
std::string fusableSizeProblem(const LoadedFrame& frame);
// Throws that problem for the building blocks, which do not check sizes themselves.
void requireFusableSize(const LoadedFrame& frame);
// All frames the same size as the first.
void requireSameSize(const LoadedFrame& first, const LoadedFrame& other);

// True when frames can be written under this name: raw NV21 or a format OpenCV encodes.
bool hasFrameWriter(const std::string& path);

enum class OutputKind { Frame, Picture };
// Checks before any work that the path can be written: a known format (raw NV21 only
// for frames), an existing writable folder, not a folder itself.
void checkOutputPath(const std::string& path, OutputKind kind, const std::string& option);

// How pictures are written. A photo carries the metadata of its reference frame (with
// the Software tag, even when that frame had none) in JPEG, PNG, TIFF and WebP files;
// other pictures (the depth maps) and --strip carry none.
struct WriteSettings {
    int jpegQuality = 95;
    const PictureMetadata* metadata = nullptr;  // null: no metadata
};

// Writes a frame as raw NV21 (packed rows) or through the codecs after conversion to BGR.
// Every write is atomic (see output_file.h).
void writeFrame(const std::string& path, const Nv21Frame& frame,
                const WriteSettings& settings = WriteSettings());
// Writes a BGR picture through the codecs.
void writePicture(const std::string& path, const cv::Mat& bgr,
                  const WriteSettings& settings = WriteSettings());

// The library's smallest frame: 640 on the long side, 480 on the short side.
inline constexpr int kMinLongSide = 640;
inline constexpr int kMinShortSide = 480;

// The file extension of path in lower case, with its dot ("" when there is none).
std::string lowerExtension(const std::string& path);

}  // namespace clarivex_tool
