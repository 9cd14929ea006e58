#pragma once
// A map panel on the screen with its lists built, fresh preferences and a fixed clock:
// 2024-01-20 19:00 UTC, when Orion, Jupiter, Uranus and the Moon are up over 48.15 N, 17.11 E.
#include "MapPanel.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

constexpr time_t EVENING = 1705777200;
constexpr double LATITUDE = 48.15, LONGITUDE = 17.11, ELEVATION = 150;

class MapFixture : public ::testing::Test {
protected:
  QTemporaryDir settingsDir;
  std::unique_ptr<MapPanel> panel;
  MapView *view = nullptr;
  time_t now = EVENING;

  void SetUp() override {
    QCoreApplication::setOrganizationName(QStringLiteral("VelmoraTest"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraSkyMapTest"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QSettings().clear();
    qputenv("VELMORA_DATA_DIR", VELMORA_SOURCE_DIR "/resources");
    panel = std::make_unique<MapPanel>();
    view = panel->mapView;
    view->clock = [this] { return now; };
    panel->resize(600, 500);
    panel->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->catalogueLoaded(); }, 20000));
  }

  // Places every object for the evening's observer and waits until they are applied.
  void observe(double latitude = LATITUDE, double longitude = LONGITUDE, double elevation = ELEVATION) {
    QSignalSpy updated(view, &MapView::placesUpdated);
    view->updateLocation(latitude, longitude, elevation);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !updated.isEmpty(); }, 20000));
  }

  MapEntryRef star(int hip) {
    for (MapEntry &e : view->catalogue->stars)
      if (e.id == hip)
        return MapEntryRef(view->catalogue, &e);
    return nullptr;
  }
  MapEntryRef body(int id) {
    for (MapEntry &e : view->catalogue->solarsys)
      if (e.id == id)
        return MapEntryRef(view->catalogue, &e);
    return nullptr;
  }

  // A drawing pass of the whole canvas (it also decides what is visible).
  QImage draw() { return view->grab().toImage(); }
};

// Readable failures.
inline void PrintTo(const QString &text, std::ostream *os) {
  *os << '"' << text.toStdString() << '"';
}
