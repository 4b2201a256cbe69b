/*
 * Turns image files into even-sized NV21 frames and writes frames and pictures back out. loadFrame
 * picks a path by file extension: raw files are copied row by row using the geometry from the
 * command line, while pictures are decoded by OpenCV, reduced to 8-bit BGR, turned upright,
 * trimmed to an even size and converted. The size checks are separate calls, because loading
 * itself accepts frames the library would refuse. On the way out, checkOutputPath tests a name
 * without writing to it, and both writers build the complete content first and hand it to
 * writeFileAtomically. Failures are thrown with a message meant for the user; reductions are only
 * noted.
 */
#include "frame_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <opencv2/imgproc.hpp>

#include "output_file.h"
#include "stream_capture.h"
#include "tool_error.h"

namespace clarivex_tool {
namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The result can be passed to stat and access as it is: "fused.png" gives ".", "/fused.png" gives
// "/" and "out/fused.png" gives "out".
std::string parentFolder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// unique_ptr skips its deleter when it holds null, so fclose is not called for a file that failed
// to open.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens an existing regular file for reading; every failure names the file and the fix.
File openForReading(const std::string& path, struct stat& info) {
    // The caller gets the filled info back and uses its st_size, so the size check needs no second
    // stat. stat follows symbolic links, so a link to a regular file is accepted.
    if (stat(path.c_str(), &info) != 0) {
        // ENOTDIR means a parent in the path is a file, which for the user is the same mistake as
        // a missing file.
        if (errno == ENOENT || errno == ENOTDIR)
            throw inputError("cannot read " + quoted(path) + ": no such file; check the path");
        throw inputError("cannot read " + quoted(path) + ": " + std::strerror(errno));
    }
    // The type is checked before fopen, because on Linux opening a folder for reading can succeed
    // and fail only at the first read, and opening a pipe can block.
    if (S_ISDIR(info.st_mode))
        throw inputError(quoted(path) + " is a folder, not a frame; give an image file");
    if (!S_ISREG(info.st_mode))
        throw inputError(quoted(path) + " is not a regular file; give an image file");
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw inputError("cannot read " + quoted(path) + ": " + std::strerror(errno) +
                         "; check the file's permissions");
    return file;
}

// Returns exactly the expected number of bytes or throws. The size came from an earlier stat, so a
// file that shrinks in between shows up here as a short read.
std::vector<uint8_t> readAll(FILE* file, const std::string& path, size_t expected) {
    std::vector<uint8_t> bytes(expected);
    size_t got = expected ? std::fread(bytes.data(), 1, expected, file) : 0;
    if (got != expected || std::ferror(file))
        throw inputError("cannot read " + quoted(path) + ": the read stopped after " +
                         std::to_string(got) + " of " + std::to_string(expected) + " bytes");
    return bytes;
}

LoadedFrame loadRawFrame(const std::string& path, const RawLayout& raw) {
    if (!raw.given())
        throw usageError(quoted(path) + " is raw NV21, which carries no size: give it with "
                         "--size WIDTHxHEIGHT (and --stride BYTES if its rows are padded)");
    // NV21 stores one V and U pair per 2x2 block of pixels, so an odd side would leave a column or
    // row without its colour sample.
    if (raw.width % 2 != 0 || raw.height % 2 != 0)
        throw usageError("--size " + sizeText(raw.width, raw.height) +
                         ": NV21 frames have an even width and height");
    struct stat info;
    File file = openForReading(path, info);
    // A stride of 0 means packed rows, so the row length falls back to the width.
    const size_t stride = static_cast<size_t>(raw.stride > 0 ? raw.stride : raw.width);
    // Both planes use the same stride, and the VU plane has half as many rows. For 640x480 with a
    // stride of 704 that is 704 * 480 + 704 * 240 = 337920 + 168960 = 506880 bytes. The cast to
    // size_t above keeps the products out of int arithmetic.
    const size_t expected = stride * raw.height + stride * (raw.height / 2);
    // The size must match exactly, since a raw file has no header and a wrong --size or --stride
    // would otherwise give a skewed picture instead of an error.
    if (static_cast<size_t>(info.st_size) != expected) {
        throw inputError(quoted(path) + " holds " + std::to_string(info.st_size) +
                         " bytes, but an NV21 frame of --size " +
                         sizeText(raw.width, raw.height) + " with rows of " +
                         std::to_string(stride) + " bytes needs " + std::to_string(expected) +
                         " (Y " + std::to_string(stride) + "x" + std::to_string(raw.height) +
                         " + VU " + std::to_string(stride) + "x" +
                         std::to_string(raw.height / 2) + "); check --size and --stride");
    }
    std::vector<uint8_t> bytes = readAll(file.get(), path, expected);
    LoadedFrame loaded;
    loaded.path = path;
    loaded.fileWidth = raw.width;
    loaded.fileHeight = raw.height;
    loaded.frame = Nv21Frame(raw.width, raw.height);
    const size_t width = static_cast<size_t>(raw.width);
    const uint8_t* vuStart = bytes.data() + stride * raw.height;
    // Copying row by row drops the padding: the source advances by stride and the destination by
    // width, so the frame in memory is packed.
    for (int r = 0; r < raw.height; ++r)
        std::memcpy(loaded.frame.y.data() + r * width, bytes.data() + r * stride, width);
    // A VU row is also width bytes long: width / 2 pairs of two bytes each.
    for (int r = 0; r < raw.height / 2; ++r)
        std::memcpy(loaded.frame.vu.data() + r * width, vuStart + r * stride, width);
    return loaded;
}

// Decoders report damage on stderr and may still hand back a picture (a truncated JPEG
// decodes with its missing part grey); that must not pass for a good frame.
bool reportsTruncation(const std::string& decoderText) {
    // Matches wording in the decoder's messages, with either case of the first letter. A decoder
    // that words the damage differently passes this test, and its message then appears only as a
    // note.
    return decoderText.find("Premature end") != std::string::npos ||
           decoderText.find("premature end") != std::string::npos ||
           decoderText.find("Truncated") != std::string::npos ||
           decoderText.find("truncated") != std::string::npos;
}

// Skips leading blanks and line breaks, so a message that begins with an empty line still yields
// text. Text made only of those characters gives "".
std::string firstLine(const std::string& text) {
    size_t start = text.find_first_not_of("\r\n ");
    if (start == std::string::npos) return "";
    size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The orientation an EXIF tag asks for, applied the way viewers apply it.
cv::Mat upright(const cv::Mat& picture, int orientation) {
    cv::Mat turned;
    // Cases 5 to 8 swap width and height through the transpose, and the flip after it sets the
    // direction. For case 6, rows [1 2] [3 4] transpose to [1 3] [2 4], and mirroring left to
    // right gives [3 1] [4 2], a clockwise quarter turn. The order matters: flipping first would
    // turn the other way.
    switch (orientation) {
        case 2: cv::flip(picture, turned, 1); break;
        case 3: cv::flip(picture, turned, -1); break;
        case 4: cv::flip(picture, turned, 0); break;
        case 5: cv::transpose(picture, turned); break;
        case 6: cv::transpose(picture, turned); cv::flip(turned, turned, 1); break;
        case 7: cv::transpose(picture, turned); cv::flip(turned, turned, -1); break;
        case 8: cv::transpose(picture, turned); cv::flip(turned, turned, 0); break;
        // Orientation 1 and unknown values return the same picture without copying its pixels.
        default: return picture;
    }
    return turned;
}

// The wording must stay in step with the cases in upright, because the note to the user describes
// the turn with this text.
const char* orientationText(int orientation) {
    switch (orientation) {
        case 2: return "mirrored";
        case 3: return "rotated 180 degrees";
        case 4: return "flipped upside down";
        case 5: return "mirrored and rotated 90 degrees";
        case 6: return "rotated 90 degrees clockwise";
        case 7: return "mirrored and rotated 90 degrees clockwise";
        case 8: return "rotated 90 degrees counter-clockwise";
        default: return "unchanged";
    }
}

// The decoded picture as 8-bit BGR, with a note for every reduction.
cv::Mat toBgr8(const cv::Mat& decoded, const std::string& path) {
    cv::Mat picture = decoded;
    // Depth is reduced before the channels are looked at, so the colour conversions below handle
    // 8-bit data only.
    if (picture.depth() != CV_8U) {
        const int depth = picture.depth();
        double scale = 1.0;
        std::string from;
        if (depth == CV_16U) {
            // Maps the full 16-bit range onto the 8-bit one: 65535 becomes 255, and 32768 becomes
            // 127.502, which rounds to 128.
            scale = 255.0 / 65535.0;
            from = "16 bits";
        } else if (depth == CV_32F || depth == CV_64F) {
            scale = 255.0;  // the codecs give floating-point pictures in 0..1
            from = "floating-point samples";
        } else {
            throw inputError(quoted(path) + " stores signed or 32-bit integer samples; save it "
                             "with 8 or 16 bits per channel");
        }
        cv::Mat reduced;
        // convertTo rounds and saturates, so a floating-point sample of 1.5 scales to 382.5 and is
        // stored as 255 instead of wrapping round.
        picture.convertTo(reduced, CV_8U, scale);
        picture = reduced;
        printNote(quoted(path) + " has " + from + " per channel: reduced to 8 bits, as the "
                  "library fuses 8-bit frames (the output is 8-bit)");
    }
    cv::Mat bgr;
    switch (picture.channels()) {
        case 1: cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR); break;
        // Two channels are taken as grey plus alpha. cvtColor has no conversion for that layout,
        // so the grey channel is pulled out first.
        case 2: {
            cv::Mat grey;
            cv::extractChannel(picture, grey, 0);
            cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
            printNote(quoted(path) + " has an alpha channel: dropped, the output is opaque");
            break;
        }
        // No conversion is needed, as OpenCV decodes colour in BGR order. The result shares its
        // pixels with the decoded picture.
        case 3: bgr = picture; break;
        case 4:
            cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
            printNote(quoted(path) + " has an alpha channel: dropped, the output is opaque");
            break;
        default:
            throw inputError(quoted(path) + " has " + std::to_string(picture.channels()) +
                             " channels; give a grey, colour or colour+alpha picture");
    }
    return bgr;
}

LoadedFrame loadCodecFrame(const std::string& path) {
    struct stat info;
    // The file is closed again at once; the call is made for its checks, which give clearer
    // messages than the empty picture imread returns for a missing or unreadable file.
    openForReading(path, info).reset();

    // Decoding from the file, not from memory: OpenCV's in-memory JPEG source pads a
    // truncated stream silently, the file source lets the decoder say so. Unchanged, so
    // that every reduction to the library's 8-bit colour is the tool's and gets a note.
    cv::Mat decoded;
    std::string decoderText;
    {
        // The capture lives only in this block, so stderr is back to normal before the notes and
        // errors below are issued.
        StreamCapture decoderOutput(STDERR_FILENO, stderr);
        try {
            decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
        } catch (const cv::Exception& e) {
            decoded.release();
            decoderText += e.what();
        }
        // The decoder's own words go before the exception text, so firstLine prefers them when
        // both exist.
        decoderText = decoderOutput.take() + decoderText;
    }
    const std::string said = firstLine(decoderText);
    // This case is told apart from a damaged file because the remedy differs: the file may be fine
    // but too large for OpenCV.
    if (decoded.empty() && said.find("CV_IO_MAX_IMAGE_PIXELS") != std::string::npos)
        throw inputError("cannot decode " + quoted(path) + ": its header claims more pixels than "
                         "OpenCV's limit of 2^30; use a smaller frame");
    if (decoded.empty()) {
        throw inputError("cannot decode " + quoted(path) + " as an image" +
                         (said.empty() ? std::string() : " (" + said + ")") +
                         "; OpenCV reads JPEG, PNG, TIFF, BMP, WebP, PNM and more: check that "
                         "the file is complete, or for raw NV21 name it .nv21 or .yuv and give "
                         "--size WIDTHxHEIGHT");
    }
    // Searches the whole text, not only its first line, since the truncation message may follow
    // another warning. It comes after the empty check, so it concerns pictures that did decode.
    if (reportsTruncation(decoderText))
        throw inputError(quoted(path) + " is truncated or damaged (the decoder says: " + said +
                         "); use a complete copy of the file");
    if (!said.empty()) printNote("decoding " + quoted(path) + ": " + said);

    LoadedFrame loaded;
    loaded.path = path;
    loaded.metadata = PictureMetadata::read(path);
    cv::Mat bgr = toBgr8(decoded, path);
    // IMREAD_UNCHANGED makes imread ignore the EXIF orientation, so the turn here is the only one.
    // With a flag that applies it, the picture would be turned twice.
    const int orientation = loaded.metadata.orientation();
    if (orientation != 1) {
        bgr = upright(bgr, orientation);
        printNote(quoted(path) + ": its EXIF orientation (" + orientationText(orientation) +
                  ") is applied; the output is stored upright");
    }
    // Taken after the turn, so for orientations 5 to 8 these are the upright sizes, with the sides
    // swapped against the stored ones.
    loaded.fileWidth = bgr.cols;
    loaded.fileHeight = bgr.rows;
    // Clearing the lowest bit rounds down to an even number: 4033 becomes 4032, and 1 becomes 0,
    // which the next check rejects.
    const int width = bgr.cols & ~1;
    const int height = bgr.rows & ~1;
    if (width == 0 || height == 0)
        throw inputError(quoted(path) + " is " + sizeText(bgr.cols, bgr.rows) +
                         ": too small to be a frame");
    if (width != bgr.cols || height != bgr.rows) {
        std::string dropped = width != bgr.cols && height != bgr.rows ? "last column and last row"
                              : width != bgr.cols                     ? "last column"
                                                                      : "last row";
        printNote(quoted(path) + " is " + sizeText(bgr.cols, bgr.rows) +
                  ": NV21 needs an even width and height, so its " + dropped +
                  (dropped.find(" and ") != std::string::npos ? " are" : " is") + " dropped (" +
                  sizeText(width, height) + ")");
    }
    // The rectangle is a view of the top left part, so trimming copies nothing before the
    // conversion.
    loaded.frame = bgrToNv21(bgr(cv::Rect(0, 0, width, height)));
    return loaded;
}

}  // namespace

