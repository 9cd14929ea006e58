#pragma once
// The image viewer as the capture controller sees it.
#include "ImageController.h"
#include "ImagerAgentController.h"

#include <QCheckBox>
#include <QSlider>

class ViewerLink : public CaptureViewer {
public:
  explicit ViewerLink(ImageController &viewer) : viewer(viewer) {}
  bool tryLock() override { return viewer.tryLock(); }
  void unlock() override { viewer.unlock(); }
  std::shared_ptr<Image> current() const override { return viewer.current(); }
  void setCurrent(std::shared_ptr<Image> image) override { viewer.setCurrent(std::move(image)); }
  // The rectangle the user drew on the canvas (image pixels), which Set frame takes as sub-frame.
  std::optional<QRectF> frameMarker() const override { return viewer.canvas->frameMarker; }
  void clearSelection() override { viewer.deselected(); }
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

  bool lockedStretch() const override { return viewer.lockedStretch(); }
  StretchSliders stretchSliders() const override {
    QSlider *black = slider("blackPointSlider"), *white = slider("whitePointSlider");
    if (!black || !white)
      return {};
    return {black->value(), white->value(), white->maximum()};
  }
  void showJpegLevels(int black, int white) override {
    for (auto [name, value] : {std::pair{"blackPointSlider", black}, std::pair{"whitePointSlider", white}})
      if (QSlider *control = slider(name)) {
        {
          QSignalBlocker block(control);
          control->setMaximum(255);
          control->setValue(value);
        }
        Q_EMIT control->sliderReleased(); // the viewer's own slider edit, whether or not the value moved
      }
  }

private:
  QSlider *slider(const char *name) const {
    QWidget *pane = viewer.analysisView();
    return pane ? pane->findChild<QSlider *>(QLatin1String(name)) : nullptr;
  }
  ImageController &viewer;
};
