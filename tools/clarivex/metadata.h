// The photo's metadata (EXIF, XMP, ICC profile) from an input picture to an output
// picture, through libexiv2. The pixels the tool writes are stored upright, so the
// orientation becomes "normal"; the dimensions are the output's, the Software tag names
// clarivex, and the stale thumbnail goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace clarivex_tool {

struct MetadataStore;  // the library's records, kept out of this header

class PictureMetadata {
public:
    PictureMetadata();
    ~PictureMetadata();
    PictureMetadata(const PictureMetadata&);
    PictureMetadata& operator=(const PictureMetadata&);

    bool empty() const;
    // The EXIF orientation (1..8; 1 when absent or out of range).
    int orientation() const { return orientation_; }
    bool hasExif() const;
    bool hasXmp() const;
    bool hasIcc() const;

    // Reads what a picture file holds; a file the library cannot parse has none (no error:
    // the frame itself is read by the codecs).
    static PictureMetadata read(const std::string& path);

private:
    friend std::vector<uint8_t> embedMetadata(const std::vector<uint8_t>&, const std::string&,
                                              const PictureMetadata&, int, int, std::string&);
    std::shared_ptr<const MetadataStore> store_;
    int orientation_ = 1;
};

// True for the formats that carry it: JPEG, PNG, TIFF and WebP.
bool formatCarriesMetadata(const std::string& path);

// The encoded picture (width x height, upright, to be written as path) with the metadata
// embedded. When the library cannot embed it, returns the picture unchanged and says why
// in `problem`.
std::vector<uint8_t> embedMetadata(const std::vector<uint8_t>& encoded, const std::string& path,
                                   const PictureMetadata& metadata, int width, int height,
                                   std::string& problem);

// "clarivex (libclarivex VERSION)", the Software tag of every output.
std::string softwareName();

}  // namespace clarivex_tool
