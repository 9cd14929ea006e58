/*
 * Finds the installed data directory and draws the SVG icons in it. Plain icons load straight from
 * their files. Tinted pixmaps are rendered at twice the requested size and then recoloured, and
 * the state lights pick one of four named icons.
 */
#include "Resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

QString dataDirectory() {
  // A non-empty VELMORA_DATA_DIR wins; an empty value counts as unset and falls through to the
  // path beside the executable.
  const QString overridden = qEnvironmentVariable("VELMORA_DATA_DIR");
  if (!overridden.isEmpty())
    return overridden;
  // cleanPath folds the "..", so for an executable in <prefix>/bin the result is
  // <prefix>/share/velmora.
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/velmora"));
}

namespace Icons {

static QString iconPath(const QString &name) { return dataDirectory() + QStringLiteral("/icons/") + name + QStringLiteral(".svg"); }

QIcon icon(const QString &name) { return QIcon(iconPath(name)); }

QPixmap tinted(const QString &name, const QColor &colour, int size) {
  const qreal ratio = 2.0;  // sharp on high-density screens; Qt scales down elsewhere
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(iconPath(name));
  // A missing or unreadable file gives a null pixmap, which callers can test with isNull.
  if (!renderer.isValid())
    return {};
  QPainter painter(&pixmap);
  renderer.render(&painter);
  // SourceIn keeps the alpha already drawn and replaces the colour of every covered pixel with the
  // tint, so a template of any colour comes out in one colour while transparent pixels stay
  // transparent.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), colour);
  painter.end();
  // With the ratio set, a size of 24 yields a 48 × 48 pixmap that lays out as 24 × 24.
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

QIcon tintedIcon(const QString &name, const QColor &colour, int size) { return QIcon(tinted(name, colour, size)); }

QIcon stateLight(int state) {
  static const char *names[] = {"StateIdle", "StateOk", "StateBusy", "StateAlert"};
  // A state outside 0..3 falls back to index 0, so -1 and 4 both give StateIdle.
  return icon(QLatin1String(names[state >= 0 && state < 4 ? state : 0]));
}

}  // namespace Icons
