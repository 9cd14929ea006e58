/*
 * Tests the rendering kernels, the row pool, frame memory retention and the streamed sample
 * kernels. Rendering is checked two ways: hand-worked pixels for single rules (stretch,
 * saturation, Bayer sites, white balance, alpha layouts, refusals), and the Reference struct.
 * Reference renders pixel by pixel and must equal renderBitmap byte for byte on random frames of
 * many sizes, depths and patterns. The frame memory tests probe block reuse and the
 * retained-memory bound and restore that bound when done. The streaming tests place targets at
 * many alignments and check guard values around them.
 */
#include "rendering/FrameMemory.h"
#include "rendering/RenderKernels.h"
#include "rendering/RowPool.h"
#include "rendering/SampleKernels.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace velmora::rendering;

namespace {

std::array<int, 3> pixelAt(const std::vector<std::uint8_t> &rgb, int width, int x, int y) {
  // Row-major with 3 bytes per pixel: in a frame 6 wide, pixel (3,0) starts at byte 9.
  std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

template <typename T>
std::vector<std::uint8_t> render(const std::vector<T> &samples, int width, int height, int bitsPerPixel,
                                 RenderInput input = {}) {
  input.samples = samples.data();
  input.width = width;
  input.height = height;
  input.bitsPerPixel = bitsPerPixel;
  // Prefilled with 0xAB so a pixel the renderer skips shows as 171 rather than passing a test that
  // expects 0.
  std::vector<std::uint8_t> rgb(displayBufferSize(width, height), 0xAB);
  EXPECT_TRUE(renderBitmap(input, rgb.data()));
  return rgb;
}

// Straightforward single-threaded rendering, pixel by pixel, as the display rules read.
struct Reference {
  const RenderInput &in;

  int stretch(double v) const {
    // q is the sample span of one output level, and the level is (v - black) / q truncated into
    // 0..255. With black 1000 and white 3560, q = 10 and 2275 gives 127. An empty or inverted
    // range gives q <= 0 and renders black.
    double q = static_cast<double>(in.whitePoint - in.blackPoint) / 256.0;
    if (q <= 0)
      return 0;
    double t = (v - static_cast<double>(in.blackPoint)) / q;
    return t < 0 ? 0 : t > 255 ? 255 : static_cast<int>(t);
  }

  unsigned sample(int index) const {
    // Depths 16, 48 and 64 hold 16-bit samples; 8, 24 and 32 hold bytes.
    bool wide = in.bitsPerPixel == 16 || in.bitsPerPixel >= 48;
    return wide ? static_cast<const std::uint16_t *>(in.samples)[index]
                                     : static_cast<const std::uint8_t *>(in.samples)[index];
  }

  std::array<int, 3> pixel(int x, int y) const {
    int w = in.width, h = in.height;
    if (in.bitsPerPixel >= 24) {
      int perPixel = in.bitsPerPixel == 24 || in.bitsPerPixel == 48 ? 3 : 4;
      // Depths 24 and 48 have 3 samples per pixel, and 32 and 64 have 4. The leading alpha is
      // skipped only when alphaFirst is set. Colour pixels get no saturation mark.
      int base = (y * w + x) * perPixel + (perPixel == 4 && in.alphaFirst ? 1 : 0);
      return {stretch(sample(base)), stretch(sample(base + 1)), stretch(sample(base + 2))};
    }
    unsigned v = sample(y * w + x);
    if (in.debayerCode == COLOR_FILTER_NONE) {
      unsigned saturated = in.bitsPerPixel == 8 ? 255 : 65535;
      // Saturation is tested before stretching, so it is marked even when the stretch range is
      // empty.
      if (v == saturated)
        return in.highlightOverexposure ? std::array<int, 3>{255, 0, 0} : std::array<int, 3>{255, 255, 255};
      int g = stretch(v);
      return {g, g, g};
    }
    // Averages only the neighbours inside the frame, with integer division. Edge pixels use fewer
    // neighbours, and a pixel with none (1 x 1) gets 0.
    auto mean = [&](std::initializer_list<std::pair<int, int>> offsets) {
      unsigned sum = 0, count = 0;
      for (auto [dx, dy] : offsets)
        if (x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h)
          sum += sample((y + dy) * w + x + dx), ++count;
      return count ? sum / count : 0u;
    };
    unsigned cross = mean({{0, -1}, {0, 1}, {-1, 0}, {1, 0}});
    unsigned diagonal = mean({{-1, -1}, {1, -1}, {-1, 1}, {1, 1}});
    unsigned vertical = mean({{0, -1}, {0, 1}});
    unsigned horizontal = mean({{-1, 0}, {1, 0}});
    unsigned r = 0, g = 0, b = 0;
    // The pattern code XORed with column parity (16) and row parity (1) names the site. 0 is red,
    // 17 is blue, 1 is green with red above and below, and 16 is green with red left and right.
    switch (in.debayerCode ^ (16 * (x % 2) + y % 2)) {
    case 0: r = v, g = cross, b = diagonal; break;
    case 17: r = diagonal, g = cross, b = v; break;
    case 1: r = vertical, g = v, b = horizontal; break;
    case 16: r = horizontal, g = v, b = vertical; break;
    }
    double red = r, blue = b;
    // Balance applies only when both coefficients are positive. The division is done in float and
    // truncated to an integer before stretching.
    if (in.redCoef > 0 && in.blueCoef > 0) {
      red = static_cast<int>(static_cast<float>(r) / in.redCoef);
      blue = static_cast<int>(static_cast<float>(b) / in.blueCoef);
    }
    return {stretch(red), stretch(g), stretch(blue)};
  }

  // Builds row-major RGB bytes that are compared whole with renderBitmap's buffer, so the sizes
  // must agree too.
  std::vector<std::uint8_t> render() const {
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x)
        for (int c : pixel(x, y))
          rgb.push_back(static_cast<std::uint8_t>(c));
    return rgb;
  }
};

} // namespace

