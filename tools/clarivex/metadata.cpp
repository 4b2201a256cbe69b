/*
 * Carries EXIF, XMP and ICC data from an input picture into an output picture that is already
 * encoded in memory. read() parses a file into a store that copies of PictureMetadata share;
 * embedMetadata() edits its own copies of those records to fit the new pixels and lets libexiv2
 * write them into the encoded bytes. An ICC profile for WebP is spliced in after that write. Both
 * functions hold one process-wide lock while they use libexiv2, and both turn its exceptions into
 * a result: no metadata from read(), the untouched picture and a reason from embedMetadata().
 */
#include "metadata.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

// libexiv2 0.27 hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include "clarivex/clarivex.h"
#include "frame_io.h"

namespace clarivex_tool {

// Filled once by read() and then held through a pointer to const, so sharing it between copies
// needs no further locking of the records.
struct MetadataStore {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    std::vector<uint8_t> icc;
};

namespace {

// libexiv2's XMP toolkit and its registries are not safe to enter from two threads.
std::mutex& exivLock() {
    // Both statics are set up on the first call, before a caller can hold the lock, so the XMP
    // parser is initialised once and ahead of its first use. Muting keeps libexiv2's own warnings
    // off stderr.
    static std::mutex lock;
    static bool initialised = [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        return true;
    }();
    (void)initialised;
    return lock;
}

// Tags that describe how the input file stored its pixels (a TIFF's strips, an old
// thumbnail's place), not the photo: they must not travel to another file.
const char* const kStorageTags[] = {
    "Exif.Image.NewSubfileType", "Exif.Image.SubfileType", "Exif.Image.ImageWidth",
    "Exif.Image.ImageLength", "Exif.Image.BitsPerSample", "Exif.Image.Compression",
    "Exif.Image.PhotometricInterpretation", "Exif.Image.FillOrder", "Exif.Image.StripOffsets",
    "Exif.Image.SamplesPerPixel", "Exif.Image.RowsPerStrip", "Exif.Image.StripByteCounts",
    "Exif.Image.PlanarConfiguration", "Exif.Image.Predictor", "Exif.Image.TileWidth",
    "Exif.Image.TileLength", "Exif.Image.TileOffsets", "Exif.Image.TileByteCounts",
    "Exif.Image.ExtraSamples", "Exif.Image.SampleFormat", "Exif.Image.JPEGInterchangeFormat",
    "Exif.Image.JPEGInterchangeFormatLength", "Exif.Image.YCbCrSubSampling",
    "Exif.Image.YCbCrPositioning",
};

// A key can occur more than once, and erasing invalidates the iterator, so the search restarts
// until nothing is found. An absent key is no error.
void eraseKey(Exiv2::ExifData& exif, const char* key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    while (it != exif.end()) {
        exif.erase(it);
        it = exif.findKey(Exiv2::ExifKey(key));
    }
}

// Corrects a property but does not add one, so an input without XMP does not gain a packet through
// these calls.
void setIfPresent(Exiv2::XmpData& xmp, const char* key, long value) {
    auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it != xmp.end()) it->setValue(std::to_string(value));
}

// Lowest byte first, whatever the host's byte order: 0A 00 00 00 gives 10. Widening before the
// shift keeps a top byte of 0x80 or more from overflowing a signed int.
uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The inverse of readLe32: 300 (0x12C) is stored as 2C 01 00 00.
void writeLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// libexiv2 0.27 labels the ICC chunk of a WebP file "VP8X", which makes a malformed file;
// the profile goes in by hand instead: an ICCP chunk right after VP8X, its flag set.
bool insertWebpIcc(std::vector<uint8_t>& webp, const std::vector<uint8_t>& icc) {
    // The 30 bytes are the RIFF header (12), the VP8X chunk header (8) and its payload (10). The
    // length test comes first because the others read up to byte 19; on false the bytes are
    // unchanged.
    if (webp.size() < 30 || std::memcmp(webp.data(), "RIFF", 4) != 0 ||
        std::memcmp(webp.data() + 8, "WEBP", 4) != 0 || std::memcmp(webp.data() + 12, "VP8X", 4) != 0 ||
        readLe32(webp.data() + 16) != 10)
        return false;
    // RIFF chunks are padded to an even length, and the pad byte is not counted in the size field:
    // a 3145-byte profile takes 8 + 3145 + 1 = 3154 bytes but records 3145.
    std::vector<uint8_t> chunk(8 + icc.size() + (icc.size() & 1), 0);
    std::memcpy(chunk.data(), "ICCP", 4);
    writeLe32(chunk.data() + 4, static_cast<uint32_t>(icc.size()));
    std::copy(icc.begin(), icc.end(), chunk.begin() + 8);
    webp[20] |= 0x20;  // the ICC flag of VP8X
    webp.insert(webp.begin() + 30, chunk.begin(), chunk.end());
    // The RIFF size covers everything after its own first 8 bytes, so it can only be set once the
    // chunk is in.
    writeLe32(webp.data() + 4, static_cast<uint32_t>(webp.size() - 8));
    return true;
}

}  // namespace

std::string softwareName() { return std::string("clarivex (libclarivex ") + GetVersionString() + ")"; }

