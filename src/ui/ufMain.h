#pragma once
// The program's main window: a frame around the embedded browser that shows the web
// interface served by the program's own HTTP server. It implements the main
// controller's view (navigate, refresh, location, page script, the connect and
// reconnection overlays, modal messages, the busy cursor, the language) and drives
// the controller's timers from the Qt event loop. At the top right: the Czech and
// English flags and the settings icon (menu: Připojit, Odpojit, Ukončit; Ctrl + double
// click shows the hidden debug panel). Message texts are the captions of hidden
// labels, so language files translate them with the rest of the window.
//
// The controller runs on a thread of its own: connecting, the reconnection attempts
// and every wait for the module happen there, and what it asks of the window is posted
// to the GUI thread, so the window never waits for the module. While an attempt runs
// the connect overlay says so and offers Cancel.
//
// Usage (the program's start-up order):
//   TfMain main(new TWebEngineBrowser, options);      // core, controller, background page
//   TfComLog comLog(main.Controller().ComLog());
//   TfConnectionDialog dialog(&main);  TfCiLog ciLog;
//   main.SetWindows(&dialog, &comLog, &ciLog);
//   main.LoadSettings();  main.show();  app.exec();   // closing the window saves config.xml
//   main.Post([](TMainController& c) { ... });        // anything else for the controller
//
// Thread rules: the widgets and the public methods on the GUI thread; the IMainView
// methods on the controller's thread, each posting its work to the GUI thread.

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/uAppClock.h"
#include "app/uAppScheduler.h"
#include "app/uAppSettings.h"
#include "app/uIMainView.h"
#include "app/uMainController.h"
#include "web/uPushStream.h"
#include "web/uWebServer.h"

class QMenu;
class QAction;
class QPushButton;
class QFrame;
class TWebBrowser;
class TfConnectionDialog;
class TfComLog;
class TfCiLog;
namespace tarvo::core {
class TTarvoFX;
}

// A label that tells of clicks, double clicks and the mouse entering and leaving.
class TClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void clicked(Qt::KeyboardModifiers modifiers);
  void doubleClicked(Qt::KeyboardModifiers modifiers);
  void entered();
  void left();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// The rounded shape behind an overlay's label: fill and outline colours (0x00BBGGRR).
class TShape : public QWidget {
  Q_OBJECT
 public:
  TShape(QWidget* parent, std::uint32_t fill, std::uint32_t outline);
  void SetFill(std::uint32_t fill);
  std::uint32_t Fill() const { return FFill; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::uint32_t FFill, FOutline;
};

struct TfMainOptions {
  std::string WebFolder;  // the served pages (Background.html inside); empty: none found
  tarvo::web::TWebServerOptions Server;
  tarvo::app::TSettingsLocation Settings;  // config.xml
  // Settings applied over the file's at start (--demo: the simulated module).
  std::function<void(tarvo::app::TAppSettings&)> OverrideSettings;
  // Settings written at close, changed before writing, given the file's as read at
  // start (--demo keeps the file's module).
  std::function<void(tarvo::app::TAppSettings& save, const tarvo::app::TAppSettings& file)> BeforeSave;
  // Connect 500 ms after start whatever the file says (--demo).
  bool AutoConnect = false;
};

class TfMain : public QWidget, public tarvo::app::IMainView {
  Q_OBJECT
 public:
  // Takes the browser (it becomes WebBrowser1).
  TfMain(TWebBrowser* browser, TfMainOptions options, QWidget* parent = nullptr);
  ~TfMain() override;

  // The windows made after this one (start-up order); any may be null.
  void SetWindows(TfConnectionDialog* connectionDialog, TfComLog* comLog, TfCiLog* ciLog);
  // Reads config.xml, applies it (language, COM ports, AutoConnect) once.
  void LoadSettings();
  // Writes config.xml; false with the reason in Error, in the current language (the
  // window closes anyway).
  bool SaveSettings(QString& error);

