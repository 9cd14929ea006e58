#include "CapturePanel.h"
#include "ImageController.h"
#include "ImagerAgentController.h"
#include "MainWindow.h"
#include "MessagesController.h"
#include "ViewerLink.h"
#include "Style.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

int main(int argc, char *argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION_STRING));
  applyNightStyle(application);

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Astrophotography with INDIGO devices"));
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption quitAfter(QStringLiteral("quit-after"),
                               QStringLiteral("Quit after the given number of milliseconds (for smoke tests)."),
                               QStringLiteral("ms"));
  parser.addOption(quitAfter);
  QCommandLineOption open(QStringLiteral("open"), QStringLiteral("Show the given image file in the viewer."),
                          QStringLiteral("file"));
  parser.addOption(open);
  parser.process(application);

  VLImageController imageController; // outlives the window that holds its views
  VLAgentController capture;         // likewise
  ViewerLink captureViewer(imageController);
  capture.viewer = &captureViewer;
  MainWindow window;
  MainWindow::setPanelContent(window.imagePanel, imageController.imageView());
  MainWindow::setPanelContent(window.analysisPanel, imageController.analysisView());
  MessagesController messages;
  MainWindow::setPanelContent(window.logPanel, messages.loadView(nullptr));
  MainWindow::setPanelContent(window.capturePanel, new CapturePanel(&capture));
  window.loadWindow();
  window.show();
  imageController.loadPreferences();
  if (parser.isSet(open))
    QTimer::singleShot(0, &imageController, [&] { imageController.loadFile(parser.value(open)); });
  messages.messageReceived(QStringLiteral("Velmora started"), QColor(0x6f, 0xa8, 0xff), false);
  if (parser.isSet(quitAfter))
    QTimer::singleShot(parser.value(quitAfter).toInt(), &application, &QApplication::quit);
  return application.exec();
}
