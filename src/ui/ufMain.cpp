// The main window around the embedded browser.
#include "ui/ufMain.h"

#include <cstdlib>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/uLogStamp.h"
#include "foundation/uThreadName.h"
#include "app/uMainTexts.h"
#include "core/uCore_TarvoFX.h"
#include "ui/uLanguage.h"
#include "ui/uWebBrowser.h"
#include "ui/ufCILog.h"
#include "ui/ufConnectionDialog.h"
#include "ui/ufLog.h"

#ifndef TARVOFX_FILE_VERSION
// Used when the build passes no version of its own, so FileVersion and the caption always have
// four numbers to show.
#define TARVOFX_FILE_VERSION "0.0.0.0"
#endif

using namespace tarvo::app;

namespace {

// The reconnection overlay says something went wrong: a warm red instead of the cream.
constexpr std::uint32_t ReconnectionFill = 0xDCE1FF;
// Blue comes first in these values (0x00BBGGRR): 0x3C3CC8 is red 200, green 60, blue 60. Read as
// ordinary RGB it would look blue.
constexpr std::uint32_t ReconnectionOutline = 0x3C3CC8;

// Pixels. The bar must hold the tallest icon plus the layout margins set in Build: 22 + 3 + 3 =
// 28, which fits into 30 together with the one-pixel bottom border.
constexpr int FlagWidth = 30, FlagHeight = 20, IconSize = 22, BarHeight = 30;

// Painted in code, so no image file is needed. The two stripes cover the whole pixmap, which
// matters because a new QPixmap has undefined content until something is drawn on it.
QPixmap CzechFlag() {
  QPixmap pixmap(FlagWidth, FlagHeight);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(0, 0, FlagWidth, FlagHeight / 2, Qt::white);
  p.fillRect(0, FlagHeight / 2, FlagWidth, FlagHeight / 2, QColor(0xD7, 0x14, 0x1A));
  QPainterPath wedge;
  wedge.moveTo(0, 0);
  wedge.lineTo(FlagWidth / 2.0, FlagHeight / 2.0);
  wedge.lineTo(0, FlagHeight);
  wedge.closeSubpath();
  p.fillPath(wedge, QColor(0x11, 0x45, 0x7E));
  p.setPen(QColor(0x80, 0x80, 0x80));
  // A one-pixel pen draws a rectangle one pixel wider and higher than its size, so 29 x 19 keeps
  // the grey frame inside the 30 x 20 pixmap.
  p.drawRect(0, 0, FlagWidth - 1, FlagHeight - 1);
  return pixmap;
}

// Built from back to front, and the order carries the picture: blue ground, white diagonals,
// thinner red diagonals over them, then the white upright cross and the red one on top. Moving a
// step up or down would cover the wrong colour.
QPixmap EnglishFlag() {
  QPixmap pixmap(FlagWidth, FlagHeight);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor blue(0x01, 0x21, 0x69), red(0xC8, 0x10, 0x2E);
  p.fillRect(pixmap.rect(), blue);
  p.setPen(QPen(Qt::white, 4));
  p.drawLine(0, 0, FlagWidth, FlagHeight);
  p.drawLine(FlagWidth, 0, 0, FlagHeight);
  p.setPen(QPen(red, 1.5));
  p.drawLine(0, 0, FlagWidth, FlagHeight);
  p.drawLine(FlagWidth, 0, 0, FlagHeight);
  // The white bar spans x = 12 to 18 and the red one drawn later 13 to 17, which leaves a white
  // edge of one pixel on each side. The horizontal bars work the same way.
  p.fillRect(FlagWidth / 2 - 3, 0, 6, FlagHeight, Qt::white);
  p.fillRect(0, FlagHeight / 2 - 3, FlagWidth, 6, Qt::white);
  p.fillRect(FlagWidth / 2 - 2, 0, 4, FlagHeight, red);
  p.fillRect(0, FlagHeight / 2 - 2, FlagWidth, 4, red);
  // Smoothing would blur the one-pixel grey frame over two pixel rows, so it goes off before the
  // frame is drawn.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.setBrush(Qt::NoBrush);
  p.drawRect(0, 0, FlagWidth - 1, FlagHeight - 1);
  return pixmap;
}

QPixmap SettingsIcon() {
  QPixmap pixmap(IconSize, IconSize);
  // Unlike the flags, the gear leaves much of the pixmap unpainted, so it has to be cleared first
  // or the corners would show undefined pixels.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(IconSize / 2.0, IconSize / 2.0);
  QPainterPath gear;
  const int teeth = 8;
  for (int i = 0; i < teeth * 2; ++i) {
    // Sixteen steps of 22.5 degrees go round the circle. Even steps lie at radius 10.5 (a tooth),
    // odd ones at 8.0 (a gap). Each step adds two points, 0.18 radian before and after its angle,
    // which makes the teeth and gaps flat instead of pointed.
    const double a = M_PI * i / teeth;
    const double r = (i % 2 == 0) ? 10.5 : 8.0;
    const QPointF a1 = c + QPointF(r * std::cos(a - 0.18), r * std::sin(a - 0.18));
    const QPointF a2 = c + QPointF(r * std::cos(a + 0.18), r * std::sin(a + 0.18));
    if (i == 0) gear.moveTo(a1);
    else gear.lineTo(a1);
    gear.lineTo(a2);
  }
  gear.closeSubpath();
  QPainterPath hole;
  hole.addEllipse(c, 3.5, 3.5);
  // The hole is cut out of the path rather than painted over, so the bar's background shows
  // through the middle.
  p.fillPath(gear.subtracted(hole), QColor(0x44, 0x4B, 0x55));
  return pixmap;
}

QPushButton* DebugButton(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  return b;
}

QLabel* MessageLabel(QWidget* parent, const char* name, const std::string& text) {
  auto* l = new QLabel(QString::fromStdString(text), parent);
  l->setObjectName(name);
  return l;
}

}  // namespace

