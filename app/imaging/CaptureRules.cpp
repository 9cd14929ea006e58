/*
 * Rules for the capture panel that need no widgets: cleaning text for file names, building the
 * recording prefix from it, sub-frame arithmetic, choosing a battery icon, reconciling lens data,
 * cooler alert texts, JPEG levels, the camera clock string and numbered saving that never
 * overwrites. Each function works only on its arguments, and saveNumbered is the only one that
 * touches the file system.
 */
#include "CaptureRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace capture {

QString fileNamePart(QString text) {
  for (QChar &c : text) {
    if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
      c = QLatin1Char('|');
    else if (c.category() == QChar::Other_Control)
      c = QLatin1Char('_');
  }
  // Replace makes one pass over non-overlapping pairs, so "..." becomes ".." and needs a second
  // round to reach "."; the loop repeats until no pair remains.
  while (text.contains(QLatin1String("..")))
    text.replace(QLatin1String(".."), QLatin1String("."));
  return text;
}

QString composePrefix(const PrefixParts &p) {
  // Every part comes from a label or a field: each is cleaned on its own, and the whole once more
  // (dots of neighbouring parts could meet).
  QString prefix = fileNamePart(p.base);
  // Spaces become underscores before cleaning, so a mode "RAW 16" gives "RAW_16".
  auto underscored = [](QString text) { return fileNamePart(text.replace(QLatin1Char(' '), QLatin1Char('_'))); };
  if (p.encodeFrameType)
    prefix += QLatin1Char('_') + fileNamePart(p.frameType);
  if (p.encodeMode && p.modeEnabled)
    prefix += QLatin1Char('_') + underscored(p.mode);
  if (p.encodeFilter && p.filterEnabled)
    prefix += QLatin1Char('_') + underscored(p.filter);
  if (p.encodeTemperature && p.coolerEnabled)
    prefix += QLatin1Char('_') + fileNamePart(p.coolerText);
  // Numbers are rounded to whole units: an offset of 10.4 gives "_10".
  if (p.encodeOffset && p.offsetEnabled)
    prefix += QString::asprintf("_%.0f", p.offset);
  if (p.encodeGain && p.gainEnabled)
    prefix += QString::asprintf("_%.0f", p.gain);
  if (p.encodeDuration) {
    if (p.bulb) {
      // Bulb exposures under one second keep four decimals, so 0.5 gives "_0.5000s"; 30 gives
      // "_30s". With base "IMG", frame type "Light" and every other part off, the prefix is
      // "IMG_Light_30s".
      prefix += p.exposure < 1 ? QString::asprintf("_%.4fs", p.exposure) : QString::asprintf("_%.0fs", p.exposure);
    } else {
      std::optional<QString> speed;
      // A visible shutter list with nothing selected counts as "0". A timed speed such as "1/125"
      // becomes "1|125s", and a speed that already ends in "s" keeps it as it is.
      if (p.shutterListVisible)
        speed = p.shutterTitle.value_or(QStringLiteral("0"));
      else if (p.shutterTextVisible)
        speed = p.shutterText;
      if (speed) {
        QString text = fileNamePart(*speed);
        if (!text.endsWith(QLatin1Char('s')))
          text += QLatin1Char('s');
        prefix += QLatin1Char('_') + text;
      }
    }
  }
  return fileNamePart(prefix);
}

SensorFrame frameFromMarker(const std::optional<QRectF> &marker, int frameLeft, int frameTop, int frameHeight,
                            int horizontalBin, int verticalBin, int ccdWidth, int ccdHeight) {
  if (!marker)
    return {0, 0, ccdWidth, ccdHeight};
  // Example with marker x 10, y 20, width 30, height 40, both bins 2, frameLeft 100, frameTop 50
  // and frameHeight 1000: bottom is 60, left is 120, top is 50 + 1000 − 120 = 930, width is 60 and
  // height is 80. int() drops fractions.
  const int x = int(marker->x()), w = int(marker->width()), h = int(marker->height());
  const int bottom = int(marker->y() + marker->height());
  return {frameLeft + x * horizontalBin, frameTop + frameHeight - bottom * verticalBin, w * horizontalBin,
          h * verticalBin};
}

BatteryIcon batteryIcon(double v) {
  const QColor green(Qt::green), orange(QStringLiteral("orange")), red(Qt::red);
  // The thresholds are strict: 75 gives "Bat75", 50 gives "Bat50", and 0 or less gives "Bat0".
  if (v > 75)
    return {QStringLiteral("Bat100"), green};
  if (v > 50)
    return {QStringLiteral("Bat75"), green};
  if (v > 25)
    return {QStringLiteral("Bat50"), orange};
  if (v > 0)
    return {QStringLiteral("Bat25"), red};
  return {QStringLiteral("Bat0"), red};
}

