// velmora-image: what the application sees in an image file.
//   info FILE        geometry, bit depth, format, colour-filter code, header rows
//   stats FILE       the sampled statistics and automatic points
//   star FILE X Y    centroid, FWHM, HFD and peak of the star near X, Y (y from the bottom)
#include "Image.h"

#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <map>

namespace {

QTextStream out(stdout);
QTextStream err(stderr);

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
  if (image->size == 0 && image->metadata.isEmpty()) {
    err << "cannot decode " << path << "\n";
    return nullptr;
  }
  return image;
}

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
  image->histogram();
  out << "min: " << image->min << "\nmax: " << image->max << "\naverage: " << image->average << "\n";
  out << "median: " << image->median << "\nq1: " << image->q1 << "\nq3: " << image->q3 << "\n";
  out << "autoBlackPoint: " << image->autoBlackPoint << "\nautoWhitePoint: " << image->autoWhitePoint << "\n";
  return 0;
}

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

} // namespace

int main(int argc, char **argv) {

  QCoreApplication application(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
  QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
  const std::map<QString, std::function<int(const QStringList &)>> commands = {
      {QStringLiteral("info"), info}, {QStringLiteral("stats"), stats}, {QStringLiteral("star"), star}};
  QStringList args = application.arguments().mid(1);
  const auto command = commands.find(args.value(0));
  if (command == commands.end() || args.size() < 2) {
    err << "usage: velmora-image info FILE | stats FILE | star FILE X Y\n";
    return 2;
  }
  return command->second(args.mid(1));
}
