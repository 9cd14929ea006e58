// Peak memory of opening hostile and huge compressed images: a gzip of zeros (a "bomb") and a
// valid 32768 x 32768 16-bit FITS frame in a few megabytes of gzip. Prints the peak resident
// memory of each open and what the image model made of it.
#include "Image.h"
#include "TestFrames.h"

#include <QCoreApplication>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {
long statusKb(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::atol(line.c_str() + prefix.size());
  return -1;
}

// The smallest file for the most zeros: what an attacker would send.
QByteArray gzip(const QByteArray &head, qint64 zeros) {
  return velmora::test::gzipWithZeros(head, zeros, Z_BEST_COMPRESSION, 9);
}
using velmora::test::fitsHeader;

void probe(const char *name, const QByteArray &bytes) {
  std::ofstream("/proc/self/clear_refs") << "5"; // peak resident memory starts again from here
  const long before = statusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  long width = 0;
  QString error;
  {
    Image image(bytes, QStringLiteral(".fits"));
    width = image.width;
    error = image.error;
  }
  std::printf("%s (%.1f MB of gzip): peak +%ld MB, %.1f s, width %ld, error '%s'\n", name, bytes.size() / 1048576.0,
              (statusKb("VmHWM") - before) / 1024,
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
