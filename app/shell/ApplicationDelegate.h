#pragma once
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class BaseController;
class INDIGO;
class MainWindow;
class MessagesController;
class PreferencesSheet;
class SecretStore;
class ToolbarButton;

// Brings the application up, keeps and applies its preferences, and takes it down. Serves every
// application built on the shell; VLAppDelegate adds the camera application's own parts.
// Main thread.
class ApplicationDelegate : public QObject {
  Q_OBJECT
public:
  explicit ApplicationDelegate(INDIGO *indigo, QObject *parent = nullptr);
  ~ApplicationDelegate() override;

  // Before the windows are shown: the image readers are made known to image loading. The image
  // decoder already recognises its own formats by signature, so the hook is empty unless set.
  static std::function<void()> registerImageReaders;
  static void applicationWillFinishLaunching();

  // Creates the windows and the controllers and gives the controllers the bridge.
  virtual void loadInterface();
  // After the interface is loaded: defaults, bridge start, start line, then restoreInterface.
  virtual void applicationDidFinishLaunching();
  // First launch of this version (help, then the preferences sheet), colours, sound button,
  // window background, toolbar mode.
  void restoreInterface();

  virtual void openPreferences();
  virtual void preferencesOK();
  void preferencesCancel();
  void resetColors();
  void resetPreferences();
  void showHelp();
  // Opens the help at a section in the desktop's browser; without one, the log says where it is.
  void openHelp(const QString &section);
  void toggleSound(bool on);
  // Whether the application may quit now; otherwise the quit alert is shown.
  bool applicationShouldTerminate();
  void applicationWillTerminate();

  // The master-token field's text: an empty field is no token (0); decimal digits, or hexadecimal
  // ones after "0x", up to 2^64 - 1. Otherwise no token and what is wrong with the text.
  struct TokenInput {
    std::optional<quint64> token;
    QString problem;
  };
  static TokenInput parseAccessToken(const QString &text);

  // The start line logged at launch.
  static QString startLine();
  // The help page at a section ("overview", "whats_new").
  static QUrl helpURL(const QString &section);

  INDIGO *indigo;
  MainWindow *window = nullptr;
  PreferencesSheet *preferences = nullptr;
  MessagesController *messagesController = nullptr;
  BaseController *controlPanelController = nullptr;
  BaseController *scriptEditorController = nullptr;
  // Reloads the script editor's property outline (set by the script editor).
  std::function<void()> reloadScriptOutline;
  ToolbarButton *enableSoundsButton = nullptr;
  bool doTerminate = false;
  SecretStore *secrets;
  // Where the log file of this run goes (tests put it elsewhere).
  QString logFileURL;

  // How the application ends once quitting is allowed (tests record it instead).
  std::function<void()> terminate;
  // Asks to quit: quits at once when allowed, otherwise the alert decides.
  void requestQuit();

Q_SIGNALS:
  // The quit alert was shown (tests and scripts answer it through its buttons).
  void quitAlertShown(QWidget *alert);

protected:
  // The camera application's parts of the sheet: filled first, stored after the general part,
  // applied before the server restarts.
  virtual void loadOwnPreferences() {}
  virtual void storeOwnPreferences() {}
  virtual void applyPreferences() {}
  // Reads the stored master token into the framework, then calls `known` (once the keyring has
  // answered, found or not).
  void restoreAccessToken(std::function<void()> known);
  void storeAccessToken(quint64 token);
};
