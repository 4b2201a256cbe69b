// The photo's metadata goes from the reference frame to the output, and every reduction
// the tool makes to a frame (rotation, bit depth, alpha) is said.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/synthetic_bracket.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A small, well-formed ICC header (sRGB-like display profile with no tags): what a
// camera embeds, byte for byte recognisable.
std::vector<uint8_t> iccProfile() {
    // The 132 bytes are the 128-byte ICC header and a four-byte tag count, which stays zero.
    std::vector<uint8_t> icc(132, 0);
    // ICC numbers are big-endian, so a size below 256 fits in the last of the four size bytes and
    // the three before it stay zero.
    icc[3] = 132;                                                 // size
    std::copy_n("mntrRGB XYZ ", 12, icc.begin() + 12);            // class, space, PCS
    std::copy_n("acsp", 4, icc.begin() + 36);                     // signature
    icc[8] = 2;                                                   // version 2
    for (int i = 100; i < 128; ++i) icc[i] = static_cast<uint8_t>(i);  // recognisable filler
    return icc;
}

// What differs between the tagged frames. Orientation 1 means stored upright, so a brace list with
// only a model, such as {"first frame camera"}, describes an unturned frame.
struct CameraTags {
    std::string model;
    int orientation = 1;
};

// Replaces the Exif, XMP and ICC data of a picture that already exists. The ASSERT needs a void
// function and leaves only this helper, so a calling test runs on after a failure here.
void tagAsCamera(const std::string& path, const CameraTags& tags) {
    auto image = Exiv2::ImageFactory::open(path);
    ASSERT_TRUE(image.get());
    image->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Clarivex Test Optics";
    exif["Exif.Image.Model"] = tags.model;
    // The output must carry the tool's own Software text, so a value copied unchanged from the
    // frame shows up as a failure.
    exif["Exif.Image.Software"] = "camera firmware 1.0";
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(tags.orientation);
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:01 10:20:30";
    // Both dimensions are wrong for the 640x480 frames on purpose of the check: an output that
    // says 640 and 480 cannot have copied them.
    exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(9999);
    exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(7777);
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // The first assignment gives the tag its unsigned rational type. The text is then parsed into
    // three values: 47 degrees, 22 minutes and 3030/100 = 30.3 seconds.
    exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
    exif["Exif.GPSInfo.GPSLatitude"].setValue("47/1 22/1 3030/100");
    Exiv2::XmpData xmp;
    // The title is a language alternative in XMP, and the lang prefix names the entry that the
    // rest of the text belongs to.
    xmp["Xmp.dc.title"] = "lang=\"x-default\" " + tags.model;
    image->setExifData(exif);
    image->setXmpData(xmp);
    // DataBuf copies the bytes, and the temporary vector lives until the end of this statement.
    // The 132 must stay equal to the length that iccProfile() returns.
    Exiv2::DataBuf icc(iccProfile().data(), 132);
    image->setIccProfile(icc, false);
    // The setters above change only the image object in memory; this call puts the metadata into
    // the file.
    image->writeMetadata();
}

// Holds copies of the metadata, so the tests can query it after the Exiv2 image that it was read
// from is gone.
struct Found {
    bool readable = false;
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    std::vector<uint8_t> icc;

    // An absent tag gives an empty string instead of an exception, so a comparison with the
    // expected text fails with a readable message.
    std::string exifText(const char* key) const {
        auto it = exif.findKey(Exiv2::ExifKey(key));
        return it == exif.end() ? std::string() : it->toString();
    }
    std::string xmpText(const char* key) const {
        auto it = xmp.findKey(Exiv2::XmpKey(key));
        return it == xmp.end() ? std::string() : it->toString();
    }
};

// Reads back what a file carries. An Exiv2 exception becomes a test failure and whatever was read
// so far is returned, so an unreadable file cannot pass for one whose metadata was stripped.
Found metadataOf(const std::string& path) {
    Found found;
    try {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        found.readable = true;
        found.exif = image->exifData();
        found.xmp = image->xmpData();
        // A file without a profile leaves icc empty, which is what the strip test looks for.
        if (image->iccProfileDefined())
            found.icc.assign(image->iccProfile()->pData_,
                             image->iccProfile()->pData_ + image->iccProfile()->size_);
    } catch (const std::exception& e) {
        ADD_FAILURE() << path << ": " << e.what();
    }
    return found;
}

