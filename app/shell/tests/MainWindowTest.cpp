#include "MainWindow.h"

#include <QLabel>
#include <gtest/gtest.h>

TEST(MainWindow, OpensWithTitleAndCentralView) {
  MainWindow window;
  window.show();
  EXPECT_EQ(window.windowTitle(), "Velmora");
  EXPECT_NE(window.findChild<QLabel *>("imageView"), nullptr);
  window.close();
}