LensSync syncLens(double apertureCm, double focalLengthCm, double apertureM, double focalLengthM) {
  LensSync sync;
  // A camera value above zero wins and is converted to metres, so 8 cm gives 0.08. A zero or
  // negative value is replaced by the stored one in centimetres, so 0.5 m sends 50.
  if (apertureCm > 0)
    sync.aperture = apertureCm / 100;
  else
    sync.send.insert(QStringLiteral("APERTURE"), apertureM * 100);
  if (focalLengthCm > 0)
    sync.focalLength = focalLengthCm / 100;
  else
    sync.send.insert(QStringLiteral("FOCAL_LENGTH"), focalLengthM * 100);
  return sync;
}

CoolerAlert coolerAlert(double target, double current, bool fahrenheit) {
  const QString unit = fahrenheit ? QStringLiteral(" °F") : QStringLiteral(" °C");
  // The shown number is truncated after conversion: −10 °C shows as 14 °F, and −12.5 °C shows as
  // −22 °F.
  auto shown = [&](double celsius) { return QString::number(int(fahrenheit ? celsius * 1.8 + 32 : celsius)); };
  return {QStringLiteral("The cooler has not reached the target temperature ") + shown(target) + unit,
          QStringLiteral("The current temperature is ") + shown(current) + unit};
}

double jpegLevel(int sliderValue, int sliderMaximum) {
  if (sliderMaximum == 255)
    return sliderValue;
  // For example, 32640 on a wider slider gives 128.
  return std::min(255.0, sliderValue / 255.0);
}

QString hostTimeText(const QDateTime &time) {
  // offsetFromUtc is in seconds, so −18000 gives "-0500" and 19800 gives "+0530". The C locale
  // keeps the digits plain whatever the user's locale is.
  const int offset = time.offsetFromUtc();
  const int minutes = std::abs(offset) / 60;
  return QLocale::c().toString(time, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) +
         QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

QString numberedCandidate(const QString &templatePath, int counter) {
  // The greedy first group makes the rightmost "_digits." that matches the counter.
  // "IMG_Light_000.fits" with counter 7 gives "IMG_Light_007.fits". The digits may be absent
  // ("a_.fits" gives "a_001.fits"), and counters over 999 simply use more digits.
  static const QRegularExpression pattern(QStringLiteral("^(.*)_([0-9]*)\\.(.*)$"),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch match = pattern.match(templatePath);
  if (!match.hasMatch())
    return templatePath;
  return match.captured(1) + QString::asprintf("_%03d.", counter) + match.captured(3);
}

std::optional<QString> saveNumbered(const QString &folder, const QByteArray &bytes, const QString &name,
                                    const QString &prefix, const QString &suffix, QString *error) {
  QString file;
  if (name.isNull()) {
    // The suffix is the format a server named: the whole stays one plain name in the folder.
    file = fileNamePart(prefix + QStringLiteral("_000") + suffix);
  } else {
    // Whatever the server sent, only its last path component is used, inside the folder.
    file = QFileInfo(QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'))).fileName();
    if (file.isEmpty() || file == QLatin1String(".") || file == QLatin1String("..")) {
      if (error)
        *error = QStringLiteral("Invalid file name");
      return std::nullopt;
    }
  }
  const QString templatePath = folder + QLatin1Char('/') + file;
  QString last;
  // Counters run from 1 to 999999. A candidate that exists is skipped before opening; if every
  // candidate exists, the error names the template.
  for (int counter = 1; counter <= 999999; ++counter) {
    const QString path = numberedCandidate(templatePath, counter);
    if (path == last && counter > 1)
      break; // the name has no number to change: only the one try
    last = path;
    if (QFileInfo::exists(path))
      continue;
    QFile out(path);
    // NewOnly: a file created meanwhile by someone else is never replaced.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      if (out.exists())
        continue;
      if (error)
        *error = QStringLiteral("Failed to save image to %1 (%2)").arg(path, out.errorString());
      return std::nullopt;
    }
    // A short write or a failed flush removes the partly written file, so no truncated image stays
    // under the numbered name.
    if (out.write(bytes) != bytes.size() || !out.flush()) {
      if (error)
        *error = QStringLiteral("Failed to save image to %1 (%2)").arg(path, out.errorString());
      out.close();
      out.remove();
      return std::nullopt;
    }
    return path;
  }
  if (error)
    *error = QStringLiteral("No free file name for %1").arg(templatePath);
  return std::nullopt;
}

} // namespace capture