// Writes two tagged frames with the reference at index 1. Only the model differs between their
// tags, so the model found in an output tells which frame its metadata came from.
std::vector<std::string> cameraBracket(const ScratchFolder& scratch, const std::string& format) {
    BracketOptions options;
    options.reference = 1;
    SyntheticBracket bracket = makeBracket(options);
    std::vector<std::string> paths;
    const char* models[] = {"first frame camera", "reference camera"};
    for (int i = 0; i < 2; ++i) {
        paths.push_back(scratch.file("frame" + std::to_string(i) + format));
        // The picture has to be written before it is tagged, because writing it again replaces the
        // file together with its metadata.
        writePicture(paths.back(), bracket.bgr[i]);
        tagAsCamera(paths.back(), {models[i]});
    }
    return paths;
}

TEST(ToolMetadata, TheReferenceFramesExifXmpAndIccReachEveryPhotoFormat) {
    ScratchFolder scratch;
    const auto frames = cameraBracket(scratch, ".jpg");
    // One pair of JPEG frames is fused once for each output format, so the metadata also has to
    // cross from one container to another.
    for (const char* format : {".jpg", ".png", ".tif", ".webp"}) {
        SCOPED_TRACE(format);
        const std::string out = scratch.file(std::string("fused") + format);
        ToolResult result = runTool({"fuse", "--exact", frames[0], frames[1], "-o", out});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        Found found = metadataOf(out);
        EXPECT_EQ(found.exifText("Exif.Image.Model"), "reference camera");
        EXPECT_EQ(found.exifText("Exif.Image.Make"), "Clarivex Test Optics");
        EXPECT_EQ(found.exifText("Exif.Photo.DateTimeOriginal"), "2024:05:01 10:20:30");
        EXPECT_EQ(found.exifText("Exif.GPSInfo.GPSLatitude"), "47/1 22/1 3030/100");
        EXPECT_EQ(found.exifText("Exif.Image.Orientation"), "1");
        EXPECT_EQ(found.exifText("Exif.Photo.PixelXDimension"), "640");
        EXPECT_EQ(found.exifText("Exif.Photo.PixelYDimension"), "480");
        // rfind with position 0 can match only at the start, which makes this a prefix test and
        // leaves the version after it free.
        EXPECT_EQ(found.exifText("Exif.Image.Software").rfind("clarivex (libclarivex ", 0), 0u)
            << found.exifText("Exif.Image.Software");
        EXPECT_TRUE(contains(found.xmpText("Xmp.dc.title"), "reference camera"))
            << found.xmpText("Xmp.dc.title");
        EXPECT_EQ(found.icc, iccProfile());
        // The pixels are still the picture.
        EXPECT_EQ(readPicture(out).size(), cv::Size(640, 480));
    }
}

