#pragma once
// A stand-in for the embedded browser in the desktop tests: records what the window
// asks of it (navigations, refreshes, scripts), can be sent "back" in its history as a
// person's key would, and paints its location so screenshots show where it is.
// Thread rules: the GUI thread only.

#include <QPainter>
#include <QStringList>

#include "ui/uWebBrowser.h"

class TFakeBrowser : public TWebBrowser {
 public:
  using TWebBrowser::TWebBrowser;
  void Navigate(const QString& urlOrPath) override {
    Navigations << urlOrPath;
    FLocation = urlOrPath.contains("://") ? urlOrPath : "file://" + urlOrPath;
    update();
    emit LocationChanged(FLocation);
    emit PageLoaded(FLocation, true);
  }
  void Refresh() override { ++Refreshes; }
  QString Location() const override { return FLocation; }
  void RunScript(const QString& script) override { Scripts << script; }
  // The browser's own history took it to Location (not the window's Navigate).
  void GoBackTo(const QString& location) {
    FLocation = location;
    update();
    emit LocationChanged(location);
  }

  QStringList Navigations;
  QStringList Scripts;
  int Refreshes = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const bool background = FLocation.toLower().contains("background.html");
    p.fillRect(rect(), background ? QColor(0xF4, 0xF6, 0xF9) : QColor(0xFF, 0xFF, 0xFF));
    p.setPen(QColor(0x55, 0x5F, 0x6B));
    p.drawText(rect().adjusted(12, 12, -12, -12), Qt::AlignLeft | Qt::AlignTop, "browser: " + FLocation);
  }

 private:
  QString FLocation;
};
