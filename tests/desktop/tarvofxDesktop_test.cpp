// tarvofx --demo on a virtual display, as a person uses it: the embedded page shows
// the simulated module's inputs, an output switched on the page switches the
// module's output, an input changed on the module reaches the page through
// TarvoFxSet, a screenshot of the screen, and config.xml written when the window
// closes. Also measures the start-up time, resident memory and idle CPU.
// Exits 77 (skipped) with the reason when the embedded browser cannot start here.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <chrono>
#include <fstream>

#include "app/uAppSettings.h"
#include "sim/uSimModel.h"
#include "tests/desktop/uCdpClient.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestMqttBroker.h"
#include "tests/support/uTestProcess.h"
#include "web/uWebSecurity.h"

namespace {

bool GSkipped = false;

// CPU seconds (user + system) and memory of a process and all its descendants: resident
// kB summed (a page several processes share counts in each) and proportional (a shared
// page split among the processes that map it).
struct TUsage {
  double CpuSeconds = 0;
  long RssKb = 0;
  long PssKb = 0;
  int Processes = 0;
};

long PssKb(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      long kb = 0;
      rollup >> kb;
      return kb;
    }
    rollup.ignore(4096, '\n');
  }
  return 0;
}

void AddUsage(int pid, TUsage& u) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return;
  QStringList f = QString::fromStdString(text.substr(close + 2)).split(' ');
  // Fields after the name: state is 0, utime 11, stime 12, rss (pages) 21.
  if (f.size() < 22) return;
  u.CpuSeconds += (f[11].toDouble() + f[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  u.RssKb += f[21].toLong() * (::sysconf(_SC_PAGESIZE) / 1024);
  u.PssKb += PssKb(pid);
  ++u.Processes;
  for (const QString& task : QDir("/proc/" + QString::number(pid) + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + task.toStdString() + "/children");
    int child;
    while (children >> child) AddUsage(child, u);
  }
}

TUsage Usage(int pid) {
  TUsage u;
  AddUsage(pid, u);
  return u;
}

void Figure(const QString& line) {
  QDir().mkpath(TARVO_DESKTOP_SCREENS_DIR);
  QFile f(QString(TARVO_DESKTOP_SCREENS_DIR) + "/desktop-figures.txt");
  if (f.open(QIODevice::Append | QIODevice::Text)) f.write((line + "\n").toUtf8());
  qInfo("%s", qPrintable(line));
}

QImage Screenshot(const char* name) {
  QDir().mkpath(TARVO_DESKTOP_SCREENS_DIR);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QPixmap shot = screen->grabWindow(0);
  shot.save(QString(TARVO_DESKTOP_SCREENS_DIR) + "/" + name + ".png");
  return shot.toImage();
}

// The environment of a window started by a test: a home of its own, the browser's
// debugging port, the X display.
std::vector<std::string> WindowEnv(const QTemporaryDir& home, int debugPort, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"HOME=" + home.path().toStdString(),
                                  "XDG_CONFIG_HOME=" + home.filePath("config").toStdString(),
                                  "XDG_DATA_HOME=" + home.filePath("data").toStdString(),
                                  "XDG_STATE_HOME=" + home.filePath("state").toStdString(),
                                  "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(debugPort),
                                  "QT_QPA_PLATFORM=xcb"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The debugging socket of the window's page whose URL holds `page`; empty with the
// reason in why, and skip set when the embedded browser cannot start on this machine.
QString WindowPage(TTestProcess& p, int debugPort, const char* page, bool& skip, QString& why) {
  const QString socket = CdpPageSocket(debugPort, page, 90000);
  skip = false;
  if (!socket.isEmpty()) return socket;
  const std::string err = (p.Stop(SIGKILL), p.ReadAllErr());
  skip = err.find("Remote debugging server started") == std::string::npos;
  why = (skip ? QString("the embedded browser did not start on this machine: ")
              : QString("the browser started but never showed ") + page + ": ") +
        QString::fromStdString(err);
  return socket;
}

// The demo module's reply to a command on the program's standard input.
std::string SimCommand(TTestProcess& p, const std::string& command) {
  p.Write(command + "\n");
  return p.ReadLine(10000);
}

}  // namespace

class TDesktopSmokeTest : public QObject {
  Q_OBJECT
 private slots:
  void DemoModuleInTheWindow() {
    QTemporaryDir home;
    const QString config = home.filePath("config.xml");
    {
      QFile f(config);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("<?xml version=\"1.0\" encoding=\"windows-1250\"?><Root WebPort=\"0\" Language=\"e\"/>");
    }
    const int debugPort = FreeDebuggingPort();
    QVERIFY(debugPort > 0);
    const auto start = std::chrono::steady_clock::now();
    TTestProcess p(TARVOFX_EXE, {"--demo", "--config", config.toStdString()},
                   WindowEnv(home, debugPort));
    QVERIFY(p.Pid > 0);

    bool skip = false;
    QString why;
    const QString socket = WindowPage(p, debugPort, "/index.html", skip, why);
    if (skip) {
      GSkipped = true;
      QSKIP(qPrintable(why));
    }
    QVERIFY2(!socket.isEmpty(), qPrintable(why));
    TCdpClient page;
    QVERIFY2(page.Open(socket), qPrintable(page.LastError()));

    // The module's inputs drawn as tiles.
    const QString inputs = "document.querySelectorAll('article.tile[data-kind=\"input\"]').length";
    QVERIFY(QTest::qWaitFor([&] { return page.Evaluate(inputs).toInt() > 0; }, 30000));
    const auto drawnMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Figure(QString("start to the first drawn module page (--demo): %1 ms").arg(drawnMs));
    QVERIFY2(drawnMs < 10000, "the module page took far too long to come");
    const int inputCount = page.Evaluate(inputs).toInt();
    QCOMPARE(inputCount, TSimModelConfig().InputCount);
    QVERIFY(QTest::qWaitFor(
        [&] { return page.Evaluate("document.querySelectorAll('article.tile[data-kind=\"output\"] [data-role=\"switch\"]').length").toInt() > 0; },
        15000));

    // Switch output 1 on from the page, with the mouse.
    QCOMPARE(SimCommand(p, "output 1"), std::string("ok 0"));
    const QJsonArray box = page.Evaluate(
        "(() => { const t = document.querySelector('article.tile[data-kind=\"output\"]');"
        " t.scrollIntoView({block: 'center'});"
        " const s = t.querySelector('[data-role=\"switch\"]').getBoundingClientRect();"
        " return [s.left + s.width / 2, s.top + s.height / 2]; })()").toArray();
    QCOMPARE(box.size(), 2);
    QVERIFY2(page.Click(box[0].toDouble(), box[1].toDouble()), qPrintable(page.LastError()));
    QVERIFY(QTest::qWaitFor([&] { return SimCommand(p, "output 1") == "ok 1"; }, 10000));
    QVERIFY(QTest::qWaitFor(
        [&] { return page.Evaluate("document.querySelector('article.tile[data-kind=\"output\"]').dataset.state").toString() == "on"; },
        10000));

    // An input changed on the module reaches the page through TarvoFxSet.
    QVERIFY(page.Evaluate("(() => { window.__calls = []; const f = window.TarvoFxSet;"
                          " window.TarvoFxSet = function (...a) { window.__calls.push(a.join(',')); return f.apply(this, a); };"
                          " return typeof f; })()").toString() == "function");
    QCOMPARE(SimCommand(p, "input 2 1"), std::string("ok"));
    const bool called = QTest::qWaitFor(
        [&] { return page.Evaluate("window.__calls.filter(c => c.startsWith('0,1,true,')).length").toInt() >= 1; }, 10000);
    QVERIFY2(called, qPrintable("page calls: " + page.Evaluate("JSON.stringify(window.__calls)").toString()));
    QVERIFY(QTest::qWaitFor(
        [&] { return page.Evaluate("document.querySelectorAll('article.tile[data-kind=\"input\"]')[1].dataset.state").toString() == "on"; },
        10000));
    QVERIFY(!Screenshot("xvfb-online").isNull());

    // The History tab: the embedded browser runs the chart library and draws the charts,
    // once the recorder has written the switches above (it writes once a second).
    const QString ioRecorded =
        "fetch('history.json?from=' + (Date.now() - 3600000) + '&to=' + Date.now() + '&points=100', {cache: 'no-store'})"
        ".then(r => r.json()).then(d => (d.series || []).filter(s => (s.kind === 'input' || s.kind === 'output') &&"
        " (s.points.length || s.before)).length)";
    QVERIFY(QTest::qWaitFor([&] { return page.Evaluate(ioRecorded).toInt() > 0; }, 10000));
    page.Evaluate("location.hash = '#/history'");
    const bool drawn = QTest::qWaitFor(
        [&] { return page.Evaluate("document.getElementById('view-history').dataset.state").toString() == "drawn"; }, 20000);
    QVERIFY2(drawn, qPrintable("history: " + page.Evaluate("document.getElementById('hist-note').textContent").toString()));
    QVERIFY(page.Evaluate("typeof window.Dygraph").toString() == "function");
    QVERIFY(page.Evaluate("document.querySelectorAll('#hist-io canvas').length").toInt() > 0);
    Figure(QString("History tab in the embedded browser: drawn %1 ms after the request")
               .arg(page.Evaluate("document.getElementById('view-history').dataset.drawMs").toString()));
    QVERIFY(!Screenshot("xvfb-history").isNull());
    page.Evaluate("location.hash = '#/monitor'");

    // Idle: nothing changes for a while.
    QTest::qWait(2000);
    const TUsage before = Usage(p.Pid);
    QTest::qWait(10000);
    const TUsage after = Usage(p.Pid);
    const double idleCpu = (after.CpuSeconds - before.CpuSeconds) / 10.0 * 100.0;
    const TUsage own = [&] {
      TUsage u;
      std::ifstream statm("/proc/" + std::to_string(p.Pid) + "/statm");
      long size = 0, resident = 0;
      statm >> size >> resident;
      u.RssKb = resident * (::sysconf(_SC_PAGESIZE) / 1024);
      return u;
    }();
    Figure(QString("resident memory: %1 MB RSS summed, %2 MB PSS, in %3 processes (window and browser); the "
                   "window's own process %4 MB RSS")
               .arg(after.RssKb / 1024.0, 0, 'f', 1)
               .arg(after.PssKb / 1024.0, 0, 'f', 1)
               .arg(after.Processes)
               .arg(own.RssKb / 1024.0, 0, 'f', 1));
    // Generous bounds: the lean browser takes about 310 MB RSS and 1 s here, Qt's defaults
    // (OpenGL, a spare zygote) about 480 MB.
    QVERIFY2(after.RssKb < 400 * 1024, "the window and its browser take more memory than they should");
    QVERIFY2(after.PssKb < 300 * 1024, "the window and its browser take more memory than they should");
    Figure(QString("idle CPU over 10 s, all processes: %1 % of one core").arg(idleCpu, 0, 'f', 2));
    QVERIFY2(idleCpu < 50.0, "the idle program keeps a core busy");

    // Closing the window writes config.xml; the demo leaves the person's module out of it.
    QFile::remove(config);
    QCOMPARE(p.Stop(SIGTERM), 0);
    tarvo::app::TAppSettings saved;
    QVERIFY2(tarvo::app::ReadSettingsFile(config.toStdString(), saved), qPrintable(QString::fromStdString(p.ReadAllErr())));
    QCOMPARE(saved.Language, 'e');
    QCOMPARE(saved.WebPort, 0);
    QVERIFY(saved.ConnectionString.empty());
  }

  // The MQTT bridge starts from the settings file as in tarvofx-server and keeps its
  // settings there; a setting the person must fix is shown by the window.
  void TheMqttBridgeStartsFromTheSettingsFile() {
    TTestMqttBroker broker(OwnLoopback(60));
    QVERIFY2(broker.Start(), broker.Log().c_str());
    TTestMqttPeer peer(broker);
    QVERIFY(peer.Subscribe("tarvofx/#"));
    QTemporaryDir home;
    const QString config = home.filePath("config.xml");
    auto run = [&](const std::string& mqttAttributes) {
      QFile f(config);
      f.open(QIODevice::WriteOnly | QIODevice::Truncate);
      f.write(("<?xml version=\"1.0\" encoding=\"windows-1250\"?><Root WebPort=\"0\" Language=\"e\" " + mqttAttributes +
               "/>").c_str());
      f.close();
      const int debugPort = FreeDebuggingPort();
      return std::make_unique<TTestProcess>(
          TARVOFX_EXE, std::vector<std::string>{"--demo", "--config", config.toStdString()},
          std::vector<std::string>{"HOME=" + home.path().toStdString(), "XDG_CONFIG_HOME=" + home.filePath("config").toStdString(),
                                   "XDG_DATA_HOME=" + home.filePath("data").toStdString(),
                                   "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(debugPort),
                                   "QT_QPA_PLATFORM=xcb"});
    };
    {
      auto p = run("MqttUrl=\"" + broker.Url() + "\"");
      QVERIFY(peer.WaitFor("tarvofx/tarvo-0012-0345/availability", "online", 60000));
      QVERIFY(peer.WaitFor("tarvofx/tarvo-0012-0345/input/1", "OFF"));
      QCOMPARE(p->Stop(SIGTERM), 0);
      tarvo::app::TAppSettings saved;
      QVERIFY(tarvo::app::ReadSettingsFile(config.toStdString(), saved));
      QCOMPARE(QString::fromStdString(saved.Mqtt.Url), QString::fromStdString(broker.Url()));
    }
    // A password file others can read: the window says so, in its language.
    const QString password = home.filePath("mqtt-password");
    QFile pw(password);
    QVERIFY(pw.open(QIODevice::WriteOnly));
    pw.write("secret\n");
    pw.close();
    pw.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    auto p = run("MqttUrl=\"" + broker.Url() + "\" MqttUser=\"tarvo\" MqttPasswordFile=\"" + password.toStdString() + "\"");
    std::string err;
    QVERIFY(QTest::qWaitFor([&] { return (err = p->ReadAllErr(100)).find("chmod 600") != std::string::npos; }, 30000));
    QTest::qWait(1500);  // for the picture: the message box comes up from the event loop
    QVERIFY(!Screenshot("xvfb-mqtt-message").isNull());
    QCOMPARE(p->Stop(SIGTERM), 0);
  }

  // Credentials and a network address (a loopback one given the network's rules): the
  // configured binding is HTTPS with a password, and the window still shows its pages
  // and switches outputs over a plain loopback binding of its own.
  void TheWindowKeepsItsPagesWhenTheServerAsksForCredentials() {
    QTemporaryDir home;
    const QString config = home.filePath("config.xml");
    const int webPort = FreeDebuggingPort();
    const std::string address = "127.0.0.1";
    {
      QFile f(config);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(("<?xml version=\"1.0\" encoding=\"windows-1250\"?><Root WebPort=\"" + std::to_string(webPort) +
               "\" Language=\"e\" ListenAddress=\"" + address + "\" WebUser=\"admin\" WebPasswordHash=\"" +
               tarvo::web::HashPassword("desk-pw") + "\"/>").c_str());
    }
    const int debugPort = FreeDebuggingPort();
    TTestProcess p(TARVOFX_EXE, {"--demo", "--config", config.toStdString()},
                   WindowEnv(home, debugPort, {"TARVOFX_LISTEN_AS_LAN=1"}));
    bool skip = false;
    QString why;
    const QString socket = WindowPage(p, debugPort, "/index.html", skip, why);
    if (skip) {
      GSkipped = true;
      QSKIP(qPrintable(why));
    }
    QVERIFY2(!socket.isEmpty(), qPrintable(why));
    TCdpClient page;
    QVERIFY2(page.Open(socket), qPrintable(page.LastError()));
    const QString outputs = "document.querySelectorAll('article.tile[data-kind=\"output\"] [data-role=\"switch\"]').length";
    QVERIFY(QTest::qWaitFor([&] { return page.Evaluate(outputs).toInt() > 0; }, 30000));
    // Its own binding: plain http://localhost on another port than the configured one.
    const QString location = page.Evaluate("location.href").toString();
    QVERIFY2(location.startsWith("http://localhost:") && !location.contains(":" + QString::number(webPort) + "/"),
             qPrintable(location));
    QCOMPARE(SimCommand(p, "output 1"), std::string("ok 0"));
    page.Evaluate("document.querySelector('article.tile[data-kind=\"output\"] [data-role=\"switch\"]').click()");
    QVERIFY(QTest::qWaitFor([&] { return SimCommand(p, "output 1") == "ok 1"; }, 10000));
    // The configured binding is HTTPS only and asks for the password.
    const std::string target = address + ":" + std::to_string(webPort);
    auto curl = [](const std::string& args) {
      std::string out;
      FILE* pipe = ::popen(("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + args).c_str(), "r");
      char buffer[64];
      while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      if (pipe != nullptr) ::pclose(pipe);
      return out;
    };
    QCOMPARE(curl("-k https://" + target + "/index.html"), std::string("401"));
    QCOMPARE(curl("-k -u admin:desk-pw https://" + target + "/index.html"), std::string("200"));
    QCOMPARE(curl("http://" + target + "/index.html"), std::string("301"));
    QVERIFY(QFile::exists(home.filePath("web-certificate.pem")));
    QCOMPARE(p.Stop(SIGTERM), 0);
  }

  // Without a module: the background page with the connect overlay in the middle.
  void OfflineShowsTheConnectOverlay() {
    QTemporaryDir home;
    const QString config = home.filePath("config.xml");
    const int debugPort = FreeDebuggingPort();
    TTestProcess p(TARVOFX_EXE, {"--config", config.toStdString()},
                   WindowEnv(home, debugPort));
    bool skip = false;
    QString why;
    const QString socket = WindowPage(p, debugPort, "Background.html", skip, why);
    if (skip) {
      GSkipped = true;
      QSKIP(qPrintable(why));
    }
    QVERIFY2(!socket.isEmpty(), qPrintable(why));
    TCdpClient page;
    QVERIFY2(page.Open(socket), qPrintable(page.LastError()));
    QVERIFY(QTest::qWaitFor([&] { return page.Evaluate("document.readyState").toString() == "complete"; }, 20000));
    // The window's default size at the screen's corner; its middle is the overlay's
    // cream, or its hover colour when the display's pointer rests there.
    const QColor cream(0xFF, 0xEC, 0xC4), hover(0xFF, 0xDC, 0x94);
    QImage shot;
    QVERIFY(QTest::qWaitFor([&] {
      shot = Screenshot("xvfb-offline");
      if (shot.isNull()) return false;
      const QColor middle = shot.pixelColor(550, 380 + 20);
      return middle == cream || middle == hover;
    }, 20000));
    QCOMPARE(p.Stop(SIGTERM), 0);
    QVERIFY(QFile::exists(config));
  }
};

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TDesktopSmokeTest test;
  const int failed = QTest::qExec(&test, argc, argv);
  return failed == 0 && GSkipped ? 77 : failed;
}
#include "tarvofxDesktop_test.moc"
