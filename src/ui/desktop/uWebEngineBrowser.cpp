// The embedded browser on Qt WebEngine.
#include "ui/desktop/uWebEngineBrowser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <cstdio>

namespace {

// Console errors of our own pages are faults worth seeing; the rest stays quiet.
class TPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override {
    if (level != ErrorMessageLevel) return;
    std::fprintf(stderr, "tarvofx: page script error: %s (%s:%d)\n", message.toUtf8().constData(),
                 source.toUtf8().constData(), line);
  }
};

}  // namespace

TWebEngineBrowser::TWebEngineBrowser(QWidget* parent) : TWebBrowser(parent) {
  FProfile = new QWebEngineProfile("tarvofx", this);
  // The pages come from our own server and change with the program: never stale.
  FProfile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  FView = new QWebEngineView(this);
  FView->setPage(new TPage(FProfile, FView));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FView);
  setFocusProxy(FView);
  connect(FView, &QWebEngineView::loadFinished, this, [this](bool ok) { emit PageLoaded(Location(), ok); });
  connect(FView, &QWebEngineView::urlChanged, this, [this](const QUrl& url) { emit LocationChanged(url.toString()); });
  // A download of the page (the settings backup) goes where the person chooses; the
  // engine drops any download nobody accepts.
  connect(FProfile, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
    const QString path =
        QFileDialog::getSaveFileName(this, QString(), QDir::home().filePath(download->downloadFileName()));
    if (path.isEmpty()) {
      download->cancel();
      return;
    }
    download->setDownloadDirectory(QFileInfo(path).absolutePath());
    download->setDownloadFileName(QFileInfo(path).fileName());
    download->accept();
  });
}

TWebEngineBrowser::~TWebEngineBrowser() {
  // The page goes before the profile it was made on.
  delete FView;
}

void TWebEngineBrowser::Navigate(const QString& urlOrPath) {
  const QUrl url = urlOrPath.contains("://") ? QUrl(urlOrPath) : QUrl::fromLocalFile(urlOrPath);
  FView->setUrl(url);
}

void TWebEngineBrowser::Refresh() { FView->reload(); }

QString TWebEngineBrowser::Location() const { return FView->url().toString(); }

void TWebEngineBrowser::RunScript(const QString& script) {
  // Errors (no page yet, no such function) are the page's: nothing comes back.
  FView->page()->runJavaScript(script);
}
