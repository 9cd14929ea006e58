#pragma once
// The controller base classes: every controller is a BaseController; those that follow the
// framework are INDIGOControllers and receive the bridge's events as INDIGODelegates.

#include "indigo/indigo_bus.h"

#include <QColor>
#include <QPointer>
#include <QString>

#include <semaphore>

class Driver;
class INDIGO;
class Property;

// A per-controller binary semaphore for the controller's own long operations, and the two
// hooks of the preferences sheet. The bridge never takes the semaphore.
class BaseController {
public:
  virtual ~BaseController() = default;

  void lock();
  void unlock();
  // True when the semaphore was free and is now taken; never waits.
  bool tryLock();

  // The preferences sheet opens: refill this controller's part of it from the current state.
  virtual void reloadPreferences() {}
  // The sheet was confirmed: apply and store this controller's part.
  virtual void preferencesChanged() {}

private:
  std::binary_semaphore semaphore{1};
};

// The events the bridge fans out. Mirror events, messages and server-list changes arrive on
// the main thread; driverFound for a library driver arrives on the catalogue-reading thread;
// the four "Server" device operations arrive on framework threads and must hand any user
// interface work to the main thread themselves.
class INDIGODelegate {
public:
  virtual ~INDIGODelegate() = default;

  virtual void propertyDefined(Property *property) {}
  virtual void propertyUpdated(Property *property) {}
  // Only the copied names of the property may be read here; its record may be gone.
  virtual void propertyDeleted(Property *property) {}
  virtual void driverFound(Driver *driver) {}
  virtual void messageReceived(const QString &message, const QColor &color, bool speak) {}
  virtual void serversChanged() {}
  virtual void serverDeviceAttached(indigo_device *device) {}
  virtual void serverDeviceEnumerate(indigo_device *device, indigo_client *client, indigo_property *property) {}
  virtual void serverDeviceChange(indigo_device *device, indigo_client *client, indigo_property *property) {}
  virtual void serverDeviceDetached(indigo_device *device) {}
};

// A controller that follows the framework. Setting the bridge registers the controller as
// one of its delegates until the controller goes.
class INDIGOController : public BaseController, public INDIGODelegate {
public:
  // Leaves the bridge's delegates, so no event reaches a controller that is gone.
  ~INDIGOController() override;

  // Using the bridge before it was set is a programming error and stops the application.
  INDIGO *indigo() const;
  void setIndigo(INDIGO *indigo);

private:
  QPointer<INDIGO> bridge; // null once the bridge itself is gone
};
