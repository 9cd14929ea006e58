#include "MainWindow.h"

#include <QLabel>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {
  setObjectName("mainWindow");
  setWindowTitle(QStringLiteral("Velmora"));
  auto *centre = new QLabel(tr("No image"), this);
  centre->setObjectName("imageView");
  centre->setAlignment(Qt::AlignCenter);
  setCentralWidget(centre);
  resize(1280, 800);
}