// The two modes fall back to different frames: --exact outputs the first frame, the quality mode
// the reference. The metadata has to follow that choice.
TEST(ToolMetadata, AFallBackCarriesTheMetadataOfTheFrameItOutputs) {
    ScratchFolder scratch;
    const auto frames = cameraBracket(scratch, ".png");
    // Frame 0 now shows a scene that cannot be matched to the reference. Overwriting the file also
    // lost its tags, so they are written again below.
    writePicture(frames[0], makeTexturedScene({640, 480}, 997));  // another scene
    tagAsCamera(frames[0], {"first frame camera"});
    struct Case {
        std::vector<std::string> mode;
        std::string model;  // of the frame output unchanged
    };
    const Case cases[] = {{{"--exact"}, "first frame camera"}, {{}, "reference camera"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        std::vector<std::string> args = {"fuse", frames[0], frames[1], "-o", scratch.file("out.jpg")};
        // The mode goes right after the subcommand, giving fuse --exact frame0 frame1 and so on.
        // An empty mode inserts nothing and leaves the default.
        args.insert(args.begin() + 1, c.mode.begin(), c.mode.end());
        ToolResult result = runTool(args);
        // Status 3 stands for a fall-back, in which an output file is still written and can be
        // examined.
        ASSERT_EQ(result.status, 3) << result.err;
        EXPECT_EQ(metadataOf(scratch.file("out.jpg")).exifText("Exif.Image.Model"), c.model);
    }
}

// Both runs fuse the same frames, so the outputs differ only through --strip and the JPEG quality.
// The kept file shows that there was metadata to strip.
TEST(ToolMetadata, StripWritesNoneAndJpegQualityIsTheUsers) {
    ScratchFolder scratch;
    const auto frames = cameraBracket(scratch, ".png");
    ASSERT_EQ(runTool({"fuse", "--exact", frames[0], frames[1], "-o", scratch.file("kept.jpg")}).status, 0);
    ToolResult stripped = runTool({"fuse", "--exact", frames[0], frames[1], "--strip", "--jpeg-quality",
                                   "60", "-o", scratch.file("stripped.jpg")});
    ASSERT_EQ(stripped.status, 0) << stripped.err;
    Found kept = metadataOf(scratch.file("kept.jpg"));
    Found none = metadataOf(scratch.file("stripped.jpg"));
    EXPECT_EQ(kept.exifText("Exif.Image.Model"), "reference camera");  // from a PNG frame
    EXPECT_TRUE(none.exif.empty());
    EXPECT_TRUE(none.xmp.empty());
    EXPECT_TRUE(none.icc.empty());
    // Quality 60 gives a far smaller file than the default 95.
    EXPECT_LT(readBytes(scratch.file("stripped.jpg")).size() * 2,
              readBytes(scratch.file("kept.jpg")).size());
}

TEST(ToolMetadata, AFrameStoredTurnedIsReadUprightWithANote) {
    ScratchFolder scratch;
    const cv::Mat upright = makeTexturedScene({640, 480}, 8);
    cv::Mat stored;
    // The 640x480 scene becomes a 480x640 file, so the size of the converted picture already shows
    // whether the orientation was applied.
    cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE);  // orientation 6 turns it back
    writePicture(scratch.file("upright.png"), upright);
    writePicture(scratch.file("turned.png"), stored);
    tagAsCamera(scratch.file("turned.png"), {"turned", 6});

    // The upright scene goes through convert as well, so both pictures compared below have had the
    // same processing apart from the turn.
    ToolResult plain = runTool({"convert", scratch.file("upright.png"), "-o", scratch.file("a.png")});
    ToolResult turned = runTool({"convert", scratch.file("turned.png"), "-o", scratch.file("b.png")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(turned.status, 0) << turned.err;
    EXPECT_TRUE(contains(turned.err, "'" + scratch.file("turned.png") +
                                         "': its EXIF orientation (rotated 90 degrees clockwise) "
                                         "is applied; the output is stored upright"))
        << turned.err;
    const cv::Mat a = readPicture(scratch.file("a.png")), b = readPicture(scratch.file("b.png"));
    ASSERT_EQ(b.size(), cv::Size(640, 480));
    // NORM_INF is the largest difference in any channel of any pixel, so zero means that the
    // pictures are identical.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    Found found = metadataOf(scratch.file("b.png"));
    // The pixels are already turned. If the tag still said 6, a viewer would turn the picture a
    // second time.
    EXPECT_EQ(found.exifText("Exif.Image.Orientation"), "1");
    EXPECT_EQ(found.exifText("Exif.Image.Model"), "turned");
}

TEST(ToolMetadata, EveryReductionOfAFrameGetsANote) {
    ScratchFolder scratch;
    const cv::Mat scene = makeTexturedScene({640, 480}, 9);
    writePicture(scratch.file("eight.png"), scene);
    cv::Mat sixteen;
    // For example, 200 becomes 51400, which is 0xC8C8: both dividing by 257 and keeping the high
    // byte give 200 again. The top value 255 becomes 65535.
    scene.convertTo(sixteen, CV_16U, 257.0);  // exactly v * 257: reduces back to v
    ASSERT_TRUE(cv::imwrite(scratch.file("sixteen.png"), sixteen));
    cv::Mat alpha;
    // The conversion fills the new channel with 255, fully opaque, so dropping it leaves the
    // colours as they were.
    cv::cvtColor(scene, alpha, cv::COLOR_BGR2BGRA);
    ASSERT_TRUE(cv::imwrite(scratch.file("alpha.png"), alpha));
    cv::Mat grey;
    cv::cvtColor(scene, grey, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(cv::imwrite(scratch.file("grey.png"), grey));

    struct Case {
        const char* input;
        std::string note;  // empty: no note
        bool samePixels;   // as eight.png converted
    };
    // The grey picture has lost its colour and cannot equal the converted colour scene, so only
    // its silence is checked.
    const Case cases[] = {
        {"sixteen.png", "has 16 bits per channel: reduced to 8 bits", true},
        {"alpha.png", "has an alpha channel: dropped, the output is opaque", true},
        {"grey.png", "", false},
    };
    // The plain 8-bit frame is converted first, to compare output with output rather than with the
    // scene in memory.
    ASSERT_EQ(runTool({"convert", scratch.file("eight.png"), "-o", scratch.file("eight-out.png")}).status, 0);
    const cv::Mat expected = readPicture(scratch.file("eight-out.png"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string out = scratch.file(std::string("out-") + c.input);
        ToolResult result = runTool({"convert", scratch.file(c.input), "-o", out});
        ASSERT_EQ(result.status, 0) << result.err;
        if (c.note.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_TRUE(contains(result.err, "'" + scratch.file(c.input) + "' " + c.note)) << result.err;
        }
        if (c.samePixels) {
            EXPECT_EQ(cv::norm(readPicture(out), expected, cv::NORM_INF), 0.0);
        }
    }
}

}  // namespace
}  // namespace clarivex::testing

#pragma GCC diagnostic pop
