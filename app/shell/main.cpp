/*
 * Starts the camera application. It sets the names and the night style, reads the command line,
 * builds the bridge, the controllers and the delegate, and puts the controllers' views into the
 * window's panels before running the event loop. Options can open an image once the loop runs, or
 * quit after a delay for smoke tests.
 */
#include "ApplicationDelegate.h"
#include "CapturePanel.h"
#include "INDIGO.h"
#include "Image.h"
#include "ImageController.h"
#include "ImagerAgentController.h"
#include "MainWindow.h"
#include "Style.h"
#include "VLAppDelegate.h"
#include "ViewerLink.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

int main(int argc, char *argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION_STRING));
  // Closing the last window doesn't end the process by itself; quitting goes through the delegate.
  QApplication::setQuitOnLastWindowClosed(false);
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

  // Runs before the bridge exists, so whatever it registers is already in place when INDIGO is
  // constructed.
  ApplicationDelegate::applicationWillFinishLaunching();
  INDIGO indigo;
  // The controllers outlive the window that holds their views.
  VLImageController imageController;
  VLAgentController capture;
  ViewerLink captureViewer(imageController);
  capture.viewer = &captureViewer;
  // Declared after the controllers, so it is destroyed before them when main returns.
  VLAppDelegate delegate(&indigo);
  delegate.loadInterface();
  // loadInterface must run first, since it creates the window whose panels are filled here.
  MainWindow::setPanelContent(delegate.window->imagePanel, imageController.imageView());
  MainWindow::setPanelContent(delegate.window->analysisPanel, imageController.analysisView());
  MainWindow::setPanelContent(delegate.window->capturePanel, new CapturePanel(&capture));
  delegate.imageController = &imageController;
  delegate.setCrosshair = [&imageController](bool show) { imageController.setCrosshair(show); };
  delegate.imagerAgentController = &capture;
  imageController.setIndigo(&indigo);
  capture.setIndigo(&indigo);
  QObject::connect(delegate.window, &MainWindow::quitRequested, &delegate, &ApplicationDelegate::requestQuit);
  QObject::connect(&application, &QApplication::aboutToQuit, &delegate, &ApplicationDelegate::applicationWillTerminate);
  delegate.window->show();
  imageController.loadPreferences();
  Image::applyRetainedMemoryPreference();
  delegate.applicationDidFinishLaunching();
  // A zero timer defers loading until the event loop runs, after launching has finished.
  if (parser.isSet(open))
    QTimer::singleShot(0, &imageController, [&] { imageController.loadFile(parser.value(open)); });
  if (parser.isSet(quitAfter))
    QTimer::singleShot(parser.value(quitAfter).toInt(), &delegate, [&delegate] {
      delegate.doTerminate = true;
      delegate.requestQuit();
    });
  return application.exec();
}
