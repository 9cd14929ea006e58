/*
 * Keeps the marker colour and two graph colours in file-level variables that start at the same
 * defaults load() falls back to. load() refreshes them from the settings, set() overwrites all
 * three, and secondaryLabel() derives its colour from the current application palette on each
 * call.
 */
#include "ApplicationColors.h"

#include <QApplication>
#include <QPalette>
#include <QSettings>

namespace {

QColor markerColour{Qt::green};
QColor graph1Colour{QColor(10, 132, 255)};
QColor graph2Colour{QColor(255, 69, 58)};

QColor stored(const char *key, const QColor &fallback) {
  const QVariant value = QSettings().value(QLatin1String(key));
  QColor colour = value.value<QColor>();
  // A setting that does not convert straight to a colour but is text, such as a colour name, is
  // parsed.
  if (!colour.isValid() && value.canConvert<QString>())
    colour = QColor::fromString(value.toString());
  return colour.isValid() ? colour : fallback;
}

} // namespace

namespace ApplicationColors {

QColor marker() { return markerColour; }
QColor graph1() { return graph1Colour; }
QColor graph2() { return graph2Colour; }

QColor secondaryLabel() {
  QColor text = QApplication::palette().color(QPalette::WindowText);
  text.setAlphaF(0.5);
  return text;
}

void load() {
  markerColour = stored("markerColor", QColor(Qt::green));
  graph1Colour = stored("graphColor1", QColor(10, 132, 255));
  graph2Colour = stored("graphColor2", QColor(255, 69, 58));
}

void set(const QColor &marker, const QColor &graph1, const QColor &graph2) {
  markerColour = marker;
  graph1Colour = graph1;
  graph2Colour = graph2;
}

} // namespace ApplicationColors