// ---- small controls -------------------------------------------------------------------

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A click counts on release and only if the pointer is still over the label, so pressing and
  // then dragging away cancels it. In a double click Qt sends a release for each press, so clicked
  // is emitted as well as doubleClicked; a handler that uses both has to tell them apart, as the
  // settings icon does with Ctrl.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked(event->modifiers());
  QLabel::mouseReleaseEvent(event);
}

void TClickLabel::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit doubleClicked(event->modifiers());
  QLabel::mouseDoubleClickEvent(event);
}

void TClickLabel::enterEvent(QEnterEvent* event) {
  emit entered();
  QLabel::enterEvent(event);
}

void TClickLabel::leaveEvent(QEvent* event) {
  emit left();
  QLabel::leaveEvent(event);
}

void TClickLabel::keyPressEvent(QKeyEvent* event) {
  // Enter and Space act on the focused control, as a click does.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    emit clicked(event->modifiers());
    // Returning without the base call leaves the event accepted, so the key does not travel on to
    // the parent widget.
    return;
  }
  QLabel::keyPressEvent(event);
}

TShape::TShape(QWidget* parent, std::uint32_t fill, std::uint32_t outline)
    : QWidget(parent), FFill(fill), FOutline(outline) {
  // The shape is only a backdrop. Mouse events pass through it, so it never takes a click or hover
  // meant for the label that shares its panel.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::SetFill(std::uint32_t fill) {
  FFill = fill;
  // Schedules a repaint; paintEvent then reads the new FFill.
  update();
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(ColourFromBgr(FOutline), 2));
  p.setBrush(ColourFromBgr(FFill));
  // The pen is two pixels wide and centred on the path, so half of it lies outside. Insetting the
  // rectangle by one pixel on each side keeps the outline from being clipped at the widget's edge.
  p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 16, 16);
}

// ---- the window ---------------------------------------------------------------------

TfMain::TfMain(TWebBrowser* browser, TfMainOptions options, QWidget* parent)
    : QWidget(parent), WebBrowser1(browser), FOptions(std::move(options)) {
  setObjectName("fMain");
  setWindowTitle("Tarvo FX");
  resize(1100, 760);
  // The controls must exist before the controller does, because the lambdas connected below and
  // the calls the controller makes on this view use them.
  Build();

  // The core comes first, since the controller is built on a reference to it. The destructor takes
  // them down in the opposite order.
  FTarvoFX = std::make_unique<tarvo::core::TTarvoFX>();
  TMainControllerOptions controllerOptions;
  if (!FOptions.WebFolder.empty()) controllerOptions.BackgroundPage = FOptions.WebFolder + "/Background.html";
  // A copy for the factory lambda, which therefore does not depend on FOptions or on this window
  // when the controller calls it.
  const tarvo::web::TWebServerOptions serverOptions = FOptions.Server;
  FController = std::make_unique<TMainController>(
      *FTarvoFX, *this,
      [serverOptions](tarvo::web::TWebContext& context) {
        return std::make_unique<tarvo::web::TWebServer>(context, serverOptions);
      },
      FScheduler, controllerOptions);
  tarvo::web::TWebContext& context = FController->WebContext();
  // The context is filled while the controller thread does not exist yet, so these plain
  // assignments need no lock.
  context.WebFolder = FOptions.WebFolder;
  context.Events = &FEvents;
  FEvents.FollowHealth(FTarvoFX->Feed());

  connect(WebBrowser1, &TWebBrowser::PageLoaded, this, [this](const QString& location, bool ok) {
    // The flag makes ModulePageLoaded fire once per window: failed loads and pages from elsewhere,
    // such as the background page, do not count and leave it waiting.
    if (ok && !FModulePageSeen && location.startsWith("http://localhost:")) {
      FModulePageSeen = true;
      emit ModulePageLoaded();
    }
  });
  // A page left for the background page by the browser's own history (keys, mouse
  // buttons) is the same as Backspace: the window goes offline once it shows.
  connect(WebBrowser1, &TWebBrowser::LocationChanged, this, [this](const QString& location) {
    {
      std::lock_guard<std::mutex> guard(FLocationLock);
      FLocation = location.toStdString();
    }
    // With one of the overlays showing, the window is already offline or trying to reconnect, so
    // arriving at the background page is expected and must not be taken for a Backspace.
    if (location.toLower().contains("background.html") && !pnlConnect->isVisible() && !pnlReconnection->isVisible())
      Post([](TMainController& c) { c.BackspacePressed(); });
  });
  // Installed on the application, because key presses and mouse buttons go to the browser's inner
  // widgets and would not reach a handler of this window.
  qApp->installEventFilter(this);
  // Comes after Build, when the controls to be translated exist under their object names.
  TLanguage::Instance().RegisterForm(this);
  // From here on the controller is the controller thread's.
  FControllerThread = std::thread([this] {
    SetCurrentThreadName("Tarvo Controller");
    // Carries out the tasks given to Post, and returns once StopController has called Stop.
    FScheduler.Run();
  });
}

