// The integer edit as a person uses it: typing, keys, pasting, leaving the field.
#include "ui/uIntEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

#include "tests/ui/uUiTestSupport.h"

namespace {

// One action of a person. Type and Paste use Text, Key uses KeyCode and Modifiers, Leave and
// UpButton need only Kind.
struct TStep {
  enum { Type, Key, Paste, Leave, UpButton } Kind;
  const char* Text = "";
  Qt::Key KeyCode = Qt::Key_unknown;
  Qt::KeyboardModifiers Modifiers = Qt::NoModifier;
};

// These helpers keep the table rows short. The enumerators of the same names belong to TStep, so
// the two do not clash.
TStep Type(const char* text) { return {TStep::Type, text}; }
TStep Key(Qt::Key key, Qt::KeyboardModifiers m = Qt::NoModifier) { return {TStep::Key, "", key, m}; }
TStep Paste(const char* text) { return {TStep::Paste, text}; }
TStep Leave() { return {TStep::Leave}; }
TStep UpButton() { return {TStep::UpButton}; }

// One row of the table below. The rows are filled by position, so a field added or moved here
// means changing each row.
struct TCase {
  const char* Name;
  int Min, Max, Start;
  bool AutoCorrect, EditorEnabled;
  std::vector<TStep> Steps;
  const char* Text;     // shown at the end
  int Value;            // Value() at the end
  const char* Message;  // range message seen, "" for none
  bool FocusKept;       // the edit has the focus at the end
};

}  // namespace

