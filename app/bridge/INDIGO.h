#pragma once
// The bridge between the application and the INDIGO platform layer: the one client of the bus,
// the property mirror, the event fan-out to the controllers, their change requests, the message
// log path, the local server with its drivers and the application's own device "Server".
// The only application code that calls the bus.

#include "Controller.h"
#include "Mirror.h"

#include "indigo/indigo_bus.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

// Colours of the message log. The control-text and disabled-text colours come from the palette.
namespace MessageColor {
inline const QColor red{QStringLiteral("red")};
inline const QColor orange{QStringLiteral("orange")};
inline const QColor green{QStringLiteral("green")};
inline const QColor blue{QStringLiteral("blue")};
QColor controlText();
QColor disabledText();
} // namespace MessageColor

class INDIGO : public QObject {
  Q_OBJECT
public:
  using Completion = std::function<void()>;

  explicit INDIGO(QObject *parent = nullptr);
  ~INDIGO() override;

  // The bridge once start has run; framework callbacks do nothing while it is unset.
  static INDIGO *shared();

  bool localServer = false;
  indigo_client *client;  // the application's client, owned
  indigo_device *device;  // the application's device "Server", owned
  QStringList driverNames; // listed (non-agent) drivers, sorted by description
  QMap<QString, std::shared_ptr<Driver>> drivers;
  // Agents of the catalogue: announced to the delegates, never listed; kept for the bridge's
  // life, as the delegates keep the pointers they were given.
  QMap<QString, std::shared_ptr<Driver>> agents;
  QMap<QString, std::shared_ptr<Device>> devices; // the mirror, by full device name
  QList<INDIGODelegate *> delegates;               // in registration order
  void *indigoService = nullptr;                   // the published service, when one is
  indigo_property *infoProperty = nullptr;
  indigo_property *driversProperty = nullptr;

  // Where the application's files are; set from the executable's location, changeable before start.
  QString resourceDirectory;  // share/velmora: the driver catalogue, firmware
  QString driverDirectory;    // lib/velmora/drivers: driver plug-ins
  QString containerDirectory; // per-user data: "Drivers/" executables, the framework cache

  // Appends a controller to the delegates; called when a controller receives the bridge.
  void addDelegate(INDIGODelegate *delegate);
  // Takes a controller out of the delegates; waits until no "Server" callback is inside it.
  // Called when a controller goes. Main thread.
  void removeDelegate(INDIGODelegate *delegate);
  // From now on the "Server" device's callbacks reach no delegate; returns once none is inside
  // one. At quit, before the controllers go. Main thread.
  void retireServerDelegates();

  // Message log, from any thread: each line to the system log, then the whole text to every
  // delegate's messageReceived on the main thread. An invalid colour means the control-text colour.
  void log(const QString &text, const QColor &color = QColor(), bool speak = false);
  void logError(const QString &text, bool speak = true);
  // Only at framework log level 2 (debug).
  void logDebug(const QString &text, bool speak = false);

  // Change requests, normally from the main thread. They copy the values at once, call the
  // framework on the background pool and run the completion on the main thread afterwards.
  // A null property (or, for changeSwitch, an unknown item) sends nothing and never completes.
  void changeSwitch(Property *property, const QString &item, bool value, Completion completion = {});
  void changeSwitches(Property *property, const QMap<QString, bool> &values, Completion completion = {});
  void changeTexts(Property *property, const QMap<QString, QString> &values, Completion completion = {});
  void changeNumbers(Property *property, const QMap<QString, double> &values, Completion completion = {});
  // Every name of `bytes` must be in `formats`.
  void changeBLOBs(Property *property, const QMap<QString, QByteArray> &bytes, const QMap<QString, QString> &formats,
                   Completion completion = {});
  void changeSwitchNamed(const QString &device, const QString &property, const QString &item, bool value,
                         Completion completion = {});
  void changeNumbersNamed(const QString &device, const QString &property, const QMap<QString, double> &values,
                          Completion completion = {});
  void changeTextsNamed(const QString &device, const QString &property, const QMap<QString, QString> &values,
                        Completion completion = {});
  // BLOB delivery on (by URL, inline for devices of protocol 1.7) or off; nothing when unchanged.
  void enableBLOB(Property *property, bool urlMode, Completion completion = {});

