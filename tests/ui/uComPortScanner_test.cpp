// The COM port list as the dialog shows it, fed by the real scanner over fake device
// nodes (TARVO_DEV_DIR): COM 1 a pseudo-terminal that opens, COM 3 one this process
// holds open exclusively, every other port absent.
#include "ui/uComPortScanner.h"

#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tests/support/uTestComPorts.h"
#include "tests/ui/uUiTestSupport.h"
#include "ui/uComboBoxKorvelAddress.h"
#include "ui/ufConnectionDialog.h"

using namespace tarvo::app;

namespace {

QStringList Texts(const QComboBox& box) {
  QStringList out;
  for (int i = 0; i < box.count(); ++i) out << box.itemText(i);
  return out;
}

// The comparison is strict, so a port listed twice fails like one out of order: 3, 3 gives false.
// A list with no entry or one passes.
bool Sorted(const TComPortStringList& list) {
  for (int i = 1; i < list.Count(); ++i)
    if (list.PortAt(i - 1) >= list.PortAt(i)) return false;
  return true;
}

// A scanner whose reports feed a list, counting them and checking the order each time.
struct TListedScan {
  // The default prober is the real one, which looks at the fake device nodes; a test may pass its
  // own to choose answers and delays. The members are built in declaration order, so List gets the
  // address of a finished Box, and the connection is made once all of them exist.
  explicit TListedScan(TComPortProber prober = ProbeComPort) : Scanner(nullptr, std::move(prober)) {
    QObject::connect(&Scanner, &TComPortScanner::PortState, [this](int port, int state) {
      // AllReported compares this count for equality with two reports per port, so it answers for
      // a single scan: further reports from a second Rescan would carry the count past the mark.
      ++Received;
      List.Update(port, state);
      AlwaysSorted = AlwaysSorted && Sorted(List);
      // Called after the list took the report, so a hook that reads the box sees the new text
      // already.
      if (OnReport) OnReport();
    });
  }
  // Every port reported twice: probing, then its result.
  bool AllReported() const { return Received == 2 * ComPortScanLast; }

  QComboBox Box;
  TComPortStringList List{&Box};
  TComPortScanner Scanner;
  int Received = 0;
  bool AlwaysSorted = true;
  std::function<void()> OnReport;
};

}  // namespace