TEST(RenderKernels, StretchAndSaturatedMonochromeSamples) {
  // q = (3560 - 1000) / 256 = 10
  std::vector<std::uint16_t> samples{1000, 2275, 3560, 65535, 999, 65534};
  RenderInput input;
  input.blackPoint = 1000;
  input.whitePoint = 3560;
  auto rgb = render(samples, 6, 1, 16, input);
  // 1000 gives level 0, and 999 falls below the black point and clamps to 0. 3560 gives 256,
  // clamped to 255, and 65534 is one short of saturation, so it is plain white.
  EXPECT_EQ(pixelAt(rgb, 6, 0, 0), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixelAt(rgb, 6, 1, 0), (std::array<int, 3>{127, 127, 127}));
  EXPECT_EQ(pixelAt(rgb, 6, 2, 0), (std::array<int, 3>{255, 255, 255}));
  // Marked red because RenderInput's default leaves highlightOverexposure on.
  EXPECT_EQ(pixelAt(rgb, 6, 3, 0), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixelAt(rgb, 6, 4, 0), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixelAt(rgb, 6, 5, 0), (std::array<int, 3>{255, 255, 255}));

  input.highlightOverexposure = false;
  rgb = render(samples, 6, 1, 16, input);
  EXPECT_EQ(pixelAt(rgb, 6, 3, 0), (std::array<int, 3>{255, 255, 255}));

  std::vector<std::uint8_t> bytes{0, 100, 254, 255};
  input = {};
  input.whitePoint = 256; // q = 1: levels equal samples
  rgb = render(bytes, 4, 1, 8, input);
  // For 8-bit samples, saturation is 255, so 254 is an ordinary level.
  EXPECT_EQ(pixelAt(rgb, 4, 2, 0), (std::array<int, 3>{254, 254, 254}));
  EXPECT_EQ(pixelAt(rgb, 4, 3, 0), (std::array<int, 3>{255, 0, 0}));
}

TEST(RenderKernels, EmptyOrInvertedRangeRendersBlack) {
  std::vector<std::uint16_t> samples{0, 500, 40000, 65535};
  // An inverted range and two empty ones, one at the top of the scale; each gives q <= 0.
  for (auto [black, white] : {std::pair<int, int>{3560, 1000}, {65535, 65535}, {100, 100}}) {
    RenderInput input;
    input.blackPoint = black;
    input.whitePoint = white;
    auto rgb = render(samples, 2, 2, 16, input);
    // The first 9 bytes are the three unsaturated pixels.
    EXPECT_EQ(std::vector<std::uint8_t>(rgb.begin(), rgb.begin() + 9), std::vector<std::uint8_t>(9, 0));
    EXPECT_EQ(pixelAt(rgb, 2, 1, 1), (std::array<int, 3>{255, 0, 0})) << "saturated stays marked";
  }
}

