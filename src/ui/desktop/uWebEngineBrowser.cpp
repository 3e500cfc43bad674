// The embedded browser on Qt WebEngine.
#include "ui/desktop/uWebEngineBrowser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QQuickWindow>
#include <QTimer>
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

// Chromium's own flags for a window that shows one page of our own server. One renderer:
// the module page reuses the background page's process instead of starting another at
// every switch between the two (site isolation stays as it is). No zygote for unsandboxed
// helpers: Qt runs the GPU and network services inside the window's process, so that
// zygote would only idle as another copy of the engine; the renderers' sandboxed one stays.
const char* const LeanChromiumFlags = "--renderer-process-limit=1 --no-unsandboxed-zygote";

QtMessageHandler GPreviousHandler = nullptr;
bool GLean = true;

// With OpenGL off on purpose, Qt and the engine still ask for it once and say they found
// none: no news for whoever reads standard error.
void QuietAboutOpenGl(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && (message.startsWith("QXcbIntegration: Cannot create platform OpenGL context") ||
                               message.trimmed() == "No suitable graphics backend found"))
    return;
  if (GPreviousHandler != nullptr) {
    GPreviousHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
  }
}

}  // namespace

void TWebEngineBrowser::PrepareProcess() {
  GLean = qEnvironmentVariable("TARVOFX_LEAN_BROWSER") != "0";
  if (!GLean) {
    // Qt's defaults: the page drawn through OpenGL, the engine started with the window.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return;
  }
  // A page of tiles and forms needs no GPU. Drawn in software, the window keeps no GL
  // frame buffers and Chromium composites in software too; without GL on the display
  // connection, Qt does not even load the driver to ask whether GL contexts work across
  // threads (on a display without a GPU that driver is a software GL with its compiler:
  // over 100 MB and a quarter of a second of the start). A backend or GL setting of
  // one's own is kept.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) {
      qputenv("QT_XCB_GL_INTEGRATION", "none");
      GPreviousHandler = qInstallMessageHandler(QuietAboutOpenGl);
    }
  } else {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
  // Ours first: for a flag given twice Chromium takes the last, so one's own flags win.
  const QByteArray own = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", own.isEmpty() ? QByteArray(LeanChromiumFlags) : LeanChromiumFlags + (" " + own));
}

TWebEngineBrowser::TWebEngineBrowser(QWidget* parent) : TWebBrowser(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (GLean) QTimer::singleShot(0, this, &TWebEngineBrowser::Start);
  else Start();
}

void TWebEngineBrowser::Start() {
  FProfile = new QWebEngineProfile("tarvofx", this);
  // The pages come from our own server and change with the program: never stale.
  FProfile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  FView = new QWebEngineView(this);
  FView->setPage(new TPage(FProfile, FView));
  layout()->addWidget(FView);
  const bool focused = hasFocus();
  setFocusProxy(FView);
  if (focused) FView->setFocus();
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
  if (!FPending.isEmpty()) FView->setUrl(FPending);
  FPending.clear();
}

TWebEngineBrowser::~TWebEngineBrowser() {
  // The page goes before the profile it was made on.
  delete FView;
}

void TWebEngineBrowser::Navigate(const QString& urlOrPath) {
  const QUrl url = urlOrPath.contains("://") ? QUrl(urlOrPath) : QUrl::fromLocalFile(urlOrPath);
  if (FView != nullptr) FView->setUrl(url);
  else FPending = url;
}

void TWebEngineBrowser::Refresh() {
  // Before the start the page to come loads fresh anyway.
  if (FView != nullptr) FView->reload();
}

QString TWebEngineBrowser::Location() const { return FView != nullptr ? FView->url().toString() : FPending.toString(); }

void TWebEngineBrowser::RunScript(const QString& script) {
  // Errors (no page yet, no such function) are the page's: nothing comes back.
  if (FView != nullptr) FView->page()->runJavaScript(script);
}