// A dot counts only after the last slash, so "set.1/frame" has no extension, while "set.1/A.JPG"
// gives ".jpg". The cast to unsigned char is needed because tolower is undefined for negative
// values, which non-ASCII bytes can be.
std::string lowerExtension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

bool isRawNv21Path(const std::string& path) {
    std::string extension = lowerExtension(path);
    return extension == ".nv21" || extension == ".yuv";
}

LoadedFrame loadFrame(const std::string& path, const RawLayout& raw) {
    // The path is recorded before anything can throw, so a file that then fails to load is
    // remembered too.
    rememberInput(path);
    if (isRawNv21Path(path)) return loadRawFrame(path, raw);
    if (raw.given())
        throw usageError("--size and --stride describe raw NV21 frames (.nv21, .yuv), but " +
                         quoted(path) + " is a picture that carries its own size; remove them");
    return loadCodecFrame(path);
}

// Checks the trimmed frame but reports the file's size, adding the trimmed size when they differ.
// Comparing the longer and the shorter side accepts both orientations: 480x640 passes like
// 640x480, whereas a 700x479 file is trimmed to 700x478 and fails.
std::string fusableSizeProblem(const LoadedFrame& loaded) {
    const int width = loaded.frame.width;
    const int height = loaded.frame.height;
    if (std::max(width, height) >= kMinLongSide && std::min(width, height) >= kMinShortSide)
        return "";
    std::string size = sizeText(loaded.fileWidth, loaded.fileHeight);
    if (width != loaded.fileWidth || height != loaded.fileHeight)
        size += " (" + sizeText(width, height) + " after dropping the odd column or row)";
    return quoted(loaded.path) + " is " + size + ", smaller than the library's minimum frame of " +
           sizeText(kMinLongSide, kMinShortSide) + " (or " + sizeText(kMinShortSide, kMinLongSide) +
           " upright)";
}

