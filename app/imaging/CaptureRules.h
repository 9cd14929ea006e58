#pragma once
// The capture panel's arithmetic and text rules, free of widgets and of the bus so they can be
// checked on their own: file-name prefixes, sub-frames, battery icons, lens data, cooler alert
// texts, camera clock text and numbered saving.

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QMap>
#include <QRectF>
#include <QString>

#include <optional>

namespace capture {

// A label as part of a file name, cleaned the way shutter speeds always were: "/" and "\\"
// become "|" (1/125 gives 1|125), runs of dots shrink to one (no ".." for a camera to refuse or a
// path to climb), control characters become "_".
QString fileNamePart(QString text);

// What the prefix is made of, read from the panel when a recording starts.
struct PrefixParts {
  QString base = QStringLiteral("IMG"); // the prefix field
  bool encodeFrameType = true, encodeMode = true, encodeFilter = true;
  bool encodeTemperature = false, encodeOffset = false, encodeGain = false, encodeDuration = true;
  QString frameType;
  bool modeEnabled = false;
  QString mode;
  bool filterEnabled = false; // the filter list exists and is enabled
  QString filter;
  bool coolerEnabled = false;
  QString coolerText;
  bool offsetEnabled = false;
  double offset = 0;
  bool gainEnabled = false;
  double gain = 0;
  bool bulb = true;
  double exposure = 1;               // the exposure combo, seconds
  bool shutterListVisible = false;
  std::optional<QString> shutterTitle; // the selected shutter entry, if any
  bool shutterTextVisible = false;
  QString shutterText;
};
QString composePrefix(const PrefixParts &parts);

// The viewer's marker (image pixels, origin bottom left) as a sensor sub-frame; no marker
// restores the full sensor.
struct SensorFrame {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const SensorFrame &) const = default;
};
SensorFrame frameFromMarker(const std::optional<QRectF> &marker, int frameLeft, int frameTop, int frameHeight,
                            int horizontalBin, int verticalBin, int ccdWidth, int ccdHeight);

// The battery icon for a level in percent; an invalid tint means none.
struct BatteryIcon {
  QString image;
  QColor tint;
};
BatteryIcon batteryIcon(double level);

// Lens data in centimetres from the camera against the stored telescope (metres): known camera
// values become the preferences, unknown ones are sent from the preferences.
struct LensSync {
  std::optional<double> aperture, focalLength; // new preference values, metres
  QMap<QString, double> send;                  // items to set on the camera, centimetres
};
LensSync syncLens(double apertureCm, double focalLengthCm, double apertureM, double focalLengthM);

// The question asked when recording starts while the cooler still moves.
struct CoolerAlert {
  QString message, informative;
};
CoolerAlert coolerAlert(double target, double current, bool fahrenheit);

// A viewer stretch point as a JPEG level: 8-bit sliders give it as it is, wider ones are scaled
// down by 255. The top of the 16-bit range (65280) would give 256, so the level stops at 255.
double jpegLevel(int sliderValue, int sliderMaximum);

// Camera clock text: local time with its UTC offset, e.g. 2026-12-12T22:41:09+0100.
QString hostTimeText(const QDateTime &time);

// The path the k-th candidate of a numbered template takes ("name_000.ext" → "name_00k.ext");
// a template without that shape stays as it is.
QString numberedCandidate(const QString &templatePath, int counter);

// Writes bytes under the first free numbered name in `folder`. A name given by a server is
// reduced to a plain file name first, and an existing file is never replaced. Returns the path
// written, or nothing with `error` set.
std::optional<QString> saveNumbered(const QString &folder, const QByteArray &bytes, const QString &name,
                                    const QString &prefix, const QString &suffix, QString *error = nullptr);

} // namespace capture
