// Peak memory of opening hostile and huge compressed images: a gzip of zeros (a "bomb") and a
// valid 32768 x 32768 16-bit FITS frame in a few megabytes of gzip. Prints the peak resident
// memory of each open and what the image model made of it.
#include "Image.h"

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

QByteArray gzip(const QByteArray &head, qint64 zeros) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  QByteArray out;
  const QByteArray block(16 << 20, '\0');
  auto feed = [&](const QByteArray &bytes, int flush) {
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    do {
      static char chunk[1 << 20];
      stream.next_out = reinterpret_cast<Bytef *>(chunk);
      stream.avail_out = sizeof chunk;
      deflate(&stream, flush);
      out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
    } while (stream.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (qint64 left = zeros; left > 0; left -= block.size())
    feed(block.left(qsizetype(std::min<qint64>(left, block.size()))), Z_NO_FLUSH);
  feed(QByteArray(), Z_FINISH);
  deflateEnd(&stream);
  return out;
}

QByteArray fitsHeader(int width, int height) {
  QByteArray header;
  auto card = [&](const QByteArray &text) { header += text.leftJustified(80, ' '); };
  card("SIMPLE  =                    T");
  card("BITPIX  =                   16");
  card("NAXIS   =                    2");
  card("NAXIS1  = " + QByteArray::number(width).rightJustified(20, ' '));
  card("NAXIS2  = " + QByteArray::number(height).rightJustified(20, ' '));
  card("END");
  return header.leftJustified(2880, ' ');
}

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