  // The controller lives on its own thread: call it through Post; from here only what
  // its thread rules allow any thread (LinkState, CurrentSettings, CancelAttempt, ...).
  tarvo::app::TMainController& Controller() { return *FController; }
  tarvo::core::TTarvoFX& Core() { return *FTarvoFX; }
  tarvo::web::TPushStream& Events() { return FEvents; }
  // Runs the task on the controller's thread, after what was posted before.
  void Post(std::function<void(tarvo::app::TMainController&)> task);
  // An attempt is under way (the overlay shows it and offers Cancel).
  bool Connecting() const { return FConnecting; }
  // The caption's program version, four numbers.
  static QString FileVersion();

  // IMainView
  void Navigate(const std::string& url) override;
  void Refresh() override;
  std::string Location() override;
  void RunScript(const std::string& script) override;
  void ShowConnectPanel(bool visible) override;
  void ShowReconnectionPanel(bool visible) override;
  void ShowMessage(const std::string& text) override;
  void SetBusy(bool busy) override;
  void ApplyLanguage(char language) override;
  void ShowConnecting(bool connecting) override;

  // Controls (names as in the language files).
  TWebBrowser* WebBrowser1;
  QWidget *pnlConnect, *pnlReconnection;
  TShape *shpConnect, *shpReconnection;
  TClickLabel *lblConnect, *lblReconnection;
  QLabel* lblConnecting;          // the connect overlay while an attempt runs ...
  QPushButton* bCancelConnect;    // ... and its Cancel
  QFrame *pTopRight, *pCzech, *pEnglish, *pnlSettings;
  TClickLabel *iCzech, *iEnglish, *imgSettings;
  QMenu* pmSettings;
  QAction *mniConnect, *mmiDisconnect, *mmiClose;
  QFrame* pDebug;
  QPushButton *bWebLog, *bCILog, *bDisconnect, *bResource, *bLanguage, *sbExternalJS;
  QFrame* pMessages;
  QLabel *lMsgConnectionError, *lMsgTarvoError, *lMsgWebPortError;

  // Colours of the connect overlay (0x00BBGGRR).
  static constexpr std::uint32_t ConnectFill = 0xC4ECFF;
  static constexpr std::uint32_t ConnectHoverFill = 0x94DCFF;
  static constexpr std::uint32_t ConnectOutline = 0xBB8875;

 public slots:
  void lblConnectClick();
  void iCzechClick();
  void iEnglishClick();
  void imgSettingsClick();
  void ToggleDebug();
  void mmiDisconnectClick();
  void bWebLogClick();
  void bCILogClick();
  void bResourceClick();
  void bLanguageClick();
  void sbExternalJSClick();
  void bCancelConnectClick();

 signals:
  // The first local module page finished loading (start-up timing).
  void ModulePageLoaded();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Build();
  void PlaceOverlays();
  void TextsFromLabels();
  void Report(const QString& text);
  // Runs f on the GUI thread (from the controller's).
  void OnGui(std::function<void()> f);
  void OpenConnectionDialog(int address, int webPort, bool autoConnect, std::string connectionString);
  void ShowConnectOverlay();
  void StopController();

  TfMainOptions FOptions;
  tarvo::app::TSteadyClock FClock;
  tarvo::app::TAppScheduler FScheduler{FClock};
  std::unique_ptr<tarvo::core::TTarvoFX> FTarvoFX;
  tarvo::web::TPushStream FEvents;
  std::unique_ptr<tarvo::app::TMainController> FController;
  std::thread FControllerThread;
  // The browser's location as the controller last made it or the browser reported it.
  mutable std::mutex FLocationLock;
  std::string FLocation;
  bool FConnectWanted = true;  // the controller's last word on the connect overlay
  bool FConnecting = false;
  int FBusy = 0;
  bool FSettingsLoaded = false;
  std::atomic<bool> FSettingsApplied{false};  // the controller has the settings given at start
  tarvo::app::TAppSettings FStartSettings;      // what LoadSettings gave it
  bool FSaved = false;
  bool FModulePageSeen = false;
  QPointer<TfConnectionDialog> FConnectionDialog;
  QPointer<TfComLog> FComLog;
  QPointer<TfCiLog> FCiLog;
  tarvo::app::TAppSettings FFileSettings;  // as read, for BeforeSave
  tarvo::app::TSettingsStart FSettingsStart;
};
