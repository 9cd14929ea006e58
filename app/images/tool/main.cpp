// velmora-image: what the application sees in an image file.
//   info FILE        geometry, bit depth, format, colour-filter code, header rows
//   stats FILE       the sampled statistics and automatic points
//   star FILE X Y    centroid, FWHM, HFD and peak of the star near X, Y (y from the bottom)
//   render FILE -o OUT.png|jpeg [--black N --white N] [--debayer RGGB|GRBG|GBRG|BGGR] [--awb]
//                    the display picture (automatic points unless given)
#include "FITSImageRep.h"
#include "Image.h"

#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

namespace {

// Every command prints through these two streams: results go to standard output and diagnostics to
// standard error.
QTextStream out(stdout);
QTextStream err(stderr);

// Reads the whole file into memory and decodes it into an Image, or prints why and returns null.
// The suffix tells the decoder the format. For "m31.fits.gz" the suffix is "gz" at first, so the
// inner name "m31.fits" is used instead and gives ".fits". A name without a suffix passes a null
// string.
std::unique_ptr<Image> load(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    err << "cannot read " << path << ": " << file.errorString() << "\n";
    return nullptr;
  }
  QString suffix = QFileInfo(path).suffix();
  if (suffix.compare(QLatin1String("gz"), Qt::CaseInsensitive) == 0)
    suffix = QFileInfo(QFileInfo(path).completeBaseName()).suffix();
  auto image = std::make_unique<Image>(file.readAll(), suffix.isEmpty() ? QString() : "." + suffix);
  // Decoding counts as failed only when there are neither pixels nor header rows, so a file with a
  // header alone still loads for info.
  if (image->size == 0 && image->metadata.isEmpty()) {
    err << "cannot decode " << path << (image->error.isEmpty() ? QString() : ": " + image->error) << "\n";
    return nullptr;
  }
  // Nothing here sends or saves the file's own bytes: once decoded, the copy of the file goes
  // unless a bitmap points into it (then it stays with that bitmap).
  image->data = QByteArray();
  // Each extension unit holds its own copy of the bytes and drops it the same way.
  for (const std::shared_ptr<Image> &unit : image->extensions)
    unit->data = QByteArray();
  // The original representation keeps a copy of its own only when it is FITS. Other
  // representations are left as they are.
  if (auto *fits = dynamic_cast<FITSImageRep *>(image->originalImageRep.get()))
    fits->data = QByteArray();
  return image;
}

// Without an original representation, bitsPerSample and samplesPerPixel print as 0. Header rows
// print joined with " | ", and each property prints as its group, key and value.
int info(const QStringList &args) {
  auto image = load(args.value(0));
  if (!image)
    return 1;
  const ImageRep *rep = image->originalImageRep.get();
  out << "format: " << image->format << "\n";
  out << "width: " << image->width << "\nheight: " << image->height << "\n";
  out << "bitsPerPixel: " << image->bitsPerPixel << "\n";
  out << "bitsPerSample: " << (rep ? rep->bitsPerSample : 0) << "\n";
  out << "samplesPerPixel: " << (rep ? rep->samplesPerPixel : 0) << "\n";
  out << "debayer: " << image->_debayer << "\n";
  if (!image->name.isNull())
    out << "name: " << image->name << "\n";
  out << "extensions: " << image->extensions.size() << "\n";
  for (const QStringList &row : image->metadata)
    out << row.join(QLatin1String(" | ")) << "\n";
  for (auto it = image->properties.cbegin(); it != image->properties.cend(); ++it) {
    const QVariantMap group = it.value().toMap();
    for (auto entry = group.cbegin(); entry != group.cend(); ++entry)
      out << it.key() << " " << entry.key() << ": " << entry.value().toString() << "\n";
  }
  return 0;
}

int stats(const QStringList &args) {
  auto image = load(args.value(0));
  if (!image)
    return 1;
  // histogram() fills min, max, average, the quartiles and the automatic points read below. None
  // of them is computed until it runs.
  image->histogram();
  out << "min: " << image->min << "\nmax: " << image->max << "\naverage: " << image->average << "\n";
  out << "median: " << image->median << "\nq1: " << image->q1 << "\nq3: " << image->q3 << "\n";
  out << "autoBlackPoint: " << image->autoBlackPoint << "\nautoWhitePoint: " << image->autoWhitePoint << "\n";
  return 0;
}