TEST(RenderKernels, BayerTopLeftPixelPerPattern) {
  // 3 x 3, 8-bit, identity stretch; the top-left pixel has right (1,0)=20,
  // lower (0,1)=40 and lower-right (1,1)=50 neighbours.
  std::vector<std::uint8_t> samples{10, 20, 30, 40, 50, 60, 70, 80, 90};
  struct Case {
    int code;
    std::array<int, 3> topLeft;
  } cases[] = {
      {COLOR_FILTER_RGGB, {10, 30, 50}}, // red site: green from right and lower, blue from the diagonal
      {COLOR_FILTER_BGGR, {50, 30, 10}},
      {COLOR_FILTER_GRBG, {20, 10, 40}}, // green in a red row: red left/right, blue up/down
      {COLOR_FILTER_GBRG, {40, 10, 20}},
  };
  for (const Case &c : cases) {
    RenderInput input;
    input.whitePoint = 256;
    input.debayerCode = c.code;
    auto rgb = render(samples, 3, 3, 8, input);
    EXPECT_EQ(pixelAt(rgb, 3, 0, 0), c.topLeft) << "code " << c.code;
  }
  // The centre of an RGGB 3 x 3 is a blue site with all neighbours inside.
  RenderInput input;
  input.whitePoint = 256;
  input.debayerCode = COLOR_FILTER_RGGB;
  auto rgb = render(samples, 3, 3, 8, input);
  // Both means are 200 / 4 = 50.
  EXPECT_EQ(pixelAt(rgb, 3, 1, 1), (std::array<int, 3>{(10 + 30 + 70 + 90) / 4, (20 + 40 + 60 + 80) / 4, 50}));
}

TEST(RenderKernels, WhiteBalanceCoefficients) {
  std::uint64_t flat[4] = {800, 800, 800, 800};
  for (int code : {COLOR_FILTER_RGGB, COLOR_FILTER_GBRG, COLOR_FILTER_GRBG, COLOR_FILTER_BGGR}) {
    // With the switch on, equal totals give coefficients of 1 under every pattern. With it off,
    // they give 0, the value the renderer treats as no balance.
    WhiteBalance balance = whiteBalanceFromTotals(flat, code, true);
    EXPECT_EQ(balance.redCoef, 1.0f);
    EXPECT_EQ(balance.blueCoef, 1.0f);
    balance = whiteBalanceFromTotals(flat, code, false);
    EXPECT_EQ(balance.redCoef, 0.0f);
    EXPECT_EQ(balance.blueCoef, 0.0f);
  }
  std::uint64_t totals[4] = {10, 20, 30, 40};
  struct Case {
    int code;
    float red, blue;
  } cases[] = {{COLOR_FILTER_RGGB, 20.f / 50, 80.f / 50},
               {COLOR_FILTER_GBRG, 60.f / 50, 40.f / 50},
               {COLOR_FILTER_GRBG, 40.f / 50, 60.f / 50},
               {COLOR_FILTER_BGGR, 80.f / 50, 20.f / 50},
               {COLOR_FILTER_NONE, 0, 0}};
  for (const Case &c : cases) {
    WhiteBalance balance = whiteBalanceFromTotals(totals, c.code, true);
    EXPECT_FLOAT_EQ(balance.redCoef, c.red) << c.code;
    EXPECT_FLOAT_EQ(balance.blueCoef, c.blue) << c.code;
  }
  std::uint64_t tooSmall[4] = {10, 1, 30, 40};
  // A second total of 1 drops the red coefficient to 0, and a zero third total drops the blue one.
  EXPECT_EQ(whiteBalanceFromTotals(tooSmall, COLOR_FILTER_RGGB, true).redCoef, 0.0f);
  std::uint64_t zero[4] = {10, 20, 0, 40};
  EXPECT_EQ(whiteBalanceFromTotals(zero, COLOR_FILTER_RGGB, true).blueCoef, 0.0f);

  // Coefficients of 1 leave the colours as without balance.
  std::vector<std::uint16_t> frame(17 * 9);
  // A fixed seed makes any failure repeatable.
  std::mt19937 random(7);
  for (auto &v : frame)
    v = random() & 0xFFFF;
  RenderInput input;
  input.debayerCode = COLOR_FILTER_GRBG;
  input.blackPoint = 100;
  input.whitePoint = 60000;
  auto plain = render(frame, 17, 9, 16, input);
  // Coefficients of 1 must give the same bytes as no balance, since division by 1 and truncation
  // change nothing.
  input.redCoef = input.blueCoef = 1;
  EXPECT_EQ(render(frame, 17, 9, 16, input), plain);
}

