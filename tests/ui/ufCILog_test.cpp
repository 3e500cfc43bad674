// The log windows as a person sees them: packets drawn as coloured hexadecimal lines
// with their stamps, the "Disabled Inst" filter, Pause and Clear on the buttons,
// capture only while the window shows, Save..., and the web log's 35 query lines.
#include "ui/ufCILog.h"

#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include "protocol/uKorvel97.h"
#include "tests/ui/uUiTestSupport.h"
#include "ui/ufLog.h"

using namespace tarvo::app;

namespace {

// Feeds packets straight into the model behind the log window, lets the window's timer draw them,
// and reads text, colours and sizes back from the document of its text edit. A fixed clock goes
// into the model, so the expected stamps are known beforehand. The packet tests share one window,
// made and shown anew before each test and destroyed after it. Packets must come after the window
// is shown, since a hidden one captures nothing. The line helper and the web log are tested on
// objects of their own.
const std::string IdRequest = BuildPacket97(0x31, 7, 0xF3);
// An answer carries the acknowledgement (here 0) where a request carries its instruction, so
// nothing in it says F3. What ties it to IdRequest is the same address and signature 7.
const std::string IdAnswer = BuildPacket97(0x31, 7, 0x00, "TARVO");
const std::string ReadRequest = BuildPacket97(0x31, 8, 0x30);
const std::string ReadAnswer = BuildPacket97(0x31, 8, 0x00, std::string("\x05\x01", 2));
// Signature 9 matches no request here; the acknowledgement alone has to make the line red.
const std::string NakAnswer = BuildPacket97(0x31, 9, 0x02);

// The model's clock returns this for each packet. The expected text comes from FormatLogStamp too,
// so no date has to be spelled out in the tests.
const TLogTime Stamp = std::chrono::system_clock::from_time_t(1714567890);

// One drawn line: its text and the colours and sizes of its two runs.
struct TDrawn {
  QString Text;
  QColor StampColour, TextColour;
  qreal StampPoints = 0, TextPoints = 0;
};

// Reads the lines back in document order. Empty blocks are skipped because even an empty
// QTextDocument holds one, so a cleared log gives an empty vector.
std::vector<TDrawn> Drawn(QTextEdit* edit) {
  std::vector<TDrawn> out;
  for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next()) {
    if (b.text().isEmpty()) continue;
    TDrawn d;
    d.Text = b.text();
    int run = 0;
    for (auto it = b.begin(); !it.atEnd(); ++it, ++run) {
      const QTextCharFormat f = it.fragment().charFormat();
      if (run == 0) {
        d.StampColour = f.foreground().color();
        d.StampPoints = f.fontPointSize();
      }
      // Overwritten by each run, so the last one counts. Qt joins neighbouring text of equal
      // format into one run; a line with a single run would report the same values for stamp and
      // text.
      d.TextColour = f.foreground().color();
      d.TextPoints = f.fontPointSize();
    }
    out.push_back(d);
  }
  return out;
}

// Expected lines go through HexLine, so these tests check which packets are drawn, not how bytes
// are written; the literal "01 02" below does that.
QString Hex(const std::string& bytes) { return QString::fromStdString(HexLine(bytes)); }

// Expected here: green for a sent packet, blue for an answer with acknowledgement 0, red for
// acknowledgement 2, magenta for received bytes that form no packet.
const QColor Green(0x00, 0x80, 0x00), Blue(0x00, 0x00, 0xFF), Red(0xFF, 0x00, 0x00), Magenta(0xFF, 0x00, 0xFF);

}  // namespace

class TLogWindowsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TfCiLog> Log;
  // Both directions name the same link, so requests and answers belong to one conversation.
  void Sent(const std::string& d) { Log->Model().CaptureFrom("link-1", d, CiLogSent); }
  void Received(const std::string& d) { Log->Model().CaptureFrom("link-1", d, CiLogReceived); }
  // Waits for the 250 ms timer to have drawn Count lines.
  bool WaitLines(std::size_t count) {
    // Waits for at least Count lines, then demands exactly Count. If four lines are drawn where
    // two are expected, the wait ends but the result is false. Lines that come after the return
    // are not noticed.
    return WaitFor([&] { return Drawn(Log->reLog).size() >= count; }, 5000) && Drawn(Log->reLog).size() == count;
  }

 private slots:
  void init() {
    Log = std::make_unique<TfCiLog>(nullptr, std::make_unique<TCiLogModel>(false, [] { return Stamp; }));
    Log->ShowFor("");
    QVERIFY(QTest::qWaitForWindowExposed(Log.get()));
  }
  // QtTest calls this after a failed test too, so a window left paused or hidden does not reach
  // the next one.
  void cleanup() { Log.reset(); }

  void PacketsInTheirColoursWithStamps() {
    Sent(ReadRequest);
    Received(ReadAnswer);
    Received(NakAnswer);
    // The length is given because a plain C string would end before the zero byte.
    Sent(std::string("\x2A\x61\x00", 3));  // not a whole packet: stays until more comes
    Received(std::string("\x01\x02", 2));   // not starting with "*a": shown before the next request
    Sent(IdRequest);
    // Six calls give five lines: the three bytes of the unfinished packet get no line, and
    // IdRequest is still drawn whole.
    QVERIFY(WaitLines(5));
    const auto lines = Drawn(Log->reLog);
    const QString stamp = QString::fromStdString(FormatLogStamp(Stamp));
    // Checks the stamp's form, with its closing space, before the stamp serves as the expected
    // start of the lines.
    QVERIFY(QRegularExpression(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] $)").match(stamp).hasMatch());
    const std::vector<std::pair<QString, QColor>> want{{Hex(ReadRequest), Green},
                                                       {Hex(ReadAnswer), Blue},
                                                       {Hex(NakAnswer), Red},  // acknowledgement 2
                                                       {"01 02", Magenta},
                                                       {Hex(IdRequest), Green}};
    for (std::size_t i = 0; i < want.size(); ++i) {
      QCOMPARE(lines[i].Text, stamp + want[i].first);
      QCOMPARE(lines[i].TextColour, want[i].second);
      QCOMPARE(lines[i].StampColour, QColor(Qt::black));
      QCOMPARE(lines[i].StampPoints, 6.0);
      QCOMPARE(lines[i].TextPoints, 10.0);
    }
  }

  void DisabledInstHidesRequestsAndTheirAnswers() {
    QTest::keyClicks(Log->edtDisabledInst, "");
    // With the old content selected, the typed F3 replaces it instead of being added to it.
    Log->edtDisabledInst->selectAll();
    QTest::keyClicks(Log->edtDisabledInst, "F3");
    Sent(IdRequest);
    Received(IdAnswer);
    Sent(ReadRequest);
    Received(ReadAnswer);
    // Four packets go in and two lines come out: IdAnswer has to vanish with its request although
    // it does not contain F3.
    QVERIFY(WaitLines(2));
    const auto lines = Drawn(Log->reLog);
    QVERIFY(lines[0].Text.endsWith(Hex(ReadRequest)));
    QVERIFY(lines[1].Text.endsWith(Hex(ReadAnswer)));
  }

  void AnswerSplitOverReadsIsOneBlueLine() {
    Sent(ReadRequest);
    Received(ReadAnswer.substr(0, 2));
    Received(ReadAnswer.substr(2, 4));
    QVERIFY(WaitLines(1));
    // 300 ms is longer than the 250 ms period, so the timer fires with six bytes of the answer
    // waiting.
    QTest::qWait(300);  // a timer step with the packet incomplete draws nothing
    QCOMPARE(Drawn(Log->reLog).size(), std::size_t(1));
    Received(ReadAnswer.substr(6));
    QVERIFY(WaitLines(2));
    const auto lines = Drawn(Log->reLog);
    QVERIFY(lines[1].Text.endsWith(Hex(ReadAnswer)));
    QCOMPARE(lines[1].TextColour, Blue);
  }

  // Pause stops the drawing timer but not the capture: the eight packets wait in the model and are
  // drawn after the second click.
  void PauseThenResumeShowsEverythingInOrder() {
    QTest::mouseClick(Log->sbPause, Qt::LeftButton);
    QVERIFY(Log->sbPause->isChecked());
    QVERIFY(!Log->Timer1->isActive());
    for (int sig = 1; sig <= 4; ++sig) {
      Sent(BuildPacket97(0x31, static_cast<std::uint8_t>(sig), 0x30));
      Received(BuildPacket97(0x31, static_cast<std::uint8_t>(sig), 0x00));
    }
    QTest::qWait(600);
    QVERIFY(Drawn(Log->reLog).empty());
    QTest::mouseClick(Log->sbPause, Qt::LeftButton);
    QVERIFY(WaitLines(8));
    const auto lines = Drawn(Log->reLog);
    for (int i = 0; i < 8; ++i) {
      // Two lines share a signature: i = 4 gives request 3 and i = 5 its answer.
      const std::uint8_t sig = static_cast<std::uint8_t>(i / 2 + 1);
      const std::string packet = i % 2 == 0 ? BuildPacket97(0x31, sig, 0x30) : BuildPacket97(0x31, sig, 0x00);
      QVERIFY2(lines[i].Text.endsWith(Hex(packet)), qPrintable(lines[i].Text));
    }
  }

  void ClearKeepsAHalfReceivedPacket() {
    Sent(ReadRequest);
    Received(ReadAnswer.substr(0, 5));
    QVERIFY(WaitLines(1));
    QTest::mouseClick(Log->btnClear, Qt::LeftButton);
    // Checked without waiting, so the click itself has to empty the text. The five bytes received
    // so far must survive it, or the rest could not complete the packet.
    QVERIFY(Drawn(Log->reLog).empty());
    Received(ReadAnswer.substr(5));
    QVERIFY(WaitLines(1));
    const auto lines = Drawn(Log->reLog);
    QVERIFY(lines[0].Text.endsWith(Hex(ReadAnswer)));
    QCOMPARE(lines[0].TextColour, Blue);
  }

  void CapturesOnlyWhileShown() {
    Log->hide();
    Sent(ReadRequest);
    Log->ShowFor("");
    Sent(IdRequest);
    // Exactly one line: the request sent while hidden must not turn up once the window is shown
    // again.
    QVERIFY(WaitLines(1));
    QVERIFY(Drawn(Log->reLog)[0].Text.endsWith(Hex(IdRequest)));
  }

  void SaveWritesTheLinesWithStamps() {
    Sent(ReadRequest);
    Received(ReadAnswer);
    QVERIFY(WaitLines(2));
    QTemporaryDir dir;
    const QString path = dir.filePath("log.txt");
    QString error;
    QVERIFY2(Log->SaveTo(path, error), qPrintable(error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString stamp = QString::fromStdString(FormatLogStamp(Stamp));
    QCOMPARE(QString::fromUtf8(file.readAll()), stamp + Hex(ReadRequest) + "\n" + stamp + Hex(ReadAnswer) + "\n");
    // A missing folder has to give false and a reason, not a silent loss of the log.
    QVERIFY(!Log->SaveTo(dir.filePath("no/such/folder/log.txt"), error));
    QVERIFY(!error.isEmpty());
  }

  // Lines longer than the window start at their stamp: the view stays at the left.
  void LongLinesAreShownFromTheirStart() {
    Log->resize(320, 240);
    // 60 data bytes take about 180 characters in hexadecimal, far more than a 320 pixel window can
    // show.
    const std::string longAnswer = BuildPacket97(0x31, 1, 0x00, std::string(60, 'x'));
    for (int i = 0; i < 3; ++i) {
      Sent(ReadRequest);
      Received(longAnswer);
    }
    QVERIFY(WaitLines(6));
    // Shows that the lines really overflow; otherwise the zero below would prove nothing.
    QVERIFY(Log->reLog->horizontalScrollBar()->maximum() > 0);
    QCOMPARE(Log->reLog->horizontalScrollBar()->value(), 0);
  }

  void AppendLogLineReplacesTheLastLineAndKeepsTheSelection() {
    QTextEdit edit;
    AppendLogLine(&edit, "first", 0x008000, false, TLogTime{}, false);
    AppendLogLine(&edit, "second", 0x008000, false, TLogTime{}, false);
    QTextCursor c = edit.textCursor();
    c.setPosition(0);
    // Selects characters 0 to 5, the word "first", which the next append must leave selected.
    c.setPosition(5, QTextCursor::KeepAnchor);
    edit.setTextCursor(c);
    // This call asks for a stamp and for replacement, so "second" goes and two lines remain.
    AppendLogLine(&edit, "third", 0xFF0000, true, Stamp, true);
    QCOMPARE(edit.toPlainText(), "first\n" + QString::fromStdString(FormatLogStamp(Stamp)) + "third");
    QCOMPARE(edit.textCursor().selectedText(), QString("first"));
  }

  void WebLogKeeps35QueryLinesAndTheLastTexts() {
    TComLogModel model;
    TfComLog comLog(model);  // hidden: it draws all the same
    for (int i = 1; i <= 40; ++i) model.AddQuery("/fresh.xml?n=" + std::to_string(i));
    model.SetDataIn("<set type=\"1\"/>");
    model.SetDataOut("<result r=\"0\"/>");
    // The text set last is awaited; the other fields are expected to be drawn by then.
    QVERIFY(WaitFor([&] { return comLog.mDataOut->toPlainText() == "<result r=\"0\"/>"; }, 5000));
    QCOMPARE(comLog.mDataIn->toPlainText(), QString("<set type=\"1\"/>"));
    QStringList lines = comLog.mQuery->toPlainText().split('\n');
    QCOMPARE(lines.size(), 35);
    // 40 queries less the 35 kept drops numbers 1 to 5; one more query below drops number 6.
    QCOMPARE(lines.first(), QString("/fresh.xml?n=6"));
    QCOMPARE(lines.last(), QString("/fresh.xml?n=40"));
    model.AddQuery("/is.xml");
    QVERIFY(WaitFor([&] { return comLog.mQuery->toPlainText().endsWith("/is.xml"); }, 5000));
    lines = comLog.mQuery->toPlainText().split('\n');
    QCOMPARE(lines.size(), 35);
    QCOMPARE(lines.first(), QString("/fresh.xml?n=7"));
  }
};

QTEST_MAIN(TLogWindowsTest)
#include "ufCILog_test.moc"
