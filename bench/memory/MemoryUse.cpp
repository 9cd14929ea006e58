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
// Each part runs in a process of its own, so that one does not count what another left behind.
// Siril's command line is measured on the same frame when it is installed.
// Usage: bench_memory_use [--frames N] [--keep DIR]   (numbers in MiB on stdout)
#include "Image.h"
#include "ProcStatus.h"
#include "TestFrames.h"
#include "rendering/FrameMemory.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int WIDTH = 6000, HEIGHT = 4000;

// Resident and peak resident memory of this process in MiB, from /proc/self/status.
double statusField(const char *name) {
  const long kb = velmora::test::procStatus(name);
  return kb < 0 ? 0 : kb / 1024.0;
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

// One scenario in this process (started for it alone, so that nothing before it counts):
// peak above the resident size at its start, resident after the last frame is released, and
// the frame memory kept then, in MiB.
void scenario(const QString &name, const QString &path, int frames, std::size_t bound) {
  if (bound)
    velmora::rendering::setRetainedMemoryLimit(bound);
  const QByteArray fits = readFile(path);
  const double before = resident();
  resetPeak();
  if (name == "one") {
    QByteArray bytes = readFile(path);
    std::shared_ptr<Image> image = show(bytes);
    QImageWriter(QFileInfo(path).absolutePath() + "/frame-in-process.png").write(image->cached);
  } else {
    std::shared_ptr<Image> shown;
    for (int frame = 0; frame < frames; ++frame) {
      // Each frame's bytes are new, as a BLOB's are; the newest replaces the one shown.
      QByteArray bytes(fits.constData(), fits.size());
      bytes[bytes.size() - 1] = char(frame);
      shown = show(bytes);
    }
  }
  const double high = peak() - before;
  std::printf("%.1f %.1f %.1f\n", high, resident() - before, double(velmora::rendering::keptFrameMemory()) / (1 << 20));
}

// Peak resident memory of a child program, in MiB (its own, from wait4); 0 when it fails.
double childPeak(const QString &program, const QStringList &arguments) {
  std::vector<QByteArray> storage{QFile::encodeName(program)};
  for (const QString &argument : arguments)
    storage.push_back(argument.toLocal8Bit());
  std::vector<char *> argv;
  for (QByteArray &argument : storage)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0)
    return 0;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 0;
  return double(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char **argv) {
  // Parts run as children of this process; a child's peak starts from what this process had
  // when it started the child, so this process stays small (no frame, no GUI).
  const std::vector<std::string> given(argv + 1, argv + argc);
  const auto at = std::find(given.begin(), given.end(), "--scenario");
  if (at != given.end() && given.end() - at >= 4) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
      qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv); // the histogram picture takes the palette's text colour
    const QString name = QString::fromStdString(at[1]), path = QString::fromStdString(at[2]);
    const auto frames = std::find(given.begin(), given.end(), "--frames");
    if (name == "write") {
      const QByteArray fits = velmora::test::toByteArray(
          velmora::test::fitsBytes(velmora::test::starrySky(WIDTH, HEIGHT, 400), WIDTH, HEIGHT));
      QFile file(path);
      return file.open(QIODevice::WriteOnly) && file.write(fits) == fits.size() ? 0 : 1;
    }
    scenario(name, path, frames != given.end() && frames + 1 != given.end() ? std::stoi(frames[1]) : 300,
             std::size_t(std::stoll(at[3])) << 20);
    return 0;
  }
  QCoreApplication application(argc, argv);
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
  if (childPeak(QCoreApplication::applicationFilePath(), {"--scenario", "write", path, "0"}) == 0) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return 1;
  }
  std::printf("frame: %dx%d 16-bit FITS, %.1f MiB on disk; stream of %d frames (%.0f s of 2-second exposures, "
              "run without the waits)\n",
              WIDTH, HEIGHT, double(QFileInfo(path).size()) / (1 << 20), frames, frames * 2.0);
  std::printf("default bound on kept memory on this machine: %.0f MiB\n\n",
              double(velmora::rendering::defaultRetainedMemoryLimit()) / (1 << 20));

  // Whole processes.
  const QString bin = QCoreApplication::applicationDirPath() + "/../bin/";
  const double tool = childPeak(bin + "velmora-image", {"render", path, "-o", work + "/frame.png"});
  std::printf("%-62s %7.1f MiB\n", "velmora-image render (read, statistics, stretch, PNG): peak", tool);
  // Siril's command line for the same load, stretch and save, when it is installed.
  if (!QStandardPaths::findExecutable("siril-cli").isEmpty()) {
    QFile script(work + "/stretch.ssf");
    script.open(QIODevice::WriteOnly);
    script.write("requires 1.0.0\nload frame\nmtf 0.02 0.25 1\nsavepng siril\n");
    script.close();
    qputenv("HOME", work.toUtf8());
    const double siril = childPeak("siril-cli", {"-d", work, "-s", script.fileName()});
    if (siril > 0)
      std::printf("%-62s %7.1f MiB\n", "siril-cli load + mtf + savepng: peak", siril);
  }

  // The road inside a process, one scenario per child.
  struct Run {
    const char *title;
    QStringList arguments;
  } runs[] = {
      {"one frame shown", {"--scenario", "one", path, "0"}},
      {"stream, default bound", {"--frames", QString::number(frames), "--scenario", "stream", path, "0"}},
      {"stream, 128 MiB bound (small computer)", {"--frames", QString::number(frames), "--scenario", "stream", path, "128"}},
  };
  std::printf("\n%-40s %10s %22s %12s\n", "in process (MiB above its start)", "peak", "resident after release",
              "kept frames");
  for (const Run &run : runs) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), run.arguments);
    child.waitForFinished(1800000);
    const QStringList values = QString::fromUtf8(child.readAllStandardOutput()).split(' ', Qt::SkipEmptyParts);
    if (values.size() == 3)
      std::printf("%-40s %10.1f %22.1f %12.1f\n", run.title, values[0].toDouble(), values[1].toDouble(),
                  values[2].toDouble());
  }
  return 0;
}
