/*
 * Gives the whole application a dark look: the Fusion style, a palette of dim greys with a
 * red-orange accent for selection, greyed colours for disabled widgets, and a style sheet for
 * panels and a few labels. Widgets get the label colours only by carrying the object names
 * panelTitle, placeHint or statusLine.
 */
#include "Style.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

void applyNightStyle(QApplication &application) {
  application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  const QColor window(0x1c, 0x1f, 0x26), base(0x14, 0x16, 0x1b), text(0xd6, 0xd9, 0xe0), accent(0xe0, 0x5a, 0x47);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor(0x1a, 0x1d, 0x23));
  p.setColor(QPalette::ToolTipBase, QColor(0x2a, 0x2e, 0x37));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0x6e, 0x74, 0x80));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x26, 0x2a, 0x33));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(0xff, 0x80, 0x70));
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
  p.setColor(QPalette::Link, QColor(0x6f, 0xa8, 0xff));
  p.setColor(QPalette::Light, QColor(0x3a, 0x3f, 0x4a));
  p.setColor(QPalette::Midlight, QColor(0x30, 0x34, 0x3e));
  p.setColor(QPalette::Mid, QColor(0x24, 0x27, 0x2f));
  p.setColor(QPalette::Dark, QColor(0x10, 0x12, 0x16));
  p.setColor(QPalette::Shadow, QColor(0x08, 0x09, 0x0b));
  // The setColor calls above set every colour group, so only these four roles get a separate
  // disabled colour and other disabled roles keep the active ones.
  const QColor disabled(0x63, 0x68, 0x73);
  p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
  p.setColor(QPalette::Disabled, QPalette::Text, disabled);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
  p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x4a, 0x4e, 0x58));
  application.setPalette(p);
  // The Panel selector matches widgets of the class named Panel; their border and rounded corners
  // come from here, not from the palette.
  application.setStyleSheet(QStringLiteral(
      "Panel { border: 1px solid #2c313b; border-radius: 6px; background: #191c22; }"
      "QLabel#panelTitle { color: #9aa1ad; font-weight: 600; }"
      "QLabel#placeHint { color: #5a606c; }"
      "QLabel#statusLine { color: #8a909c; }"
      "QToolBar { border: none; spacing: 4px; padding: 2px 6px; }"
      "QToolBar::separator { width: 1px; background: #2c313b; margin: 6px 6px; }"));
}
