// Peak memory of opening hostile and huge compressed images: a gzip of zeros (a "bomb") and a
// valid 32768 x 32768 16-bit FITS frame in a few megabytes of gzip. Prints the peak resident
// memory of each open and what the image model made of it.
#include "Image.h"
#include "TestFrames.h"
#include "ProcStatus.h"

#include <QCoreApplication>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {
using velmora::test::procStatus;

// The smallest file for the most zeros: what an attacker would send.
QByteArray gzip(const QByteArray &head, qint64 zeros) {
  return velmora::test::gzipWithZeros(head, zeros, Z_BEST_COMPRESSION, 9);
}
using velmora::test::fitsHeader;

void probe(const char *name, const QByteArray &bytes) {
  std::ofstream("/proc/self/clear_refs") << "5"; // peak resident memory starts again from here
  const long before = procStatus("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  long width = 0;
  QString error;
  {
    Image image(bytes, QStringLiteral(".fits"));
    width = image.width;
    error = image.error;
  }
  std::printf("%s (%.1f MB of gzip): peak +%ld MB, %.1f s, width %ld, error '%s'\n", name, bytes.size() / 1048576.0,
              (procStatus("VmHWM") - before) / 1024,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), width,
              error.toUtf8().constData());
  std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv) {
  QCoreApplication application(argc, argv);
  probe("gzip of 5 GiB of zeros", gzip(QByteArray(), qint64(5) << 30));
  probe("32768 x 32768 16-bit FITS", gzip(fitsHeader(32768, 32768), qint64(2) << 30));
  return 0;
}