PictureMetadata::PictureMetadata() = default;
PictureMetadata::~PictureMetadata() = default;
PictureMetadata::PictureMetadata(const PictureMetadata&) = default;
PictureMetadata& PictureMetadata::operator=(const PictureMetadata&) = default;

bool PictureMetadata::empty() const { return !hasExif() && !hasXmp() && !hasIcc(); }
// store_ is null after default construction or a failed read, so each of these tests it before
// looking inside.
bool PictureMetadata::hasExif() const { return store_ && !store_->exif.empty(); }
bool PictureMetadata::hasXmp() const { return store_ && !store_->xmp.empty(); }
bool PictureMetadata::hasIcc() const { return store_ && !store_->icc.empty(); }

PictureMetadata PictureMetadata::read(const std::string& path) {
    PictureMetadata metadata;
    std::lock_guard<std::mutex> lock(exivLock());
    try {
        auto image = Exiv2::ImageFactory::open(path);
        if (!image.get()) return metadata;
        image->readMetadata();
        auto store = std::make_shared<MetadataStore>();
        store->exif = image->exifData();
        store->xmp = image->xmpData();
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf* icc = image->iccProfile();
            // The buffer belongs to image, which goes away at the end of the try block, hence the
            // copy.
            store->icc.assign(icc->pData_, icc->pData_ + icc->size_);
        }
        auto orientation = store->exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != store->exif.end() && orientation->count() > 0) {
            long value = orientation->toLong();
            // A value such as 0 or 9 leaves the default of 1.
            if (value >= 1 && value <= 8) metadata.orientation_ = static_cast<int>(value);
        }
        metadata.store_ = std::move(store);
    } catch (const std::exception&) {
        // Not a format the library parses, or damaged metadata: the frame goes on without.
        metadata = PictureMetadata();
    }
    return metadata;
}

// Goes by the extension of the name alone; the file is not opened and need not exist.
bool formatCarriesMetadata(const std::string& path) {
    const std::string extension = lowerExtension(path);
    for (const char* known : {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"})
        if (extension == known) return true;
    return false;
}

std::vector<uint8_t> embedMetadata(const std::vector<uint8_t>& encoded, const std::string& path,
                                   const PictureMetadata& metadata, int width, int height,
                                   std::string& problem) {
    // Cleared first, so a text left from an earlier call cannot pass for a failure of this one.
    problem.clear();
    std::lock_guard<std::mutex> lock(exivLock());
    try {
        auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
        if (!image.get()) {
            problem = "the metadata library does not know the encoded format";
            return encoded;
        }
        image->readMetadata();
        // Copies, because the store is const and may be shared by other outputs.
        Exiv2::ExifData exif = metadata.store_ ? metadata.store_->exif : Exiv2::ExifData();
        Exiv2::XmpData xmp = metadata.store_ ? metadata.store_->xmp : Exiv2::XmpData();
        Exiv2::ExifThumb(exif).erase();
        for (const char* key : kStorageTags) eraseKey(exif, key);
        // The casts choose the stored EXIF type, SHORT for uint16_t and LONG for uint32_t.
        // Indexing adds a missing tag, so these two are written even when the input had no EXIF.
        exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
        exif["Exif.Image.Software"] = softwareName();
        // Asks the input's records, not the local exif, which by now holds at least the two tags
        // above.
        if (metadata.hasExif()) {
            exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(width);
            exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(height);
        }
        setIfPresent(xmp, "Xmp.tiff.Orientation", 1);
        setIfPresent(xmp, "Xmp.tiff.ImageWidth", width);
        setIfPresent(xmp, "Xmp.tiff.ImageLength", height);
        setIfPresent(xmp, "Xmp.exif.PixelXDimension", width);
        setIfPresent(xmp, "Xmp.exif.PixelYDimension", height);
        auto software = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Software"));
        if (software != xmp.end()) software->setValue(softwareName());

        image->setExifData(exif);
        image->setXmpData(xmp);
        const bool webp = lowerExtension(path) == ".webp";
        if (metadata.hasIcc() && !webp) {
            Exiv2::DataBuf icc(metadata.store_->icc.data(),
                               static_cast<long>(metadata.store_->icc.size()));
            // Passing false skips libexiv2's own validity test, so the profile goes over as it was
            // read.
            image->setIccProfile(icc, false);
        }
        image->writeMetadata();

        // The image was opened from memory, so the rewritten file is read back from its io object.
        Exiv2::BasicIo& io = image->io();
        io.open();
        io.seek(0, Exiv2::BasicIo::beg);
        std::vector<uint8_t> bytes(io.size());
        const long got = bytes.empty() ? 0 : io.read(bytes.data(), static_cast<long>(bytes.size()));
        io.close();
        if (got != static_cast<long>(bytes.size()) || bytes.empty()) {
            problem = "the metadata library returned an incomplete picture";
            return encoded;
        }
        // Here the returned picture does carry the EXIF and XMP although problem is set; only the
        // profile is left out.
        if (metadata.hasIcc() && webp && !insertWebpIcc(bytes, metadata.store_->icc))
            problem = "the WebP file has no extended header for the ICC profile";
        return bytes;
    } catch (const std::exception& e) {
        problem = e.what();
        return encoded;
    }
}

}  // namespace clarivex_tool

#pragma GCC diagnostic pop