TEST(RenderKernels, ColourLayoutsWithAndWithoutAlpha) {
  RenderInput input;
  input.whitePoint = 256;
  std::vector<std::uint8_t> alphaFirst{255, 10, 20, 30, 255, 40, 50, 60};
  input.alphaFirst = true;
  auto rgb = render(alphaFirst, 2, 1, 32, input);
  EXPECT_EQ(pixelAt(rgb, 2, 0, 0), (std::array<int, 3>{10, 20, 30}));
  EXPECT_EQ(pixelAt(rgb, 2, 1, 0), (std::array<int, 3>{40, 50, 60}));
  input.alphaFirst = false;
  rgb = render(alphaFirst, 2, 1, 32, input);
  // Without alphaFirst, the first three bytes are read, so the second pixel shows its alpha as
  // red.
  EXPECT_EQ(pixelAt(rgb, 2, 1, 0), (std::array<int, 3>{255, 40, 50}));

  input.whitePoint = 65536; // q = 256: level = sample >> 8
  std::vector<std::uint16_t> wide{0xFFFF, 0x1000, 0x2000, 0x3000};
  input.alphaFirst = true;
  rgb = render(wide, 1, 1, 64, input);
  EXPECT_EQ(pixelAt(rgb, 1, 0, 0), (std::array<int, 3>{0x10, 0x20, 0x30}));
  rgb = render(wide, 1, 1, 48, input);
  // Depth 48 has 3 samples per pixel and ignores alphaFirst, so the 0xFFFF is read as red and
  // stretched to 255, not marked.
  EXPECT_EQ(pixelAt(rgb, 1, 0, 0), (std::array<int, 3>{0xFF, 0x10, 0x20}));
}

TEST(RenderKernels, RejectsWhatItCannotRender) {
  std::vector<std::uint8_t> samples(12), rgb(12);
  RenderInput input;
  input.samples = samples.data();
  input.width = 2;
  input.height = 2;
  // Unsupported depths are refused, as are a null target and a zero height.
  for (int depth : {0, 12, 40, 128}) {
    input.bitsPerPixel = depth;
    EXPECT_FALSE(renderBitmap(input, rgb.data())) << depth;
  }
  input.bitsPerPixel = 8;
  EXPECT_FALSE(renderBitmap(input, nullptr));
  input.height = 0;
  EXPECT_FALSE(renderBitmap(input, rgb.data()));
}

