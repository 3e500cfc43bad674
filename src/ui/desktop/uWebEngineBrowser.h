#pragma once
// The main window's embedded browser on Qt WebEngine: a view on a page of the
// program's own persistent profile (so the pages' remembered choices, such as the
// theme, survive a restart). Script errors of the page are written to standard error.
// The engine itself starts once the event loop runs, in the window's first idle time
// (the auto-connect wait), instead of holding up the window's start; a page asked for
// before then is opened as soon as it is up.
// Thread rules: the GUI thread only.

#include <QUrl>

#include "ui/uWebBrowser.h"

class QWebEngineView;
class QWebEngineProfile;

class TWebEngineBrowser : public TWebBrowser {
  Q_OBJECT
 public:
  // The browser's process-wide settings (drawing path, Chromium flags); call once,
  // before QApplication exists. TARVOFX_LEAN_BROWSER=0 in the environment leaves Qt's
  // own defaults, to compare against.
  static void PrepareProcess();

  explicit TWebEngineBrowser(QWidget* parent = nullptr);
  ~TWebEngineBrowser() override;
  void Navigate(const QString& urlOrPath) override;
  void Refresh() override;
  QString Location() const override;
  void RunScript(const QString& script) override;

 private:
  void Start();

  QWebEngineProfile* FProfile = nullptr;
  QWebEngineView* FView = nullptr;  // null until the engine started
  QUrl FPending;                    // the page to open once it has
};
