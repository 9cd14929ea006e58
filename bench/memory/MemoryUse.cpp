// Memory a 24-megapixel 16-bit frame costs on the application's image road, and what stays
// with the process afterwards:
//   1. one frame read from a FITS file, its statistics and display picture made and written as
//      PNG, by velmora-image in a process of its own (peak resident memory, as `time -v` shows);
//   2. the same road in this process: peak while the frame is shown, and what is still resident
//      once it is released;
//   3. a 10-minute stream (2-second frames, 300 of them, without the waits): each frame arrives
//      as bytes, becomes an image, is rendered and replaces the one shown. Peak, and what stays
//      after the last frame is released, with the machine's default bound on kept memory and
//      with the bound a small computer would set (128 MiB).
// Usage: bench_memory_use [--frames N] [--keep DIR]   (numbers in MiB on stdout)
#include "Image.h"
#include "TestFrames.h"
#include "rendering/FrameMemory.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>

namespace {

constexpr int WIDTH = 6000, HEIGHT = 4000;

// Resident and peak resident memory of this process in MiB, from /proc/self/status.
double statusField(const char *name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0)
      return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}
double resident() { return statusField("VmRSS"); }
double peak() { return statusField("VmHWM"); }
// Starts a new peak measurement (the kernel's high-water mark is reset to the current size).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What the viewer does with a frame: statistics, histogram and the display picture.
std::shared_ptr<Image> show(const QByteArray &bytes) {
  auto image = std::make_shared<Image>(bytes, QStringLiteral(".fits"));
  image->histogram();
  image->displayImage();
  return image;
}

QByteArray readFile(const QString &path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

struct Stream {
  double peak = 0, retained = 0, kept = 0;
};

Stream stream(const QByteArray &first, int frames) {
  const double before = resident();
  resetPeak();
  std::shared_ptr<Image> shown;
  for (int frame = 0; frame < frames; ++frame) {
    // Each frame's bytes are new, as a BLOB's are.
    QByteArray bytes(first.constData(), first.size());
    bytes[bytes.size() - 1] = char(frame);
    shown = show(bytes);
  }
  Stream result;
  result.peak = peak() - before;
  shown.reset();
  result.retained = resident() - before;
  result.kept = double(velmora::rendering::keptFrameMemory()) / (1 << 20);
  return result;
}

} // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  int frames = 300;
  QString keep;
  const QStringList arguments = application.arguments();
  for (int i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--frames")
      frames = arguments[i + 1].toInt();
    else if (arguments[i] == "--keep")
      keep = arguments[i + 1];
  }
  QTemporaryDir folder;
  const QString work = keep.isEmpty() ? folder.path() : keep;
  const QString path = work + "/frame.fits";
  {
    const QByteArray fits = velmora::test::toByteArray(
        velmora::test::fitsBytes(velmora::test::starrySky(WIDTH, HEIGHT, 400), WIDTH, HEIGHT));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(fits);
  }

  // 1. velmora-image render in its own process.
  double tool = 0;
  const QString velmoraImage = QCoreApplication::applicationDirPath() + "/../bin/velmora-image";
  if (QFile::exists(velmoraImage)) {
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    QProcess render;
    render.start(velmoraImage, {"render", path, "-o", work + "/frame.png"});
    render.waitForFinished(120000);
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    tool = double(after.ru_maxrss) / 1024.0;
  }

  // 2. One frame in this process.
  const double base = resident();
  resetPeak();
  QByteArray bytes = readFile(path);
  std::shared_ptr<Image> image = show(bytes);
  QImageWriter(work + "/frame-in-process.png").write(image->cached);
  const double onePeak = peak() - base;
  image.reset();
  bytes.clear();
  const double oneRetained = resident() - base;

  // 3. Streams.
  const QByteArray fits = readFile(path);
  const Stream workstation = stream(fits, frames);
  velmora::rendering::setRetainedMemoryLimit(std::size_t(128) << 20);
  const Stream small = stream(fits, frames);

  std::printf("frame: %dx%d 16-bit FITS, %.1f MiB on disk; %d stream frames (%.0f s of 2-second exposures)\n", WIDTH,
              HEIGHT, double(fits.size()) / (1 << 20), frames, frames * 2.0);
  if (tool > 0)
    std::printf("%-58s %8.1f MiB\n", "velmora-image render, peak resident (whole process)", tool);
  std::printf("%-58s %8.1f MiB\n", "one frame in process: peak above start", onePeak);
  std::printf("%-58s %8.1f MiB\n", "one frame in process: resident after release", oneRetained);
  std::printf("%-58s %8.1f MiB\n", "stream, default bound: peak above start", workstation.peak);
  std::printf("%-58s %8.1f MiB (%.0f kept frame memory)\n", "stream, default bound: resident after release",
              workstation.retained, workstation.kept);
  std::printf("%-58s %8.1f MiB\n", "stream, 128 MiB bound: peak above start", small.peak);
  std::printf("%-58s %8.1f MiB (%.0f kept frame memory)\n", "stream, 128 MiB bound: resident after release",
              small.retained, small.kept);
  std::printf("default bound on this machine: %.0f MiB\n",
              double(velmora::rendering::defaultRetainedMemoryLimit()) / (1 << 20));
  return 0;
}