// The row-split, table-driven kernels give exactly what a pixel-by-pixel rendering gives.
TEST(RenderKernels, MatchesReferenceOnRandomFrames) {
  std::mt19937 random(2026);
  // Single pixels, single rows and single columns, where Bayer neighbours are missing, up to
  // frames a thousand pixels wide.
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {37, 45}, {257, 131}, {1001, 203}};
  for (auto [width, height] : sizes) {
    for (int depth : {8, 16, 24, 32, 48, 64}) {
      int perPixel = depth <= 16 ? 1 : depth == 24 || depth == 48 ? 3 : 4;
      std::size_t count = static_cast<std::size_t>(width) * height * perPixel;
      std::vector<std::uint8_t> bytes(count);
      std::vector<std::uint16_t> words(count);
      bool wide = depth == 16 || depth >= 48;
      for (std::size_t i = 0; i < count; ++i) {
        // Skewed towards the ends so that clamping and saturation occur.
        unsigned v = random();
        unsigned top = wide ? 65535 : 255;
        // One value in 16 is the top, one is 0, and the rest are uniform over the full range.
        unsigned value = v % 16 == 0 ? top : v % 16 == 1 ? 0 : (v >> 4) % (top + 1);
        bytes[i] = static_cast<std::uint8_t>(value);
        words[i] = static_cast<std::uint16_t>(value);
      }
      std::vector<int> codes{COLOR_FILTER_NONE};
      if (perPixel == 1)
        codes.insert(codes.end(), {COLOR_FILTER_RGGB, COLOR_FILTER_GBRG, COLOR_FILTER_GRBG, COLOR_FILTER_BGGR});
      for (int code : codes) {
        RenderInput input;
        input.samples = wide ? static_cast<const void *>(words.data()) : bytes.data();
        input.width = width;
        input.height = height;
        input.bitsPerPixel = depth;
        input.debayerCode = code;
        input.alphaFirst = random() % 2;
        input.highlightOverexposure = random() % 2;
        input.blackPoint = random() % (wide ? 4000 : 40);
        // The white point is at least one above black, so q stays positive.
        input.whitePoint = input.blackPoint + 1 + random() % (wide ? 60000 : 200);
        if (code != COLOR_FILTER_NONE && random() % 3) {
          // Two thirds of Bayer cases get coefficients in [0.4, 2.398].
          input.redCoef = 0.4f + (random() % 1000) / 500.0f;
          input.blueCoef = 0.4f + (random() % 1000) / 500.0f;
        }
        std::vector<std::uint8_t> rgb(displayBufferSize(width, height));
        ASSERT_TRUE(renderBitmap(input, rgb.data()));
        ASSERT_EQ(rgb, Reference{input}.render())
            << width << "x" << height << " depth " << depth << " code " << code << " black " << input.blackPoint
            << " white " << input.whitePoint << " coefs " << input.redCoef << "/" << input.blueCoef;
      }
    }
  }
}

TEST(RowPool, CoversEveryRowOnceAndRunsNestedCallsInline) {
  // One atomic counter per row, so a row visited by two threads counts twice rather than racing.
  std::vector<std::atomic<int>> visits(1000);
  // 1000 rows in chunks of 7 make 143 ranges, the last of 6 rows.
  parallelRows(1000, 7, [&](int begin, int end) {
    for (int row = begin; row < end; ++row)
      visits[row]++;
    // A nested call finds the pool busy and runs on this thread.
    std::atomic<int> inner{0};
    parallelRows(100, 3, [&](int b, int e) { inner += e - b; });
    EXPECT_EQ(inner, 100);
  });
  for (auto &v : visits)
    ASSERT_EQ(v, 1);
  // The caller counts, so the width is at least 1 even with no workers.
  EXPECT_GE(parallelWidth(), 1);
}

TEST(FrameMemory, ReleasedBuffersServeTheNextFrameOfTheirSize) {
  EXPECT_EQ(allocateFrameBuffer(0), nullptr);
  const std::size_t bytes = 9'000'000;
  auto first = allocateFrameBuffer(bytes);
  ASSERT_TRUE(first);
  // The buffer starts on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.get()) % 64, 0u);
  std::memset(first.get(), 1, bytes);
  std::uint8_t *address = first.get();
  const std::size_t kept = keptFrameMemory();
  first.reset();
  // If releasing the buffer left the kept total unchanged, blocks are not being retained and the
  // rest cannot be tested.
  if (keptFrameMemory() == kept)
    GTEST_SKIP() << "heap blocks only (address sanitizer)";
  auto smaller = allocateFrameBuffer(bytes / 2); // would waste most of the kept block
  EXPECT_NE(smaller.get(), address);
  // A request 1000 bytes smaller gets the kept block back, and the kept total returns to its value
  // before the release.
  auto same = allocateFrameBuffer(bytes - 1000);
  EXPECT_EQ(same.get(), address);
  EXPECT_EQ(keptFrameMemory(), kept);
  std::memset(same.get(), 2, bytes - 1000);

  // Released blocks beyond the bound go back to the system (left untouched, so cheap here).
  const std::size_t bound = retainedMemoryLimit();
  // Four 400 MiB blocks (1600 MiB) are released under a 1 GiB bound, so at least one and at most
  // two are kept.
  setRetainedMemoryLimit(std::size_t(1) << 30);
  std::vector<std::shared_ptr<std::uint8_t[]>> large;
  for (int i = 0; i < 4; ++i)
    large.push_back(allocateFrameBuffer(std::size_t(400) << 20));
  large.clear();
  EXPECT_LE(keptFrameMemory(), std::size_t(1) << 30);
  EXPECT_GE(keptFrameMemory(), std::size_t(400) << 20);

  // A lower bound (a small machine, or the preference) gives back what is over it at once, and
  // what is released later stays under it.
  setRetainedMemoryLimit(std::size_t(100) << 20);
  EXPECT_LE(keptFrameMemory(), std::size_t(100) << 20);
  for (int i = 0; i < 3; ++i)
    large.push_back(allocateFrameBuffer(std::size_t(60) << 20));
  large.clear();
  EXPECT_LE(keptFrameMemory(), std::size_t(100) << 20);
  EXPECT_GE(keptFrameMemory(), std::size_t(60) << 20);
  setRetainedMemoryLimit(bound);
}

