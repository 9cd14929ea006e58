/*
 * Converts between decimal degrees or hours and sexagesimal text. Formatting reads the
 * "highPrecision" setting on every call; parsing needs no state.
 */
#include "Sexagesimal.h"

#include <QRegularExpression>
#include <QSettings>

#include <cmath>

QString formatSexagesimal(double value, const QString &first, const std::optional<QString> &second) {
  const QString sign = value < 0 ? QStringLiteral("-") : QString();
  const double absolute = std::fabs(value);
  // The parts come from the absolute value, so -0.5 gives "-0" followed by minutes "30" rather
  // than negative minutes.
  const int units = int(absolute);
  const double minutes = (absolute - units) * 60;
  if (!second)
    return QStringLiteral("%1%2%3%4").arg(sign).arg(units).arg(first).arg(int(std::lround(minutes)), 2, 10, QLatin1Char('0'));
  const int wholeMinutes = int(minutes);
  const double seconds = (minutes - wholeMinutes) * 60;
  const QString head = QStringLiteral("%1%2%3%4%5").arg(sign).arg(units).arg(first).arg(wholeMinutes, 2, 10, QLatin1Char('0')).arg(*second);
  if (QSettings().value(QStringLiteral("highPrecision"), true).toBool())
    return head + QString::asprintf("%04.1f", seconds);
  return head + QStringLiteral("%1").arg(int(std::lround(seconds)), 2, 10, QLatin1Char('0'));
}

double parseSexagesimal(const QString &text) {
  static const QRegularExpression separators(QStringLiteral("[: ']"));
  const QStringList parts = text.split(separators);
  double value = 0;
  double divisor = 1;
  for (qsizetype k = 0; k < parts.size() && k < 3; ++k, divisor *= 60) {
    bool ok = false;
    double part = parts[k].toDouble(&ok);
    if (!ok)
      part = 0;
    value += (k == 0 ? std::fabs(part) : part) / divisor;
  }
  // The sign comes from a '-' anywhere in the text because the first part is added as an absolute
  // value; only this way can "-0:30" give -0.5, since "-0" alone carries no sign.
  return text.contains(QLatin1Char('-')) ? -value : value;
}