// Coordinates that do not parse read as 0. frameDigest looks for a star near the point and returns
// its centroid. The profile is then measured at that centroid, and its lines are left out when no
// profile comes back.
int star(const QStringList &args) {
  if (args.size() < 3) {
    err << "usage: velmora-image star FILE X Y\n";
    return 2;
  }
  auto image = load(args.value(0));
  if (!image)
    return 1;
  const double x = args.value(1).toDouble(), y = args.value(2).toDouble();
  const auto centre = image->frameDigest(x, y);
  if (!centre) {
    err << "no star near " << x << ", " << y << "\n";
    return 1;
  }
  out << "x: " << centre->x() << "\ny: " << centre->y() << "\n";
  if (const auto profile = image->starProfile(centre->x(), centre->y()))
    out << "fwhm: " << profile->fwhm << "\nhfd: " << profile->hfd << "\npeak: " << profile->peak << "\n";
  return 0;
}

// Options follow FILE, which is at index 0. "--awb" stands alone, and every other option takes the
// next argument as its value, so "-o out.png --black 100" reads as two pairs. An unknown option, a
// missing output, an unparsable number or an unknown pattern ends the loop and prints usage.
int render(const QStringList &args) {
  const std::map<QString, int> patterns = {{QStringLiteral("RGGB"), COLOR_FILTER_RGGB},
                                           {QStringLiteral("GBRG"), COLOR_FILTER_GBRG},
                                           {QStringLiteral("GRBG"), COLOR_FILTER_GRBG},
                                           {QStringLiteral("BGGR"), COLOR_FILTER_BGGR}};
  QString output;
  std::optional<int> black, white, debayer;
  bool awb = false, ok = true;
  for (int i = 1; i < args.size() && ok; ++i) {
    const QString &option = args[i];
    const QString value = args.value(i + 1);
    if (option == QLatin1String("--awb")) {
      awb = true;
      continue;
    }
    ++i;
    if (option == QLatin1String("-o") && !value.isEmpty())
      output = value;
    else if (option == QLatin1String("--black"))
      black = value.toInt(&ok);
    else if (option == QLatin1String("--white"))
      white = value.toInt(&ok);
    else if (option == QLatin1String("--debayer") && patterns.count(value.toUpper()))
      debayer = patterns.at(value.toUpper());
    else
      ok = false;
  }
  if (!ok || output.isEmpty()) {
    err << "usage: velmora-image render FILE -o OUT.png|jpeg [--black N --white N] "
           "[--debayer RGGB|GRBG|GBRG|BGGR] [--awb]\n";
    return 2;
  }
  auto image = load(args.value(0));
  if (!image)
    return 1;
  // A forced pattern empties the cached histogram, so histogram() recomputes with the new
  // debayering instead of returning the old result.
  if (debayer) {
    image->_debayer = *debayer;
    image->cachedHistogram = QImage();
  }
  // White balance and pattern are set before histogram() because the automatic points it computes
  // are used next as defaults for any point not given.
  image->_awb = awb;
  image->histogram();
  image->_blackPoint = black.value_or(image->autoBlackPoint);
  image->_whitePoint = white.value_or(image->autoWhitePoint);
  // Emptying the cached picture makes displayImage render again with the points just set.
  image->cached = QImage();
  const QImage picture = image->displayImage();
  if (picture.isNull()) {
    err << "nothing to render in " << args.value(0) << "\n";
    return 1;
  }
  // QImageWriter picks the format from the output's suffix. An unsupported suffix fails here with
  // the writer's message.
  QImageWriter writer(output);
  if (!writer.write(picture)) {
    err << "cannot write " << output << ": " << writer.errorString() << "\n";
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {

  QCoreApplication application(argc, argv);
  // QSettings objects opened later use these names.
  QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
  QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
  const std::map<QString, std::function<int(const QStringList &)>> commands = {
      {QStringLiteral("info"), info}, {QStringLiteral("stats"), stats}, {QStringLiteral("star"), star},
      {QStringLiteral("render"), render}};
  QStringList args = application.arguments().mid(1);
  const auto command = commands.find(args.value(0));
  // An unknown command or a missing FILE ends with usage and exit code 2. Decoding and writing
  // failures return 1.
  if (command == commands.end() || args.size() < 2) {
    err << "usage: velmora-image info FILE | stats FILE | star FILE X Y | render FILE -o OUT.png ...\n";
    return 2;
  }
  // The handler gets FILE and what follows it, without the command word.
  return command->second(args.mid(1));
}
