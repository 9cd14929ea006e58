#pragma once
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The installed data directory (share/velmora), found relative to the executable so a build tree
// runs without installing; VELMORA_DATA_DIR overrides it.
QString dataDirectory();

// The application's SVG icons (resources/icons/<name>.svg). Toolbar icons are monochrome templates
// that are drawn in a given colour; the state lights carry their own colours.
namespace Icons {
QIcon icon(const QString &name);
// The icon drawn in one colour (the template image in that colour), at the given size in pixels.
QPixmap tinted(const QString &name, const QColor &colour, int size = 24);
QIcon tintedIcon(const QString &name, const QColor &colour, int size = 24);
// "StateIdle", "StateOk", "StateBusy" or "StateAlert" for a property state 0..3.
QIcon stateLight(int state);
}  // namespace Icons
