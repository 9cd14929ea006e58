#pragma once
#include <QMainWindow>

// The application's main window. Lives for the whole process and owns the panels.
class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  explicit MainWindow(QWidget *parent = nullptr);
};