TfMain::~TfMain() {
  // First of all, so that no key pressed during the teardown can reach eventFilter and post to a
  // controller that is going away.
  qApp->removeEventFilter(this);
  StopController();
  // The browser is a child widget and is deleted later, by the QWidget destructor, when the
  // members of this class are already gone. Cutting its signals here keeps a late LocationChanged
  // from using a destroyed mutex or string.
  WebBrowser1->disconnect(this);
  // The controller stops the server before the core it serves goes.
  FController.reset();
  // FEvents follows the core's feed, so it has to let go before the core is destroyed.
  FEvents.StopFollowingHealth();
  FTarvoFX.reset();
}

void TfMain::StopController() {
  // Makes a second call harmless: closeEvent stops the thread first and the destructor asks again.
  if (!FControllerThread.joinable()) return;
  // The attempt under way ends at once; the thread then leaves its loop.
  FController->Shutdown();
  FScheduler.Stop();
  // The GUI thread blocks here until the loop has ended. The view methods cannot deadlock with it,
  // because OnGui only queues work and never waits for it to be done. Keep it so: a blocking call
  // from the controller's thread would hang the closing window.
  FControllerThread.join();
}

void TfMain::Post(std::function<void(TMainController&)> task) {
  // The raw pointer stays valid for as long as tasks can run, because the controller is reset only
  // after its thread has been joined.
  TMainController* controller = FController.get();
  FScheduler.Post([controller, task = std::move(task)] { task(*controller); });
}