class TComPortScannerTest : public QObject {
  Q_OBJECT
 private slots:
  void ListKeepsPortOrderWhateverTheOrderOfUpdates() {
    QComboBox box;
    TComPortStringList list(&box);
    std::vector<int> ports = {9, 1, 200, 3, 42, 7, 255, 2};
    // A fixed seed repeats the same sequence of orders on every run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
      std::shuffle(ports.begin(), ports.end(), random);
      for (int p : ports) {
        // Only the first round inserts; the later ones set the listed ports back to probing. The
        // count of 8 after twenty rounds shows that no update added a second item for a port.
        list.Update(p, cpsProbing);
        QVERIFY(Sorted(list));
      }
      std::shuffle(ports.begin(), ports.end(), random);
      for (int p : ports) {
        // Odd ports end free and even ones busy, here 2, 42 and 200.
        list.Update(p, p % 2 ? cpsFree : cpsBusy);
        QVERIFY(Sorted(list));
      }
    }
    QCOMPARE(list.Count(), 8);
    QCOMPARE(box.itemText(0), QStringLiteral("COM 1"));
    // Reporting a port as absent takes its item out, which leaves seven, at indexes 0 to 6.
    list.Update(42, cpsAbsent);
    list.Update(43, cpsAbsent);  // not listed: nothing happens
    QCOMPARE(Texts(box), QStringList({"COM 1", "COM 2", "COM 3", "COM 7", "COM 9", "COM 200", "COM 255"}));
    // Index 1 is COM 2, an even port, so busy was its last state.
    QCOMPARE(list.StateAt(1), int(cpsBusy));
    QCOMPARE(list.IndexOfPort(8), 3);   // COM 7: the highest not above 8
    QCOMPARE(list.IndexOfPort(0), -1);
    // An index outside the list gives port 0 on either side, which is no COM number; 7 is one past
    // the last item.
    QCOMPARE(list.PortAt(-1), 0);
    QCOMPARE(list.PortAt(7), 0);
    // The hook receives the finished item text, with the dots of the probing state, and appends to
    // it. COM 9 is updated afterwards so that its text is made anew.
    list.SetOnFormat([](int port, int, QString& text) { text += QStringLiteral(" #%1").arg(port); });
    list.Update(9, cpsProbing);
    QCOMPARE(box.itemText(4), QStringLiteral("COM 9 ... #9"));
  }

  void ItemTextsSayWhoThePortIsAndWhyItIsRefused() {
    struct Row {
      int Port, State;
      TComPortProbe Info;
      const char* Text;
    };
    // The refusal is added for EACCES and EPERM but not for EBUSY, where the port is merely in
    // use. In the last row the probe holds a name though it never ran, and that name stays out of
    // the text.
    const Row rows[] = {
        {1, cpsFree, {cpsFree, 0, ""}, "COM 1"},
        {33, cpsFree, {cpsFree, 0, "FTDI FT232R USB UART A1"}, "COM 33 – FTDI FT232R USB UART A1"},
        {3, cpsBusy, {cpsBusy, EBUSY, ""}, "COM 3"},
        {34, cpsBusy, {cpsBusy, EACCES, "CP2102 Bridge"}, "COM 34 – CP2102 Bridge – no permission"},
        {35, cpsBusy, {cpsBusy, EPERM, ""}, "COM 35 – no permission"},
        {5, cpsProbing, {cpsProbing, 0, ""}, "COM 5 ..."},
        {6, cpsFree, {cpsNotProbed, 0, "old"}, "COM 6"},  // from the settings, not probed
    };
    for (const Row& r : rows)
      QCOMPARE(ComPortItemText(r.Port, r.State, r.Info, QStringLiteral("no permission")), QString::fromUtf8(r.Text));
  }

  void ScanShowsProbingAndEndsWithTheFreeAndTheBusyPort() {
    TTestComPorts dev;
    dev.AddFree(1);
    dev.AddBusy(3);
    QVERIFY(dev.Ok());
    TListedScan scan;
    QStringList seenProbing;
    // COM 2 is in the box only between its two reports, so the probing texts are gathered at each
    // report; the final list no longer shows them. The hook is set before Rescan so that it misses
    // none.
    scan.OnReport = [&] {
      for (const QString& t : Texts(scan.Box))
        if (t.endsWith(QStringLiteral(" ...")) && !seenProbing.contains(t)) seenProbing << t;
    };
    scan.Scanner.Rescan();
    QVERIFY(WaitFor([&] { return scan.AllReported(); }));
    QVERIFY(scan.Scanner.AllProbed());
    QCOMPARE(Texts(scan.Box), QStringList({"COM 1", "COM 3"}));
    QCOMPARE(scan.List.StateAt(0), int(cpsFree));
    QCOMPARE(scan.List.StateAt(1), int(cpsBusy));
    QVERIFY(seenProbing.contains(QStringLiteral("COM 1 ...")));
    QVERIFY(seenProbing.contains(QStringLiteral("COM 3 ...")));
    QVERIFY(seenProbing.contains(QStringLiteral("COM 2 ...")));  // then it disappeared
    QVERIFY(scan.AlwaysSorted);

    // Paused once all were probed: the threads use no processor time from then on.
    QTest::qWait(50);
    // The limit is 1,000,000 ns, or 1 ms, within a wait of 500 ms: threads that kept polling would
    // use more than that 0.2 %.
    const std::int64_t before = scan.Scanner.ThreadCpuTimeNs();
    QTest::qWait(500);
    const std::int64_t used = scan.Scanner.ThreadCpuTimeNs() - before;
    QVERIFY2(used < 1000000, qPrintable(QStringLiteral("%1 ns used after the scan").arg(used)));
  }

  void ResultsArrivingInAnyOrderGiveASortedList() {
    // Higher ports answer first; every third port is present.
    auto prober = [](int port) {
      // Port 255 answers at once and port 1 after 254 * 20 = 5080 microseconds, so the answers
      // tend to come in falling order while the list must stay rising.
      std::this_thread::sleep_for(std::chrono::microseconds((255 - port) * 20));
      return TComPortProbe{port % 3 == 0 ? cpsFree : cpsAbsent, 0, {}};
    };
    TListedScan scan(prober);
    scan.Scanner.Rescan();
    QVERIFY(WaitFor([&] { return scan.AllReported(); }));
    // The multiples of 3 from 3 to 255 are 255 / 3 = 85 ports, so the last index is 84.
    QCOMPARE(scan.List.Count(), 85);
    QVERIFY(scan.AlwaysSorted);
    QCOMPARE(scan.List.PortAt(0), 3);
    QCOMPARE(scan.List.PortAt(84), 255);
  }

  void TwoQuickRefreshesGiveOneConsistentList() {
    TTestComPorts dev;
    // The item shows this node name without its bus prefix and interface suffix, and with blanks
    // for the underscores.
    dev.AddFree(1, "usb-Tarvo_Test_Converter_T1-if00-port0");
    dev.AddBusy(3);
    dev.AddFree(40);
    QVERIFY(dev.Ok());
    TfConnectionDialog dialog;
    dialog.AddComPort(7, true);  // from the settings; the scan finds it absent
    QTest::mouseClick(dialog.bCOMRefresh, Qt::LeftButton);
    // The second click follows at once, while the first scan may still be under way, so reports of
    // both can meet in one list.
    QTest::mouseClick(dialog.bCOMRefresh, Qt::LeftButton);
    const QStringList expected = {"COM 1 – Tarvo Test Converter T1", "COM 3", "COM 40"};
    QVERIFY(WaitFor([&] { return dialog.ComPortScanner()->AllProbed() && Texts(*dialog.cbCOM) == expected; }));
    QTest::qWait(100);  // anything still queued must not change it
    QCOMPARE(Texts(*dialog.cbCOM), expected);
    // COM 7 was the only item before the scan; once it is gone, the selection must rest on the
    // first port found.
    QCOMPARE(dialog.cbCOM->currentIndex(), 0);
    for (int port : {1, 3, 40}) QVERIFY(dialog.IsComPortPresent(port));
    for (int port : {2, 7, 255}) QVERIFY(!dialog.IsComPortPresent(port));
  }

  void PortsFromTheSettingsCountAsPresentUntilAScan() {
    TfConnectionDialog dialog;
    dialog.AddComPort(3, true);
    dialog.AddComPort(9, true);
    // The same port added again as not present is taken off the list.
    dialog.AddComPort(9, false);
    dialog.AddComPort(300, true);  // no such port number
    QCOMPARE(Texts(*dialog.cbCOM), QStringList({"COM 3"}));
    QVERIFY(dialog.IsComPortPresent(3));
    QVERIFY(!dialog.IsComPortPresent(9));
    QVERIFY(!dialog.IsComPortPresent(300));
  }
};

QTEST_MAIN(TComPortScannerTest)
#include "uComPortScanner_test.moc"