void requireFusableSize(const LoadedFrame& loaded) {
    std::string problem = fusableSizeProblem(loaded);
    if (!problem.empty()) throw inputError(problem + "; use larger frames");
}

void requireSameSize(const LoadedFrame& first, const LoadedFrame& other) {
    // Compares the trimmed sizes, so a file 4033 pixels wide matches one of 4032. The message
    // quotes the file sizes, which the user can look up.
    if (first.frame.width == other.frame.width && first.frame.height == other.frame.height) return;
    throw inputError("frames differ in size: " + quoted(first.path) + " is " +
                     sizeText(first.fileWidth, first.fileHeight) + " but " + quoted(other.path) +
                     " is " + sizeText(other.fileWidth, other.fileHeight) +
                     "; every frame of a bracket must have the same size (crop or scale them "
                     "to match)");
}

// Decides by name alone and does not touch the disk. An exception from OpenCV counts as having no
// writer, so callers get a plain yes or no.
bool hasFrameWriter(const std::string& path) {
    if (isRawNv21Path(path)) return true;
    // Writers OpenCV has that take no 8-bit colour picture: grey-only or floating point.
    const std::string extension = lowerExtension(path);
    for (const char* unfit : {".pgm", ".pbm", ".exr"})
        if (extension == unfit) return false;
    try {
        return cv::haveImageWriter(path);
    } catch (const cv::Exception&) {
        return false;
    }
}