void TfMain::OnGui(std::function<void()> f) {
  // Queued even when the caller is already on the GUI thread, so f runs later from the event loop
  // and in the order posted. Since this window is the context object, Qt drops what is still
  // queued when the window is destroyed. Anything f captures must be held by value, as the caller
  // has long returned by then.
  QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

void TfMain::Build() {
  // Parenting hands the browser over: Qt deletes it together with this window.
  WebBrowser1->setParent(this);
  WebBrowser1->setObjectName("WebBrowser1");

  pnlConnect = new QWidget(this);
  pnlConnect->setObjectName("pnlConnect");
  shpConnect = new TShape(pnlConnect, ConnectFill, ConnectOutline);
  shpConnect->setObjectName("shpConnect");
  lblConnect = new TClickLabel(QString::fromUtf8("Připojit Tarvo"), pnlConnect);
  lblConnect->setObjectName("lblConnect");
  // While an attempt runs: what happens, and the way out.
  lblConnecting = new QLabel(QString::fromUtf8("Připojování k modulu ..."), pnlConnect);
  lblConnecting->setObjectName("lblConnecting");
  lblConnecting->setAlignment(Qt::AlignCenter);
  lblConnecting->setWordWrap(true);
  lblConnecting->setStyleSheet("color: #1c2a3a;");
  {
    QFont font = lblConnecting->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    font.setBold(true);
    lblConnecting->setFont(font);
  }
  lblConnecting->hide();
  bCancelConnect = new QPushButton(QString::fromUtf8("Zrušit"), pnlConnect);
  bCancelConnect->setObjectName("bCancelConnect");
  bCancelConnect->hide();
  connect(bCancelConnect, &QPushButton::clicked, this, &TfMain::bCancelConnectClick);
  // The panels keep these fixed sizes. PlaceOverlays centres them and fits their contents, so
  // nothing inside needs a position here.
  pnlConnect->resize(300, 96);

  pnlReconnection = new QWidget(this);
  pnlReconnection->setObjectName("pnlReconnection");
  shpReconnection = new TShape(pnlReconnection, ReconnectionFill, ReconnectionOutline);
  shpReconnection->setObjectName("shpReconnection");
  lblReconnection =
      new TClickLabel(QString::fromUtf8("Chyba spojení se zařízením!\nPokus o znovupřipojení ..."), pnlReconnection);
  lblReconnection->setObjectName("lblReconnection");
  pnlReconnection->resize(380, 110);
  pnlReconnection->hide();

  // Both overlays act as one large button: a click, Enter or Space on either goes to
  // lblConnectClick, so the person can open the dialog during a reconnection too. Strong focus is
  // what lets the keyboard reach them.
  for (TClickLabel* label : {lblConnect, lblReconnection}) {
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setCursor(Qt::PointingHandCursor);
    label->setFocusPolicy(Qt::StrongFocus);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    label->setFont(font);
    label->setStyleSheet("color: #1c2a3a;");
    connect(label, &TClickLabel::clicked, this, &TfMain::lblConnectClick);
  }
  connect(lblConnect, &TClickLabel::entered, this, [this] { shpConnect->SetFill(ConnectHoverFill); });
  connect(lblConnect, &TClickLabel::left, this, [this] { shpConnect->SetFill(ConnectFill); });

  // The flags and the settings icon: a slim bar above the page, so they never cover
  // the page's own header controls.
  pTopRight = new QFrame(this);
  pTopRight->setObjectName("pTopRight");
  pTopRight->setStyleSheet("QFrame#pTopRight { background: #eef1f5; border-bottom: 1px solid #c9d0d9; }");
  auto* bar = new QHBoxLayout(pTopRight);
  bar->setContentsMargins(6, 3, 8, 3);
  bar->setSpacing(8);
  // The stretch takes up the free width and pushes the icons added after it to the right end.
  bar->addStretch(1);
  // Wraps one picture in a frame of exactly its size and stores the label in the member passed by
  // reference. The order of the three calls below is the order of the icons from left to right.
  auto iconFrame = [this, bar](const char* frameName, TClickLabel*& image, const char* imageName, const QPixmap& pixmap,
                               const QString& tip) {
    auto* frame = new QFrame(pTopRight);
    frame->setObjectName(frameName);
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    image = new TClickLabel(frame);
    image->setObjectName(imageName);
    image->setPixmap(pixmap);
    image->setFixedSize(pixmap.size());
    image->setCursor(Qt::PointingHandCursor);
    image->setFocusPolicy(Qt::StrongFocus);
    image->setToolTip(tip);
    image->setAccessibleName(tip);
    layout->addWidget(image);
    frame->setFixedSize(pixmap.size());
    bar->addWidget(frame);
    return frame;
  };
  pCzech = iconFrame("pCzech", iCzech, "iCzech", CzechFlag(), QString::fromUtf8("Čeština"));
  pEnglish = iconFrame("pEnglish", iEnglish, "iEnglish", EnglishFlag(), "English");
  pnlSettings = iconFrame("pnlSettings", imgSettings, "imgSettings", SettingsIcon(),
                          QString::fromUtf8("Nastavení / Settings"));
  connect(iCzech, &TClickLabel::clicked, this, &TfMain::iCzechClick);
  connect(iEnglish, &TClickLabel::clicked, this, &TfMain::iEnglishClick);
  connect(imgSettings, &TClickLabel::clicked, this, [this](Qt::KeyboardModifiers m) {
    // A Ctrl double click starts with an ordinary click. Without this test the menu would pop up
    // on that first click and get in the way of the second, which opens the debug panel.
    if (!(m & Qt::ControlModifier)) imgSettingsClick();
  });
  connect(imgSettings, &TClickLabel::doubleClicked, this, [this](Qt::KeyboardModifiers m) {
    if (m & Qt::ControlModifier) ToggleDebug();
  });

  pmSettings = new QMenu(this);
  pmSettings->setObjectName("pmSettings");
  mniConnect = pmSettings->addAction(QString::fromUtf8("Připojit"));
  mniConnect->setObjectName("mniConnect");
  mmiDisconnect = pmSettings->addAction(QString::fromUtf8("Odpojit"));
  mmiDisconnect->setObjectName("mmiDisconnect");
  pmSettings->addSeparator();
  mmiClose = pmSettings->addAction(QString::fromUtf8("Ukončit"));
  mmiClose->setObjectName("mmiClose");
  connect(mniConnect, &QAction::triggered, this, &TfMain::lblConnectClick);
  connect(mmiDisconnect, &QAction::triggered, this, &TfMain::mmiDisconnectClick);
  // Goes through closeEvent like the window's own close button, so the settings are saved on this
  // way out as well.
  connect(mmiClose, &QAction::triggered, this, &QWidget::close);

  pDebug = new QFrame(this);
  pDebug->setObjectName("pDebug");
  pDebug->setFrameShape(QFrame::StyledPanel);
  pDebug->setAutoFillBackground(true);
  auto* debug = new QVBoxLayout(pDebug);
  debug->setContentsMargins(6, 6, 6, 6);
  bWebLog = DebugButton(pDebug, "bWebLog", "Web Log");
  bCILog = DebugButton(pDebug, "bCILog", "CI Log");
  bDisconnect = DebugButton(pDebug, "bDisconnect", "Disconnect");
  bResource = DebugButton(pDebug, "bResource", "Resource");
  bLanguage = DebugButton(pDebug, "bLanguage", "Language");
  sbExternalJS = DebugButton(pDebug, "sbExternalJS", "External JS");
  // Qt flips a checkable button before it emits clicked, so sbExternalJSClick reads the new state.
  sbExternalJS->setCheckable(true);
  for (QPushButton* b : {bWebLog, bCILog, bDisconnect, bResource, bLanguage, sbExternalJS}) debug->addWidget(b);
  connect(bWebLog, &QPushButton::clicked, this, &TfMain::bWebLogClick);
  connect(bCILog, &QPushButton::clicked, this, &TfMain::bCILogClick);
  connect(bDisconnect, &QPushButton::clicked, this, &TfMain::mmiDisconnectClick);
  connect(bResource, &QPushButton::clicked, this, &TfMain::bResourceClick);
  connect(bLanguage, &QPushButton::clicked, this, &TfMain::bLanguageClick);
  connect(sbExternalJS, &QPushButton::clicked, this, &TfMain::sbExternalJSClick);
  // The panel is in no layout that would size it, and PlaceOverlays needs its final width to align
  // it to the right.
  pDebug->adjustSize();
  pDebug->hide();

  pMessages = new QFrame(this);
  pMessages->setObjectName("pMessages");
  auto* messages = new QVBoxLayout(pMessages);
  // Czech until ApplyLanguage puts other texts in. These labels are never shown; they store the
  // wording, and TextsFromLabels reads it back for the controller.
  const TMainTexts texts = BuiltInMainTexts('c');
  lMsgConnectionError = MessageLabel(pMessages, "lMsgConnectionError", texts.lMsgConnectionError);
  lMsgTarvoError = MessageLabel(pMessages, "lMsgTarvoError", texts.lMsgTarvoError);
  lMsgWebPortError = MessageLabel(pMessages, "lMsgWebPortError", texts.lMsgWebPortError);
  for (QLabel* l : {lMsgConnectionError, lMsgTarvoError, lMsgWebPortError}) messages->addWidget(l);
  pMessages->hide();
  PlaceOverlays();
}

void TfMain::PlaceOverlays() {
  const QRect r = rect();
  pTopRight->setGeometry(0, 0, r.width(), BarHeight);
  // A window lower than the bar would give a negative height, which is held at 0.
  WebBrowser1->setGeometry(0, BarHeight, r.width(), std::max(0, r.height() - BarHeight));
  // This loop stretches the children to the full panel, Cancel and the connecting text included,
  // so the lines that place those two must stay after it. At 1100 x 760 the 300 x 96 connect panel
  // lands at (400, 332).
  for (QWidget* panel : {pnlConnect, pnlReconnection}) {
    // The shape and the label fill their panel; the panel sits in the middle.
    for (QObject* child : panel->children())
      if (auto* w = qobject_cast<QWidget*>(child)) w->setGeometry(panel->rect());
    panel->move((r.width() - panel->width()) / 2, (r.height() - panel->height()) / 2);
    panel->raise();
  }
  // Connecting: the text above, Cancel below it.
  const QRect c = pnlConnect->rect();
  // At least 96 x 28, larger if the caption needs it. With a height of 28 in the 96-pixel panel
  // the button starts at y = 96 - 28 - 12 = 56, and the text above gets 56 - 8 = 48 pixels from y
  // = 6, ending just above it.
  const QSize button = bCancelConnect->sizeHint().expandedTo(QSize(96, 28));
  bCancelConnect->setGeometry((c.width() - button.width()) / 2, c.height() - button.height() - 12, button.width(),
                              button.height());
  lblConnecting->setGeometry(8, 6, c.width() - 16, bCancelConnect->y() - 8);
  pDebug->move(r.width() - pDebug->width() - 8, BarHeight + 8);
  pDebug->raise();
}

void TfMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceOverlays();
}

