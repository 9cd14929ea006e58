#pragma once
#include <QColor>
#include <QString>

// Values every part of the application shares: the application's name, version and build, and the
// colours of markers and graphs (replaced at launch by the stored preferences and when the
// preferences sheet is applied). Main thread.
namespace ApplicationValues {
QString name();
QString shortVersion();
QString build();

QColor markerColor();
QColor graphColor1();
QColor graphColor2();
void setMarkerColor(const QColor &colour);
void setGraphColor1(const QColor &colour);
void setGraphColor2(const QColor &colour);

QColor defaultMarkerColor();
QColor defaultGraphColor1();
QColor defaultGraphColor2();

// Colours in the preferences: "#AARRGGBB" text; what cannot be read gives the fallback.
QColor readColor(const QString &key, const QColor &fallback);
void storeColor(const QString &key, const QColor &colour);

// The GPU device's name; none on these machines ("useGPU" stays a preference).
QString gpuName();
}  // namespace ApplicationValues
