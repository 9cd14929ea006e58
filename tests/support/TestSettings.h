#pragma once
#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Every test gets its own empty preferences in a temporary folder.
class IsolatedSettings : public ::testing::Test {
protected:
  QTemporaryDir settingsDir;
  void SetUp() override {
    QCoreApplication::setOrganizationName(QStringLiteral("VelmoraTest"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraTest"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QSettings().clear();
  }
};
