/*
 * Tests Image::displayImage through Qt on hand-built images and via the command-line tool. The
 * cases cover stretch and saturation marking under the highlightOverexposure preference, and reuse
 * of the cached render buffer. They also cover white balance under the awb switch, the alpha-first
 * layout, refusals, and a FITS file rendered to PNG. Preferences go to a temporary config folder
 * and are cleared after each test.
 */
#include "Image.h"

#include <indigo/sim/image_writers.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "SpawnedProgram.h"

#include <cstring>
#include <vector>

namespace {

class ImageDisplay : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Preferences of this run stay in a throw-away folder.
    static QTemporaryDir config;
    // The static folder lasts the whole suite, and QSettings on Linux writes under
    // XDG_CONFIG_HOME.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  }
  // Keeps a test that turns marking off from affecting the next one.
  void TearDown() override { QSettings().remove("highlightOverexposure"); }

  // An image over a hand-made bitmap, as a reader would leave it.
  template <typename T>
  static std::unique_ptr<Image> imageOf(const std::vector<T> &samples, int width, int height, int samplesPerPixel) {
    auto image = std::make_unique<Image>(QByteArray(), ".raw");
    auto bitmap = std::make_shared<ImageRep>();
    QByteArray bytes(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(T)));
    // Bits per sample come from the element type: 8 for bytes, 16 for words.
    EXPECT_TRUE(bitmap->setPixels(bytes, 0, width, height, 8 * sizeof(T), samplesPerPixel));
    image->original = {bitmap};
    image->originalImageRep = bitmap;
    image->width = width;
    image->height = height;
    image->size = qint64(width) * height;
    image->bitsPerPixel = bitmap->bitsPerPixel;
    image->histogram();
    return image;
  }
};

TEST_F(ImageDisplay, StretchesAndMarksSaturatedSamples) {
  auto image = imageOf<uint16_t>({1000, 2275, 3560, 65535}, 2, 2, 1);
  image->_blackPoint = 1000;
  image->_whitePoint = 3560;
  // displayImage returns a cached picture as is, so clearing it forces a new render.
  image->cached = QImage();
  QImage picture = image->displayImage();
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.format(), QImage::Format_RGB888);
  EXPECT_EQ(picture.pixel(0, 0), qRgb(0, 0, 0));
  // (2275 - 1000) / 10 = 127.5, truncated to 127.
  EXPECT_EQ(picture.pixel(1, 0), qRgb(127, 127, 127));
  EXPECT_EQ(picture.pixel(0, 1), qRgb(255, 255, 255));
  EXPECT_EQ(picture.pixel(1, 1), qRgb(255, 0, 0));

  QSettings().setValue("highlightOverexposure", false);
  image->cached = QImage();
  EXPECT_EQ(image->displayImage().pixel(1, 1), qRgb(255, 255, 255));
}

TEST_F(ImageDisplay, ReRendersIntoTheSameBufferAndPicturesOutliveTheImage) {
  auto image = imageOf<uint8_t>({10, 20, 30, 40, 50, 60}, 3, 2, 1);
  image->_blackPoint = 0;
  image->_whitePoint = 256;
  image->cached = QImage();
  QImage first = image->displayImage();
  const uint8_t *buffer = image->cachedBitmapData.get();
  EXPECT_EQ(image->displayImage().constBits(), first.constBits()) << "cached picture returned as is";

  image->_whitePoint = 128; // q = 0.5: levels double
  image->cached = QImage();
  QImage second = image->displayImage();
  EXPECT_EQ(image->cachedBitmapData.get(), buffer);
  EXPECT_EQ(second.constBits(), buffer);
  EXPECT_EQ(image->cachedPlanes[0], buffer);
  // The sample 60 divided by q = 0.5 gives 120.
  EXPECT_EQ(second.pixel(2, 1), qRgb(120, 120, 120));

  auto other = imageOf<uint8_t>({30, 40, 50, 60, 70, 80}, 3, 2, 1);
  image->stack(*other);
  QImage stacked = image->displayImage();
  EXPECT_EQ(stacked.constBits(), buffer) << "stacking re-renders into the same buffer";
  EXPECT_EQ(stacked.pixel(0, 0), qRgb(40, 40, 40)); // (10 + 30) / 2, doubled

  image.reset();
  // second shares the buffer that stacking re-rendered: (20 + 40) / 2 = 30, doubled to 60.
  EXPECT_EQ(second.pixel(1, 0), qRgb(60, 60, 60)) << "the picture keeps its buffer";
}

