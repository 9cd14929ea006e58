#pragma once
// Image bytes as a camera or a client sends them (FITS, INDIGO RAW, XISF, JPEG, camera raw) turned
// into one grey plane for measuring stars. No colour and no metadata beyond what solving needs:
// colour planes are averaged, a camera-raw mosaic is summed per 2x2 cell. Input is untrusted:
// sizes are checked against the bytes before anything is read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::solver {

struct GreyFrame {
  int width = 0, height = 0;  // of `pixels`
  std::vector<uint16_t> pixels;  // row 0 first, as stored
  int cell = 1;  // image pixels per frame pixel along each axis (2 for a binned raw mosaic)
  // Pixel count of the image the frame stands for.
  int image_width() const { return width * cell; }
  int image_height() const { return height * cell; }
};

// Decodes by signature, falling back to the format hint (".nef", ".cr2" …) for camera raw.
// False with a reason when the bytes are not an image this layer reads.
bool decode_grey(const uint8_t *bytes, size_t size, const std::string &format, GreyFrame &out, std::string &why);

// Averages factor x factor cells (a frame smaller than one cell is left alone).
void bin_frame(GreyFrame &f, int factor);
GreyFrame binned(const GreyFrame &f, int factor);

}  // namespace velmora::solver