// The table test works on one edit in a shown window, because focus matters there. The other tests
// make their own edit, which is never shown, and so start from its defaults.
class TIntEditTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test runs this once, before the other slots.
  void initTestCase() {
    auto* layout = new QVBoxLayout(&FWindow);
    FEdit = new TIntEdit(&FWindow);
    // A second widget that can take the focus, which is where the Leave step sends it.
    FOther = new QPushButton(QStringLiteral("next"), &FWindow);
    layout->addWidget(FEdit);
    layout->addWidget(FOther);
    FWindow.show();
    FWindow.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&FWindow));
  }

  // Each row sets the shared edit up, plays its steps as real key, mouse and focus events, then
  // checks text, value, message and focus. For example Start 5 with Page Up must give 15, and with
  // Ctrl+Page Up 105, or 100 where that is the maximum.
  void EdgeCasesAsAPersonMeetsThem() {
    const TCase cases[] = {
        {"70000 and Enter shows the maximum", 0, 65535, 0, true, true, {Type("70000"), Key(Qt::Key_Return)}, "65535", 65535, "", true},
        {"a lone minus left gives the minimum", 0, 65535, 5, true, true, {Type("-"), Leave()}, "0", 0, "", false},
        {"letters cannot be typed", 0, 65535, 0, true, true, {Type("12a")}, "12", 12, "", true},
        {"pasted 12a left gives 12", 0, 65535, 0, true, true, {Paste("12a"), Leave()}, "12", 12, "", false},
        {"pasting is refused when editing is off", 0, 65535, 4, true, false, {Paste("12a")}, "4", 4, "", true},
        {"Ctrl+Up steps by ten", 0, 65535, 5, true, true, {Key(Qt::Key_Up, Qt::ControlModifier)}, "15", 15, "", true},
        {"Page Up steps by PageMult", 0, 65535, 5, true, true, {Key(Qt::Key_PageUp)}, "15", 15, "", true},
        {"Ctrl+Page Up steps by a hundred", 0, 65535, 5, true, true, {Key(Qt::Key_PageUp, Qt::ControlModifier)}, "105", 105, "", true},
        {"Ctrl+Page Up stops at the maximum", 0, 100, 5, true, true, {Key(Qt::Key_PageUp, Qt::ControlModifier)}, "100", 100, "", true},
        {"Down stops at the minimum", 0, 100, 0, true, true, {Key(Qt::Key_Down), Key(Qt::Key_PageDown)}, "0", 0, "", true},
        {"a typed number is stepped from", 0, 100, 0, true, true, {Type("40"), Key(Qt::Key_Up)}, "41", 41, "", true},
        {"the up button steps and focuses", 0, 100, 9, true, true, {Leave(), UpButton()}, "10", 10, "", true},
        {"equal limits make every entry 7", 7, 7, 7, true, true, {Type("3"), Key(Qt::Key_Return)}, "7", 7, "", true},
        {"a correct entry shows no message", 0, 65535, 0, false, true, {Type("500"), Key(Qt::Key_Return), Leave()}, "500", 500, "", false},
        {"a wrong entry shows the range and keeps the focus", 0, 65535, 0, false, true, {Type("70000"), Leave()}, "70000", 70000,
         "Hodnota musí být v rozmezí od 0 do 65535!", true},
        {"Value reads what is typed before it is confirmed", 0, 65535, 0, true, true, {Type("123")}, "123", 123, "", true},
        {"a typed value beyond the limit is read as typed", 0, 100, 0, true, true, {Type("250")}, "250", 250, "", true},
        {"Ctrl+A selects everything to type over", 0, 65535, 1234, true, true,
         {Key(Qt::Key_End), Key(Qt::Key_A, Qt::ControlModifier), Key(Qt::Key_5)}, "5", 5, "", true},
    };
    for (const TCase& c : cases) {
      // The limits are widened first because each one is held back by the other. Going straight
      // from 0..100 to 200..300, the minimum 200 would be cut to the old maximum 100, and the
      // result would be 100..300.
      FEdit->SetMinValue(-1000000);
      FEdit->SetMaxValue(1000000);
      FEdit->SetMinValue(c.Min);
      FEdit->SetMaxValue(c.Max);
      FEdit->SetAutoCorrect(c.AutoCorrect);
      FEdit->SetEditorEnabled(c.EditorEnabled);
      // Set after the limits, since moving a limit can move the value too.
      FEdit->SetValue(c.Start);
      FWindow.activateWindow();
      QVERIFY2(QTest::qWaitForWindowActive(&FWindow), c.Name);
      FEdit->setFocus();
      QVERIFY2(WaitFor([&] { return FEdit->hasFocus(); }), c.Name);
      QString message;
      std::shared_ptr<bool> seen;
      // Arranged before the steps, because the box opens while a step is being played and has to
      // be answered then. Rows that expect no message arrange nothing, and message stays empty for
      // the comparison below.
      if (*c.Message) seen = AnswerMessageBox(&message);
      for (const TStep& s : c.Steps) {
        switch (s.Kind) {
          case TStep::Type:
            // Typing replaces what is there: with Start 5, Type("-") must leave a lone "-" and not
            // join it to the 5.
            FEdit->selectAll();
            QTest::keyClicks(FEdit, QString::fromUtf8(s.Text));
            break;
          case TStep::Key: QTest::keyClick(FEdit, s.KeyCode, s.Modifiers); break;
          case TStep::Paste:
            FEdit->selectAll();
            QApplication::clipboard()->setText(QString::fromUtf8(s.Text));
            // Pasting goes through the keyboard shortcut, so the edit's own handling of it is
            // tested, including the refusal when editing is off.
            QTest::keyClick(FEdit, Qt::Key_V, Qt::ControlModifier);
            break;
          // The focus is moved directly, with the reason a Tab key would give; no key event is
          // sent.
          case TStep::Leave: FOther->setFocus(Qt::TabFocusReason); break;
          case TStep::UpButton: QTest::mouseClick(FEdit->UpButton(), Qt::LeftButton); break;
        }
      }
      if (seen) QVERIFY2(WaitFor([&] { return *seen; }), c.Name);
      // Text and value are checked apart, and neither needs a confirmed entry: 250 typed with a
      // maximum of 100 still reads 250 until Enter or leaving the field.
      QVERIFY2(FEdit->text() == QString::fromUtf8(c.Text), qPrintable(QStringLiteral("%1: %2").arg(c.Name, FEdit->text())));
      QVERIFY2(FEdit->Value() == c.Value, c.Name);
      QVERIFY2(message == QString::fromUtf8(c.Message), qPrintable(QStringLiteral("%1: '%2'").arg(c.Name, message)));
      // The window's focus child (offscreen windows are not activated again after a
      // message box).
      if (c.FocusKept) QVERIFY2(WaitFor([&] { return FWindow.focusWidget() == FEdit; }, 2000), c.Name);
      else QVERIFY2(FWindow.focusWidget() != FEdit, c.Name);
    }
  }

  // Starts from the defaults of a new edit, then pushes each limit past the other: the limit being
  // set gives way, the other one stays.
  void LimitsStayOrdered() {
    TIntEdit e;
    QCOMPARE(e.MinValue(), 0);
    QCOMPARE(e.MaxValue(), 100);
    QCOMPARE(e.text(), QStringLiteral("0"));
    e.SetValue(50);
    e.SetMinValue(200);  // above the maximum: both become 100
    QCOMPARE(e.MinValue(), 100);
    // The value follows the limits: 50 lies below the new minimum 100 and is raised to it.
    QCOMPARE(e.Value(), 100);
    e.SetMaxValue(20);   // below the minimum: stays at the minimum
    QCOMPARE(e.MaxValue(), 100);
    e.SetIncrement(0);   // only steps above 0 are taken
    QCOMPARE(e.Increment(), 1);
    QCOMPARE(e.ShowName(), QStringLiteral("Hodnota"));
    QVERIFY(e.AutoCorrect() && e.EditorEnabled() && e.Colored() && e.UpDownEnable() && !e.FailureBeep());
  }

  void ColouredBySignAndPlainWhenNot() {
    TIntEdit e;
    // The default minimum is 0, so it is lowered to make room for a negative value.
    e.SetMinValue(-10);
    e.SetValue(-5);
    // Dark red below zero, dark blue above it, and the application's own text colour for zero.
    QCOMPARE(e.palette().color(QPalette::Text), QColor(0x80, 0, 0));
    e.SetValue(5);
    QCOMPARE(e.palette().color(QPalette::Text), QColor(0, 0, 0x80));
    e.SetValue(0);
    QCOMPARE(e.palette().color(QPalette::Text), QApplication::palette(&e).color(QPalette::Text));
    // A coloured value again, so that turning colours off has something to take away.
    e.SetValue(5);
    e.SetColored(false);
    QCOMPARE(e.palette().color(QPalette::Text), QApplication::palette(&e).color(QPalette::Text));
  }

  void ReadOnlyAndDisabledEditsDoNotStep() {
    TIntEdit e;
    e.SetValue(5);
    e.SetReadOnly(true);
    // Both ways of stepping are tried, and the value must stay 5 after the two of them.
    QTest::keyClick(&e, Qt::Key_Up);
    QTest::mouseClick(e.UpButton(), Qt::LeftButton);
    QCOMPARE(e.Value(), 5);
    e.SetReadOnly(false);
    e.SetEnabled(false);
    // The buttons follow the edit: disabling it disables them as well.
    QVERIFY(!e.UpButton()->isEnabled() && !e.DownButton()->isEnabled());
    // Enabled again first, so that the button found disabled below is the work of SetUpDownEnable
    // alone.
    e.SetEnabled(true);
    e.SetUpDownEnable(false);
    QVERIFY(!e.UpButton()->isEnabled());
  }

 private:
  // Owns the edit and the button, which are its children, so the two pointers below are never
  // deleted here.
  QWidget FWindow;
  TIntEdit* FEdit = nullptr;
  QPushButton* FOther = nullptr;
};

// Q_OBJECT is used in a .cpp file, so the generated .moc has to be included at its end.
QTEST_MAIN(TIntEditTest)
#include "uIntEdit_test.moc"