// The command-line road: a FITS file on disk through the reader, the rendering and the PNG writer.
TEST_F(ImageDisplay, ImageToolRendersAFitsFile) {
  QTemporaryDir folder;
  std::vector<uint16_t> samples{1000, 2275, 3560, 65535};
  velmora::sim::Frame frame;
  frame.width = 2;
  frame.height = 2;
  frame.data = samples.data();
  auto fits = velmora::sim::encode_fits(frame, {});
  QFile file(folder.filePath("frame.fits"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(reinterpret_cast<const char *>(fits.data()), qint64(fits.size()));
  file.close();

  std::string output;
  // The black and white points match the first test, so the same four pixels are expected.
  ASSERT_EQ(velmora::test::runProgram({VELMORA_BIN_DIR "/velmora-image", "render", file.fileName().toStdString(), "-o",
                                       folder.filePath("out.png").toStdString(), "--black", "1000", "--white", "3560"},
                                      output),
            0)
      << output;
  QImage picture(folder.filePath("out.png"));
  ASSERT_EQ(picture.size(), QSize(2, 2));
  EXPECT_EQ(picture.pixel(0, 0), qRgb(0, 0, 0));
  EXPECT_EQ(picture.pixel(1, 0), qRgb(127, 127, 127));
  EXPECT_EQ(picture.pixel(0, 1), qRgb(255, 255, 255));
  EXPECT_EQ(picture.pixel(1, 1), qRgb(255, 0, 0));
}

TEST_F(ImageDisplay, WhiteBalanceFollowsTheAwbSwitch) {
  std::vector<uint16_t> flat(64 * 64, 3000);
  auto image = imageOf(flat, 64, 64, 1);
  image->_debayer = COLOR_FILTER_RGGB;
  image->total4 = {800, 800, 800, 800}; // what the statistics give for a flat frame
  image->_blackPoint = 0;
  // q = 256, so each level is the sample shifted right by 8; 3000 gives 11.
  image->_whitePoint = 65536;
  image->_awb = true;
  image->cached = QImage();
  QImage balanced = image->displayImage();
  EXPECT_EQ(image->redCoef, 1.0f);
  EXPECT_EQ(image->blueCoef, 1.0f);
  EXPECT_EQ(balanced.pixel(5, 7), qRgb(3000 >> 8, 3000 >> 8, 3000 >> 8));

  image->_awb = false;
  image->cached = QImage();
  image->displayImage();
  EXPECT_EQ(image->redCoef, 0.0f);
  EXPECT_EQ(image->blueCoef, 0.0f);
}

TEST_F(ImageDisplay, AlphaFirstColourBitmapShowsTheColourSamples) {
  // The second pixel has alpha 0 and still shows its colour, so alpha is not applied.
  auto image = imageOf<uint8_t>({255, 10, 20, 30, 0, 40, 50, 60}, 2, 1, 4);
  image->originalImageRep->alphaFirst = true;
  image->_blackPoint = 0;
  image->_whitePoint = 256;
  image->cached = QImage();
  QImage picture = image->displayImage();
  EXPECT_EQ(picture.pixel(0, 0), qRgb(10, 20, 30));
  EXPECT_EQ(picture.pixel(1, 0), qRgb(40, 50, 60));
}

TEST_F(ImageDisplay, NoPictureWithoutPixels) {
  Image empty(QByteArray("not an image"), ".jpeg");
  EXPECT_TRUE(empty.displayImage().isNull());
  auto image = imageOf<uint8_t>({1, 2, 3, 4}, 2, 2, 1);
  // 12 bits is a depth the renderer refuses, so no picture is made.
  image->bitsPerPixel = 12;
  image->cached = QImage();
  EXPECT_TRUE(image->displayImage().isNull());
}

} // namespace
