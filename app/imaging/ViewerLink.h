#pragma once
// The image viewer as the capture controller sees it.
#include "ImageController.h"
#include "ImagerAgentController.h"

#include <QCheckBox>

class ViewerLink : public CaptureViewer {
public:
  explicit ViewerLink(ImageController &viewer) : viewer(viewer) {}
  bool tryLock() override { return viewer.tryLock(); }
  void unlock() override { viewer.unlock(); }
  std::shared_ptr<Image> current() const override { return viewer.current(); }
  void setCurrent(std::shared_ptr<Image> image) override { viewer.setCurrent(std::move(image)); }
  void setLockedStretch(bool locked) override { viewer.setLockedStretch(locked); }
  bool automaticStretch() const override { return viewer.automaticStretch; }
  // Back from a JPEG run: the toggle turns automatic stretch on again with its own points.
  void setAutomaticStretch(bool) override {
    viewer.automaticStretch = false;
    if (QWidget *pane = viewer.analysisView())
      if (auto *toggle = pane->findChild<QCheckBox *>(QStringLiteral("automaticStretchButton")))
        toggle->setChecked(true);
    viewer.automaticStretchToggled();
  }

private:
  ImageController &viewer;
};
