#pragma once
// The embedded browser as the main window uses it: open a URL or a file, refresh,
// read the current location, and run a script text in the current page (errors are
// ignored). The program puts a Qt WebEngine view behind it (src/ui/desktop); the
// window's tests put a plain widget that records the calls, so they need no web engine.
// Thread rules: the GUI thread only.

#include <QString>
#include <QWidget>

class TWebBrowser : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // A URL ("http://...") or a file path (the background page).
  virtual void Navigate(const QString& urlOrPath) = 0;
  virtual void Refresh() = 0;
  // The current location as text; empty when it cannot be read.
  virtual QString Location() const = 0;
  virtual void RunScript(const QString& script) = 0;

 signals:
  // A page finished loading (ok: without an error).
  void PageLoaded(const QString& location, bool ok);
  // The location changed by the page or the browser's history (not only by Navigate).
  void LocationChanged(const QString& location);
};