void TfMain::SetWindows(TfConnectionDialog* connectionDialog, TfComLog* comLog, TfCiLog* ciLog) {
  // The pointers are QPointers: they own nothing and turn null when a window is destroyed. That is
  // why the handlers test them before each use.
  FConnectionDialog = connectionDialog;
  FComLog = comLog;
  FCiLog = ciLog;
}

QString TfMain::FileVersion() { return TARVOFX_FILE_VERSION; }

void TfMain::Report(const QString& text) {
  const std::string line = FormatLogStamp(std::chrono::system_clock::now()) + "tarvofx: " + text.toStdString() + "\n";
  std::fputs(line.c_str(), stderr);
}

// ---- settings ---------------------------------------------------------------------------

void TfMain::LoadSettings() {
  TAppSettings settings;
  FSettingsStart = StartSettings(FOptions.Settings, settings);
  // Kept before the override is applied, so that BeforeSave can put the file's own values back
  // when the window closes. FStartSettings below holds the overridden ones that are really in use.
  FFileSettings = settings;
  if (FOptions.OverrideSettings) FOptions.OverrideSettings(settings);
  FStartSettings = settings;
  // A fresh copy: the settings' address, host names, credentials and TLS files go over the options
  // given at start, while FOptions.Server itself stays unchanged.
  tarvo::web::TWebServerOptions o = FOptions.Server;
  o.Policy.ListenAddress = settings.ListenAddress;
  o.Policy.HostNames = settings.HostNames;
  o.Credentials.User = settings.WebUser;
  o.Credentials.PasswordHash = settings.WebPasswordHash;
  o.Tls = {settings.TlsCertificate, settings.TlsKey,
           std::filesystem::path(FOptions.Settings.WritePath).parent_path().string()};
  // The window reaches its pages over a plain loopback binding of its own when the
  // configured one asks for TLS or credentials.
  o.OwnLoopbackBinding = true;
  const char* asLan = std::getenv("TARVOFX_LISTEN_AS_LAN");  // tests: a loopback address as a network one
  o.ListenAsLan = asLan != nullptr && std::string(asLan) == "1";
  const bool autoConnect = FOptions.AutoConnect;
  Post([this, settings, o, autoConnect](TMainController& c) {
    // The server gets its options before the controller takes the settings, so whatever
    // LoadSettings sets going already finds the right binding and credentials. The cast gives null
    // for another kind of server, which is then left as it is.
    if (auto* server = dynamic_cast<tarvo::web::TWebServer*>(&c.Server())) server->SetOptions(o);
    c.LoadSettings(settings);
    // Set only after LoadSettings has returned, because from then on SaveSettings trusts
    // CurrentSettings instead of FStartSettings.
    FSettingsApplied = true;
    if (autoConnect) c.StartAutoConnect();
  });
  // An unreadable file was set aside: the person learns it now, not at the next save.
  if (const std::string said = FSettingsStart.Message(settings.Language); !said.empty()) {
    Report(QString::fromStdString(said));
    // Only queued: the box opens when the event loop runs, so it does not hold up the rest of the
    // start.
    ShowMessage(said);
  }
  if (FConnectionDialog)
    for (int port : settings.ComPorts) FConnectionDialog->AddComPort(port, true);
  // Until this is set closeEvent writes nothing, so a window closed early cannot replace
  // config.xml with values that were never read.
  FSettingsLoaded = true;
}