void checkOutputPath(const std::string& path, OutputKind kind, const std::string& option) {
    if (path.empty()) throw usageError(option + " needs a file name");
    struct stat folderInfo;
    // A trailing slash marks a folder even when nothing of that name exists yet, so it is tested
    // apart from stat. Reading path.back() relies on the empty check above.
    if (path.back() == '/' || (stat(path.c_str(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode)))
        throw inputError("cannot write " + quoted(path) + ": it is a folder; " + option +
                         " names a file, for example " + quoted((path.back() == '/' ? path : path + "/") +
                                                                "fused.png") +
                         (option == "-o" ? " (for a folder of brackets use --batch)" : ""));
    if (isRawNv21Path(path)) {
        if (kind == OutputKind::Picture)
            throw inputError("cannot write " + quoted(path) + ": the " + option +
                             " picture is in colour, not raw NV21; give it a picture format "
                             "such as .png");
    } else {
        if (!hasFrameWriter(path)) {
            std::string extension = lowerExtension(path);
            throw inputError("cannot write " + quoted(path) + ": " +
                             (extension.empty() ? std::string("it has no file extension")
                                                : "OpenCV has no colour writer for '" +
                                                      extension + "'") +
                             "; end the name in .png, .jpg, .tif, .bmp or .webp" +
                             (kind == OutputKind::Frame ? ", or .nv21/.yuv for raw NV21" : ""));
        }
    }
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            throw inputError("cannot write " + quoted(path) +
                             ": it is a folder; give a file name inside it");
        // A read-only file is refused here, because replacing it through a new file would depend
        // on the folder's permissions and not on its own.
        if (access(path.c_str(), W_OK) != 0)
            throw inputError("cannot write " + quoted(path) + ": " + std::strerror(errno) +
                             "; check its permissions or choose another name");
        // Replaced through a new file beside it: the folder must take one too.
    }
    const std::string folder = parentFolder(path);
    if (stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT)
            throw inputError("cannot write " + quoted(path) + ": the folder " + quoted(folder) +
                             " does not exist; create it first (mkdir -p " + folder + ")");
        throw inputError("cannot write " + quoted(path) + ": " + quoted(folder) + ": " +
                         std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode))
        throw inputError("cannot write " + quoted(path) + ": " + quoted(folder) +
                         " is not a folder");
    // Creating an entry in a folder takes both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw inputError("cannot write " + quoted(path) + ": the folder " + quoted(folder) +
                         " is not writable (" + std::strerror(errno) + ")");
}

