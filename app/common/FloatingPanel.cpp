/*
 * A tool window that hides while the application is inactive and reappears on reactivation.
 */
#include "FloatingPanel.h"

#include <QGuiApplication>
#include <QSettings>

FloatingPanel::FloatingPanel(const QString &objectName, const QString &title, QWidget *parent)
    : QWidget(parent, Qt::Tool) {
  setObjectName(objectName);
  setWindowTitle(title);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { applicationActivated(state == Qt::ApplicationActive); });
}

void FloatingPanel::showPanel() {
  // The preference is read on each showPanel call and defaults to true.
  _hidesOnDeactivate = QSettings().value(QStringLiteral("hidePanels"), true).toBool();
  show();
  raise();
  activateWindow();
}

void FloatingPanel::applicationActivated(bool active) {
  if (!active && _hidesOnDeactivate && isVisible()) {
    // The flag makes reactivation restore only panels hidden here, not ones the user closed.
    hiddenWhileInactive = true;
    hide();
  } else if (active && hiddenWhileInactive) {
    hiddenWhileInactive = false;
    show();
  }
}