bool TfMain::SaveSettings(QString& error) {
  // Any thread may ask the controller; before it took the settings they are those given.
  TAppSettings settings = FSettingsApplied ? FController->CurrentSettings() : FStartSettings;
  if (FOptions.BeforeSave) FOptions.BeforeSave(settings, FFileSettings);
  // When the start found the file in a state that must not be overwritten, saving is refused here
  // and the same message serves as the reason.
  if (!FSettingsStart.SaveAllowed) {
    error = QString::fromStdString(FSettingsStart.Message(settings.Language));
    return false;
  }
  TComPortScan scan;
  if (FConnectionDialog) {
    // The lambda holds a QPointer of its own, so it answers Unknown instead of using a dialog that
    // has been destroyed. Without a dialog the scan stays empty.
    QPointer<TfConnectionDialog> dialog = FConnectionDialog;
    scan = [dialog](int port) {
      if (!dialog) return TComPortPresence::Unknown;
      return dialog->IsComPortPresent(port) ? TComPortPresence::Present : TComPortPresence::Absent;
    };
  }
  TSettingsSaveError why;
  if (!WriteSettingsFile(FOptions.Settings.WritePath, settings, why, scan)) {
    error = QString::fromStdString(why.Text(settings.Language));
    return false;
  }
  return true;
}

void TfMain::closeEvent(QCloseEvent* event) {
  // An attempt under way ends now: the window closes at once and saves what it has.
  StopController();
  if (!FSaved && FSettingsLoaded) {
    // Set before the attempt, so a second close event does not write again, even after a failure.
    FSaved = true;
    QString error;
    if (!SaveSettings(error)) Report(error);
  }
  // The log windows close with the program.
  if (FComLog) FComLog->close();
  if (FCiLog) FCiLog->close();
  // Accepted in any case: a failed save is reported to stderr and does not keep the window open.
  event->accept();
}

