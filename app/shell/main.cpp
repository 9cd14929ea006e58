#include "MainWindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

int main(int argc, char *argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION_STRING));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Astrophotography with INDIGO devices"));
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption quitAfter(QStringLiteral("quit-after"),
                               QStringLiteral("Quit after the given number of milliseconds (for smoke tests)."),
                               QStringLiteral("ms"));
  parser.addOption(quitAfter);
  parser.process(application);

  MainWindow window;
  window.show();
  if (parser.isSet(quitAfter))
    QTimer::singleShot(parser.value(quitAfter).toInt(), &application, &QApplication::quit);
  return application.exec();
}
