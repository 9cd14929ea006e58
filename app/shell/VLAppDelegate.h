#pragma once
#include "ApplicationDelegate.h"

// The camera application's delegate: its controllers and the camera part of the preferences sheet.
// The controllers are created by the parts that own them and handed over before launch.
class VLAppDelegate : public ApplicationDelegate {
  Q_OBJECT
public:
  using ApplicationDelegate::ApplicationDelegate;

  BaseController *driversController = nullptr;
  BaseController *servicesController = nullptr;
  BaseController *portsController = nullptr;
  BaseController *auxiliaryController = nullptr;
  BaseController *solverController = nullptr;
  BaseController *imagerAgentController = nullptr;
  BaseController *imageController = nullptr;
  // Shows or hides the image view's crosshair and redraws it (set by the viewer).
  std::function<void(bool)> setCrosshair;

protected:
  void loadOwnPreferences() override;
  void storeOwnPreferences() override;
  void applyPreferences() override;
};
