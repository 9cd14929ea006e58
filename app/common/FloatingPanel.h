#pragma once
#include <QWidget>

// A utility window beside the main window (solver, control panel, script editor, auxiliary devices,
// analysis panels). It can hide while the application is inactive and comes back when it is active.
class FloatingPanel : public QWidget {
  Q_OBJECT
public:
  explicit FloatingPanel(const QString &objectName, const QString &title, QWidget *parent = nullptr);
  void setHidesOnDeactivate(bool hides) { _hidesOnDeactivate = hides; }
  bool hidesOnDeactivate() const { return _hidesOnDeactivate; }
  // The panels' show action: hide-when-inactive from "hidePanels", then bring to the front.
  void showPanel();
  // What the application's activation change does to the panels (public for the shell's tests).
  void applicationActivated(bool active);

private:
  bool _hidesOnDeactivate = true;
  bool hiddenWhileInactive = false;
};