void writeFrame(const std::string& path, const Nv21Frame& frame, const WriteSettings& settings) {
    if (!isRawNv21Path(path)) {
        writePicture(path, nv21ToBgr(frame), settings);
        return;
    }
    // The two planes are written one after the other, Y and then VU, without padding. This is the
    // layout loadRawFrame reads back when no stride is given.
    writeFileAtomically(path, {{frame.y.data(), frame.y.size()}, {frame.vu.data(), frame.vu.size()}});
}

void writePicture(const std::string& path, const cv::Mat& bgr, const WriteSettings& settings) {
    const std::string extension = lowerExtension(path);
    std::vector<int> parameters;
    // Other formats get an empty list, which leaves the encoder at its defaults.
    if (extension == ".jpg" || extension == ".jpeg")
        parameters = {cv::IMWRITE_JPEG_QUALITY, settings.jpegQuality};
    // Encoded in memory, so that the encoder's verdict and every byte are checked before
    // anything reaches the disk.
    std::vector<uint8_t> encoded;
    bool ok = false;
    std::string reason;
    try {
        ok = cv::imencode(extension, bgr, encoded, parameters) && !encoded.empty();
    } catch (const cv::Exception& e) {
        reason = firstLine(e.what());
    }
    // Covers three outcomes: an exception, a false return and an empty buffer. Only the exception
    // supplies a reason.
    if (!ok)
        throw inputError("could not write " + quoted(path) +
                         (reason.empty() ? std::string(": the encoder failed") : ": " + reason) +
                         "; nothing was written");
    if (settings.metadata && formatCarriesMetadata(path)) {
        std::string problem;
        std::vector<uint8_t> withMetadata =
            embedMetadata(encoded, path, *settings.metadata, bgr.cols, bgr.rows, problem);
        if (!problem.empty())
            printNote("the metadata could not be copied into " + quoted(path) + " (" + problem +
                      "); it is written without");
        // The swap happens with or without a problem, so what embedMetadata returns is what gets
        // written in both cases. A metadata problem costs a note, not the picture.
        encoded.swap(withMetadata);
    }
    writeFileAtomically(path, {{encoded.data(), encoded.size()}});
}

}  // namespace clarivex_tool