TEST(FrameMemory, DefaultBoundFollowsTheMachinesMemory) {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  const std::size_t machine = std::size_t(pages) * std::size_t(pageSize);
  const std::size_t bound = defaultRetainedMemoryLimit();
  // The default bound lies between 128 MiB and 1 GiB. For machines of 1 to 8 GiB it is an eighth;
  // 4 GiB gives 512 MiB.
  EXPECT_GE(bound, std::size_t(128) << 20);
  EXPECT_LE(bound, std::size_t(1) << 30);
  if (machine >= (std::size_t(1) << 30) && machine <= (std::size_t(8) << 30)) {
    EXPECT_EQ(bound, machine / 8);
  }
}

// Streamed passes at every alignment of their target and with lengths that leave partial
// lines and vector blocks at both ends; bytes around the target stay untouched.
TEST(SampleKernels, ConversionAndStreamedCopyAtAnyAlignment) {
  std::mt19937 random(11);
  // Large enough for 1001 samples (2002 bytes) read from offset 1 or 3, plus slack.
  std::vector<std::uint8_t> source(2 * 1200 + 64);
  for (auto &b : source)
    b = static_cast<std::uint8_t>(random());
  // Counts below, at and beyond the 8-sample blocks and 64-byte lines, including an empty pass.
  for (std::size_t count : {0, 1, 7, 31, 33, 100, 1001}) {
    // Moves the target by 3 samples (6 bytes) at a time for conversion and by 3 bytes for the
    // copy, crossing 64-byte boundaries.
    for (std::size_t shift = 0; shift < 40; shift += 3) {
      for (bool unsignedOffset : {true, false}) {
        // The 0xBEEF guards around the target catch writes past either end; 64 spare samples cover
        // the largest shift.
        std::vector<std::uint16_t> target(count + 64, 0xBEEF);
        std::uint16_t *to = target.data() + shift;
        // A source offset of 1 makes every vector load unaligned.
        convertBigEndianSamples(source.data() + 1, to, count, unsignedOffset);
        for (std::size_t i = 0; i < count; ++i) {
          const int stored = source[1 + 2 * i] << 8 | source[2 + 2 * i];
          const int expected = unsignedOffset ? stored ^ 0x8000 : std::max(0, int(std::int16_t(stored)));
          ASSERT_EQ(to[i], expected) << count << " samples at +" << shift << " sample " << i;
        }
        EXPECT_EQ(to[count], 0xBEEF);
        EXPECT_TRUE(shift == 0 || to[-1] == 0xBEEF);
      }
      std::vector<std::uint8_t> bytes(2 * count + 128, 0x5A);
      // A source offset of 3 keeps loads unaligned for the byte copy.
      copyStreaming(bytes.data() + shift, source.data() + 3, 2 * count);
      finishStreaming();
      ASSERT_TRUE(std::equal(source.begin() + 3, source.begin() + 3 + 2 * count, bytes.begin() + shift)) << count;
      EXPECT_EQ(bytes[shift + 2 * count], 0x5A);
      EXPECT_TRUE(shift == 0 || bytes[shift - 1] == 0x5A);
    }
  }
}
