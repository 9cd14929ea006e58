/*
 * Holds the shared name, version and build: the first two come from QCoreApplication and the build
 * from a compile-time define. Each colour lives in a file-local QColor that starts invalid, so its
 * getter returns the built-in default until a valid colour is set.
 */
#include "ApplicationValues.h"

#include <QCoreApplication>
#include <QSettings>

#ifndef VELMORA_BUILD_NUMBER
// This value is used when the build defines no number.
#define VELMORA_BUILD_NUMBER "1"
#endif

namespace ApplicationValues {

namespace {
QColor marker, graph1, graph2;
}

QString name() { return QCoreApplication::applicationName(); }
QString shortVersion() { return QCoreApplication::applicationVersion(); }
QString build() { return QStringLiteral(VELMORA_BUILD_NUMBER); }

QColor defaultMarkerColor() { return QColor(0x3f, 0xbf, 0x5f); }
QColor defaultGraphColor1() { return QColor(0x4a, 0x8d, 0xff); }
QColor defaultGraphColor2() { return QColor(0xe5, 0x48, 0x4d); }

QColor markerColor() { return marker.isValid() ? marker : defaultMarkerColor(); }
QColor graphColor1() { return graph1.isValid() ? graph1 : defaultGraphColor1(); }
QColor graphColor2() { return graph2.isValid() ? graph2 : defaultGraphColor2(); }
void setMarkerColor(const QColor &colour) { marker = colour; }
void setGraphColor1(const QColor &colour) { graph1 = colour; }
void setGraphColor2(const QColor &colour) { graph2 = colour; }

QColor readColor(const QString &key, const QColor &fallback) {
  const QString text = QSettings().value(key).toString();
  const QColor colour = QColor::fromString(text);
  // "#ff3fbf5f" is accepted. "red" parses but lacks the '#', so it gives the fallback, as does a
  // missing key.
  return text.startsWith(QLatin1Char('#')) && colour.isValid() ? colour : fallback;
}

void storeColor(const QString &key, const QColor &colour) {
  // HexArgb writes "#AARRGGBB" with alpha, which readColor accepts.
  QSettings().setValue(key, colour.name(QColor::HexArgb));
}

QString gpuName() { return {}; }

}  // namespace ApplicationValues