  // Starts the framework, attaches the client and, with a local server, runs the server and
  // reads the driver catalogue in the background. Once, at launch, on the main thread.
  void start(bool localServer, bool browse);
  // The server loop; blocks until the server is shut down. Never on the main thread.
  void startServer();
  // Ends the running server loop and starts a new one (with the current "indigoPortNumber").
  // Never on the main thread.
  void restartServer();
  // Reads the catalogue, loads the chosen drivers and attaches "Server". Never on the main thread.
  void attachServerDevice();
  // Stops the catalogue reading that start began and waits for it, serving the main thread
  // meanwhile. Before controllers go or drivers are stopped: it reaches both. Main thread.
  void finishStartUp();
  // Every property is defined again (now, or 3 seconds later in the background).
  void refreshProperties();
  void refreshPropertiesLater();

  // Whether the driver is loaded afterwards; stores its "load_" preference.
  bool load(Driver *driver);
  void unload(Driver *driver);
  // Kills every driver executable that was started (at termination).
  void killSubprocesses();

  // The TCP port the local server listens on; 0 while it is not listening.
  int serverPort() const;
  // The only folder (with its subfolders) where devices of the local server save and serve
  // files: the download folder.
  void setStorageFolder(const QString &folder);
  bool serverRunning() const { return serverLoopRunning.load(); }

  // Framework callbacks of the client and of "Server"; public for the C trampolines only.
  void defineEvent(indigo_device *device, indigo_property *record, const char *message);
  void updateEvent(indigo_device *device, indigo_property *record, const char *message);
  void deleteEvent(indigo_device *device, indigo_property *record, const char *message);
  void messageEvent(indigo_device *device, const char *message);
  void clientAttached();
  void clientDetached();
  indigo_result serverDeviceAttach(indigo_device *device);
  indigo_result serverDeviceEnumerate(indigo_device *device, indigo_client *client, indigo_property *property);
  indigo_result serverDeviceChange(indigo_device *device, indigo_client *client, indigo_property *property);
  indigo_result serverDeviceDetach(indigo_device *device);
  void clientCountChanged(int count);
  void frameworkLog(const char *message);

private:
  static void setShared(INDIGO *bridge);
  void logWithColor(const QString &text, const QColor &color, bool speak, bool disabledColor);
  void logPropertyMessage(const char *deviceName, indigo_property *record, const char *message);
  void changeSwitchesNamed(const QString &device, const QString &property, const QMap<QString, bool> &values,
                           Completion completion);
  void addDriver(const std::shared_ptr<Driver> &driver);
  void announceDriver(Driver *driver);
  QString executablePath(const QString &name) const;
  indigo_result startExecutable(Driver *driver);
  indigo_result killExecutable(Driver *driver);
  void storeDriverState(Driver *driver);
  void setDriverItems(indigo_property *property);
  void buildServerProperties();
  void startServerThread();
  void stopServerLoop();

  std::atomic<bool> closing{false}; // the bridge is being destroyed: events are dropped
  std::atomic<bool> startUpRunning{false};   // the catalogue is being read in the background
  std::atomic<bool> startUpCancelled{false}; // the application quits: stop reading it
  std::mutex serverMutex;           // the server thread handle
  std::thread serverThread;
  std::atomic<bool> serverLoopRunning{false};
  std::mutex serverPropertiesMutex; // the "INFO" and "DRIVERS" record pointers
  // Held shared by the "Server" callbacks while they call delegates (on framework threads),
  // exclusively while the delegates change.
  std::shared_mutex serverDelegatesMutex;
  bool serverDelegatesRetired = false;
  // The delegates the "Server" callbacks may call now; empty once retired.
  template <typename Call> void forServerDelegates(Call call);
  void lockServerDelegates();
  bool started = false;
};