// ---- IMainView: called on the controller's thread, carried out on the GUI thread --------

void TfMain::Navigate(const std::string& url) {
  {
    // The controller reads the location back at once; the browser tells it later.
    std::lock_guard<std::mutex> guard(FLocationLock);
    FLocation = url;
  }
  OnGui([this, url] { WebBrowser1->Navigate(QString::fromStdString(url)); });
}

void TfMain::Refresh() {
  OnGui([this] { WebBrowser1->Refresh(); });
}

std::string TfMain::Location() {
  // Answers from the stored copy and never waits for the GUI thread, so it may name a page the
  // browser has yet to reach.
  std::lock_guard<std::mutex> guard(FLocationLock);
  return FLocation;
}

void TfMain::RunScript(const std::string& script) {
  OnGui([this, script] { WebBrowser1->RunScript(QString::fromStdString(script)); });
}

void TfMain::ShowConnectPanel(bool visible) {
  OnGui([this, visible] {
    // This flag and FConnecting are written on the GUI thread only, inside queued calls, and
    // therefore need no lock.
    FConnectWanted = visible;
    ShowConnectOverlay();
  });
}

void TfMain::ShowReconnectionPanel(bool visible) {
  OnGui([this, visible] {
    pnlReconnection->setVisible(visible);
    if (visible) pnlReconnection->raise();
  });
}

void TfMain::ShowConnecting(bool connecting) {
  OnGui([this, connecting] {
    FConnecting = connecting;
    ShowConnectOverlay();
  });
}

void TfMain::ShowConnectOverlay() {
  // While connecting the overlay shows that, with Cancel, whatever else it would show.
  lblConnect->setVisible(!FConnecting);
  lblConnecting->setVisible(FConnecting);
  bCancelConnect->setVisible(FConnecting);
  // Also turns Cancel on again for a new attempt, after bCancelConnectClick disabled it in the
  // previous one.
  bCancelConnect->setEnabled(FConnecting);
  // An attempt shows the panel even if the controller last asked for it to be hidden. When the
  // attempt ends, FConnectWanted decides again: true leaves the panel up with the connect label,
  // false hides it.
  pnlConnect->setVisible(FConnecting || FConnectWanted);
  if (pnlConnect->isVisible()) pnlConnect->raise();
  // Two overlays would lie on top of each other in the middle. The reconnection panel does not
  // come back by itself after the attempt; that takes another ShowReconnectionPanel(true).
  if (FConnecting && pnlReconnection->isVisible()) pnlReconnection->hide();
}

void TfMain::ShowMessage(const std::string& text) {
  // Posted, so the controller goes on; the box is the window's and modal to it.
  OnGui([this, text] {
    // The arrow over the box, whatever the busy cursor says meanwhile.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    QMessageBox box(QMessageBox::Warning, windowTitle(), QString::fromStdString(text), QMessageBox::Ok, this);
    box.setObjectName("MessageBox");
    // exec runs an event loop of its own, so calls queued by the controller are still carried out
    // while the box is open.
    box.exec();
    QApplication::restoreOverrideCursor();
  });
}

void TfMain::SetBusy(bool busy) {
  OnGui([this, busy] {
    if (busy) {
      // Qt keeps override cursors on a stack, and FBusy counts those pushed here. After two calls
      // with true and one with false the pointer still says busy; the second false clears it. The
      // test for a positive count keeps a surplus false from popping a cursor that someone else
      // pushed.
      ++FBusy;
      // The window still answers (Cancel, moving, closing): the pointer says "working".
      QApplication::setOverrideCursor(Qt::BusyCursor);
    } else if (FBusy > 0) {
      --FBusy;
      QApplication::restoreOverrideCursor();
    }
  });
}

void TfMain::ApplyLanguage(char language) {
  OnGui([this, language] {
    const QString file = FindLanguageFile(QChar(language));
    if (!file.isEmpty()) {
      try {
        TLanguage::Instance().LoadFromFile(file);
      } catch (const std::exception& e) {
        // A broken language file is reported and the window goes on with the captions it has.
        Report(QString::fromUtf8(e.what()));
      }
      for (const QString& problem : TLanguage::Instance().TakeProblems()) Report(file + ": " + problem);
    } else {
      // Without language files the window's own messages still speak the language.
      const TMainTexts texts = BuiltInMainTexts(language);
      lMsgConnectionError->setText(QString::fromStdString(texts.lMsgConnectionError));
      lMsgTarvoError->setText(QString::fromStdString(texts.lMsgTarvoError));
      lMsgWebPortError->setText(QString::fromStdString(texts.lMsgWebPortError));
    }
    // Matches only the bare title, so the version is added once and later language changes do not
    // append it again.
    if (windowTitle() == "Tarvo FX") setWindowTitle("Tarvo FX ver. " + FileVersion());
    // After both branches, so the controller gets the texts whichever way they were set.
    TextsFromLabels();
  });
}

