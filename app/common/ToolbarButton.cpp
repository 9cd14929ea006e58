/*
 * Keeps a checkable tool button's icon and title in one colour. Every change of image, tag,
 * checked state or enabled state goes through refresh, which asks drawingColour for the colour,
 * re-renders the tinted template and recolours the title text to match.
 */
#include "ToolbarButton.h"

#include "Resources.h"

#include <QApplication>
#include <QEvent>

ToolbarButton::ToolbarButton(const QString &imageName, const QString &title, int tag, QWidget *parent)
    : QToolButton(parent), _imageName(imageName), _tag(tag) {
  setCheckable(true);
  setText(title);
  setToolTip(title);
  setAutoRaise(true);
  // toggled drives refresh, so setChecked from code recolours the button just as a click does.
  connect(this, &QToolButton::toggled, this, &ToolbarButton::refresh);
  refresh();
}

void ToolbarButton::setImageName(const QString &name) {
  _imageName = name;
  refresh();
}

void ToolbarButton::setTag(int tag) {
  _tag = tag;
  refresh();
}

QColor ToolbarButton::drawingColour() const {
  const QPalette base = QApplication::palette(this);
  // Both conditions are needed: a checked button with any tag other than 1 stays in the
  // control-text colour.
  return isChecked() && _tag == 1 ? base.color(QPalette::Highlight) : base.color(QPalette::ButtonText);
}

void ToolbarButton::changeEvent(QEvent *event) {
  QToolButton::changeEvent(event);
  // Enabling or disabling does not emit toggled, so the enabled-state change is caught here.
  if (event->type() == QEvent::EnabledChange)
    refresh();
}

void ToolbarButton::refresh() {
  const QColor colour = drawingColour();
  const QColor disabled = QApplication::palette(this).color(QPalette::Disabled, QPalette::ButtonText);
  // A disabled button draws its image in the palette's disabled text colour, whatever its checked
  // state.
  setIcon(Icons::tintedIcon(_imageName, isEnabled() ? colour : disabled));
  // The title follows the image's colour.
  QPalette own = palette();
  // Only the Active and Inactive groups are overridden; the Disabled group keeps the style's own
  // text colour.
  own.setColor(QPalette::Active, QPalette::ButtonText, colour);
  own.setColor(QPalette::Inactive, QPalette::ButtonText, colour);
  setPalette(own);
}