void TfMain::TextsFromLabels() {
  // Labels may be read on the GUI thread only, so the texts are copied here and the copy travels
  // to the controller.
  const TMainTexts texts{lMsgConnectionError->text().toStdString(), lMsgTarvoError->text().toStdString(),
                         lMsgWebPortError->text().toStdString()};
  Post([texts](TMainController& c) { c.SetTexts(texts); });
}

// ---- handlers: the GUI thread; the controller's work is posted to it ----------------------

void TfMain::lblConnectClick() {
  if (!FConnectionDialog || FConnecting) return;
  // The dialog opens with the controller's values and hands its choice back to it.
  Post([this](TMainController& c) {
    // These values belong to the controller's thread, so they are read there and sent back by
    // value. The whole path is click, controller, dialog on the GUI thread, and the choice back to
    // the controller through ConnectFromDialog.
    const int address = FTarvoFX->TarvoManager()->Tarvo->GetAddress();
    const int webPort = c.Server().GetDefaultPort();
    const bool autoConnect = c.AutoConnect();
    const std::string connectionString = c.ConnectionString();
    OnGui([=, this] { OpenConnectionDialog(address, webPort, autoConnect, connectionString); });
  });
}

void TfMain::OpenConnectionDialog(int address, int webPort, bool autoConnect, std::string connectionString) {
  // Checked again because time has passed since the click: two quick clicks queue two openings,
  // and the second finds the dialog already visible.
  if (!FConnectionDialog || FConnectionDialog->isVisible()) return;
  if (FConnectionDialog->ExecuteDialog(address, webPort, autoConnect, connectionString))
    Post([=](TMainController& c) {
      c.ConnectFromDialog(connectionString, static_cast<std::uint8_t>(address), webPort, autoConnect);
    });
}

void TfMain::bCancelConnectClick() {
  // At once, from here: the controller's thread is the one waiting.
  FController->CancelAttempt();
  // Shows that the click was taken and blocks a second one while the attempt winds down.
  // ShowConnectOverlay sets the state anew.
  bCancelConnect->setEnabled(false);
}

void TfMain::iCzechClick() {
  Post([](TMainController& c) { c.SetLanguage('c'); });
}

void TfMain::iEnglishClick() {
  Post([](TMainController& c) { c.SetLanguage('e'); });
}

void TfMain::imgSettingsClick() { pmSettings->popup(QCursor::pos()); }

void TfMain::ToggleDebug() {
  pDebug->setVisible(!pDebug->isVisible());
  if (pDebug->isVisible()) pDebug->raise();
}

void TfMain::mmiDisconnectClick() {
  Post([](TMainController& c) { c.GoOffline(); });
}

void TfMain::bWebLogClick() {
  if (!FComLog) return;
  FComLog->show();
  FComLog->raise();
}

void TfMain::bCILogClick() {
  if (FCiLog) FCiLog->ShowFor(QString());
}

void TfMain::bResourceClick() {
  // The export runs on the controller's thread, and its result returns to the GUI thread for the
  // report or the box. The relative name puts the file into the current working directory.
  Post([this](TMainController& c) {
    std::string error;
    const bool ok = c.ExportScripts("ResourceJS.cpp", error);
    OnGui([this, ok, error] {
      if (ok) Report("scripts written to ResourceJS.cpp");
      else ShowMessage(error);
    });
  });
}

void TfMain::bLanguageClick() {
  try {
    // Stays on the GUI thread, since the texts come from the widgets. A failure arrives as an
    // exception and is shown in a box.
    TLanguage::Instance().ExportLanguage("Language_Export.xml");
    Report("window texts written to Language_Export.xml");
  } catch (const std::exception& e) {
    ShowMessage(e.what());
  }
}

void TfMain::sbExternalJSClick() { FController->WebContext().ExternalJS = sbExternalJS->isChecked(); }

bool TfMain::eventFilter(QObject* watched, QEvent* event) {
  // The keys and buttons that send a browser back in its history.
  bool back = false;
  // Backspace, the Back key, Alt+Left and the mouse's back button all count. A plain Left arrow
  // does not, so moving the cursor in a text field is not mistaken for going back.
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    back = key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Back ||
           (key->key() == Qt::Key_Left && (key->modifiers() & Qt::AltModifier));
  } else if (event->type() == QEvent::MouseButtonPress) {
    back = static_cast<QMouseEvent*>(event)->button() == Qt::BackButton;
  }
  if (back && FController) Post([](TMainController& c) { c.BackspacePressed(); });
  // The event is only observed, not consumed: the base returns false, so Backspace still deletes a
  // character in an input field of the page.
  return QWidget::eventFilter(watched, event);
}
