/*
 * Implements a line edit with step buttons and, on top of it, an integer field with limits. The
 * base class filters keys, places the buttons and decides when to call Step and Validate; TIntEdit
 * supplies both. The typed text and FValue can differ while the user edits: Validate and Step read
 * the text, limit the number and store it through SetValue, which rewrites the text. Losing focus
 * or pressing Enter runs Validate, and a false result keeps the user in the field.
 */
#include "ui/uIntEdit.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <climits>

namespace {

constexpr int ButtonWidth = 15;

// The object name is tried first; otherwise the action is recognised by the native shortcut at the
// end of its text, which does not depend on the translated label. An empty shortcut is excluded
// because every text ends with it.
bool IsActionFor(const QAction* action, const char* name, QKeySequence::StandardKey key) {
  if (action->objectName() == QLatin1String(name)) return true;
  const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
  return !shortcut.isEmpty() && action->text().endsWith(shortcut);
}

}  // namespace

// ---- TMyCustomNumEdit ---------------------------------------------------------------

TMyCustomNumEdit::TMyCustomNumEdit(QWidget* parent)
    : QLineEdit(parent), FUp(new QToolButton(this)), FDown(new QToolButton(this)) {
  for (QToolButton* b : {FUp, FDown}) {
    b->setArrowType(b == FUp ? Qt::UpArrow : Qt::DownArrow);
    b->setAutoRepeat(true);
    // Clicking a button must not move the focus by itself, as that could trigger validation;
    // ButtonStep sets the focus after the step.
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::ArrowCursor);
    b->setAutoRaise(true);
    b->setIconSize(QSize(7, 5));
  }
  connect(FUp, &QToolButton::clicked, this, [this] { ButtonStep(sdUp); });
  connect(FDown, &QToolButton::clicked, this, [this] { ButtonStep(sdDown); });
  connect(this, &QLineEdit::textChanged, this, [this] { emit OnChangeText(this); });
  // Reserves 15 + 2 + 3 = 20 pixels on the right so that the text does not run under the buttons.
  setTextMargins(0, 0, ButtonWidth + 2 + 3, 0);
  PlaceButtons();
}

void TMyCustomNumEdit::SetUpDownEnable(bool enable) {
  FUpDownEnable = enable;
  FUp->setEnabled(enable);
  FDown->setEnabled(enable);
}

void TMyCustomNumEdit::SetEditorEnabled(bool on) {
  FEditorEnabled = on;
  setAcceptDrops(on);
}

void TMyCustomNumEdit::SetColored(bool on) {
  FColored = on;
  // The palette is reset here because TIntEdit::UpdateText leaves colours alone once colouring is
  // off.
  if (!on) SetTextColor(nullptr);
  UpdateText();
}

void TMyCustomNumEdit::SetEnabled(bool on) {
  setEnabled(on);  // the buttons are children and follow
}

bool TMyCustomNumEdit::CtrlHeld() const {
  // During a key event its own modifiers count, which also holds for events sent by code. Button
  // clicks have no key event and use the current keyboard state.
  const Qt::KeyboardModifiers m = FInKey ? FKeyModifiers : QGuiApplication::keyboardModifiers();
  return m.testFlag(Qt::ControlModifier);
}

void TMyCustomNumEdit::SetTextColor(const QColor* color) {
  if (!color) {
    setPalette(QPalette());  // inherit everything again
    return;
  }
  // Starts from an empty palette so that only the text colour is overridden and the other roles
  // are still inherited.
  QPalette p;
  p.setColor(QPalette::Text, *color);
  setPalette(p);
}

void TMyCustomNumEdit::ButtonStep(TStepDirection direction) {
  if (isReadOnly()) return;
  Step(direction, false);
  if ((focusPolicy() & Qt::TabFocus) && isEnabled() && isVisible()) setFocus(Qt::OtherFocusReason);
}

void TMyCustomNumEdit::keyPressEvent(QKeyEvent* event) {
  FInKey = true;
  FKeyModifiers = event->modifiers();
  // Clears the flag on each way out of the function, so a later button click does not see the
  // modifiers of an old key.
  struct TReset {
    bool& f;
    ~TReset() { f = false; }
  } reset{FInKey};

  switch (event->key()) {
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (!isReadOnly())
        Step(event->key() == Qt::Key_PageUp || event->key() == Qt::Key_Up ? sdUp : sdDown,
             event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown);
      event->accept();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // A correct entry lets Enter go on to the window (its default button).
      if (Validate())
        event->ignore();
      else
        event->accept();
      return;
    default:
      break;
  }
  // Must come before the character filter: Ctrl+C can carry a control character as text, which the
  // filter would drop.
  if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll)) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  if (event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut)) {
    // Ctrl+X is a control character and dropped like the others; Shift+Del cuts.
    if (CanEdit() && event->key() != Qt::Key_X) QLineEdit::keyPressEvent(event);
    else event->accept();
    return;
  }
  const QString text = event->text();
  // Delete is named explicitly because its event may carry a control character instead of an empty
  // text.
  const bool navigation = text.isEmpty() || event->key() == Qt::Key_Delete;
  if (navigation || event->key() == Qt::Key_Backspace) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  const QChar c = text.at(0);
  // A minus is let through at any position, so "5-3" can be typed; Validate deals with it later.
  if (c.isDigit() || c == QLatin1Char('-')) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  event->ignore();  // dropped: the window may still act on it (Escape closes a dialog)
}

void TMyCustomNumEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // A click with a button held places the cursor itself, and selecting everything would undo that.
  // Other ways in select the text, delayed until the current event is finished.
  if (event->reason() != Qt::MouseFocusReason || !QGuiApplication::mouseButtons())
    QTimer::singleShot(0, this, [p = QPointer<TMyCustomNumEdit>(this)] {
      if (p && p->hasFocus()) p->selectAll();
    });
}

void TMyCustomNumEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // Switching to another program or opening a menu is not leaving the field.
  if (FValidating || event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
  FValidating = true;
  const bool ok = Validate();
  FValidating = false;
  // Back into the field once the focus change under way is over.
  if (!ok)
    QTimer::singleShot(0, this, [p = QPointer<TMyCustomNumEdit>(this)] {
      if (!p) return;
      p->setFocus(Qt::OtherFocusReason);
      p->selectAll();
    });
}

void TMyCustomNumEdit::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  PlaceButtons();
}

void TMyCustomNumEdit::PlaceButtons() {
  const int h = std::max(2, height() - 2);
  const int x = width() - 3 - ButtonWidth + (hasFrame() ? 0 : 1);
  FUp->setGeometry(x, 1, ButtonWidth, h / 2);
  // The lower button takes the odd pixel. At height 25, h is 23: the upper button gets 11 rows
  // from y = 1 and the lower one 12 from y = 12.
  FDown->setGeometry(x, 1 + h / 2, ButtonWidth, h - h / 2);
}

void TMyCustomNumEdit::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  for (QAction* a : menu->actions())
    if (IsActionFor(a, "edit-cut", QKeySequence::Cut) || IsActionFor(a, "edit-paste", QKeySequence::Paste) ||
        IsActionFor(a, "edit-delete", QKeySequence::Delete))
      a->setEnabled(a->isEnabled() && CanEdit());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // popup() returns at once, so the menu has to outlive this function and deletes itself on
  // closing.
  menu->popup(event->globalPos());
}

// ---- TIntEdit -----------------------------------------------------------------------

TIntEdit::TIntEdit(QWidget* parent) : TMyCustomNumEdit(parent) {
  UpdateText();
}

// Takes a long long so that a step past the int range can be clamped instead of wrapping round.
int TIntEdit::Limit(long long value) const {
  if (FMinValue == FMaxValue) return FMinValue;
  return static_cast<int>(std::clamp<long long>(value, FMinValue, FMaxValue));
}

void TIntEdit::SetMinValue(int value) {
  // The minimum cannot pass the maximum: with a maximum of 100, asking for 150 stores 100 and pins
  // the value there. To move 0 .. 100 to 200 .. 300, set the maximum first.
  FMinValue = std::min(value, FMaxValue);
  // Applies the new limit to the stored value and rewrites the text, so an unconfirmed entry is
  // lost.
  SetValue(FValue);
}

void TIntEdit::SetMaxValue(int value) {
  // Mirrors SetMinValue: a maximum below the minimum becomes the minimum, so lower the minimum
  // first when moving both down.
  FMaxValue = std::max(value, FMinValue);
  SetValue(FValue);
}

int TIntEdit::Value() const {
  bool ok = false;
  const int v = text().toInt(&ok, 10);
  return ok ? v : 0;
}

void TIntEdit::SetValue(int value) {
  FValue = Limit(value);
  UpdateText();
}

void TIntEdit::UpdateText() {
  if (Colored()) {
    static const QColor maroon(0x80, 0x00, 0x00), navy(0x00, 0x00, 0x80);
    // The sign comes from the stored value, so the colour does not follow typing until the entry
    // is confirmed or stepped. Zero uses the inherited text colour.
    SetTextColor(FValue < 0 ? &maroon : FValue > 0 ? &navy : nullptr);
  }
  setText(QString::number(FValue));
}

void TIntEdit::Step(TStepDirection direction, bool page) {
  bool ok = false;
  const int current = text().toInt(&ok, 10);
  // Settles the entry before stepping: a number is limited first, anything else falls back to the
  // stored value. With a maximum of 100, "250" becomes 100, and a step down then gives 99.
  SetValue(ok ? current : FValue);
  long long step = FIncrement;
  if (CtrlHeld()) step *= 10;
  // The factors combine: with the defaults, Ctrl and Page Up step by 1 * 10 * 10 = 100.
  if (page) step *= FPageMult;
  SetValue(Limit(static_cast<long long>(Value()) + (direction == sdUp ? step : -step)));
}

QString TIntEdit::RangeMessage() const {
  return QStringLiteral("%1 musí být v rozmezí od %2 do %3!").arg(ShowName()).arg(FMinValue).arg(FMaxValue);
}

bool TIntEdit::Validate() {
  bool ok = false;
  const QString t = text();
  const int v = t.toInt(&ok, 10);
  // Equal limits skip the range test, so any integer passes and SetValue then replaces it with
  // that limit.
  const bool wrong = !ok || (FMinValue != FMaxValue && (v < FMinValue || v > FMaxValue));
  if (!wrong) {
    SetValue(v);
    return true;
  }
  if (FailureBeep()) QApplication::beep();
  if (AutoCorrect()) {
    long long n = v;
    if (!ok) {  // the value of the leading digits (with a sign), 0 without any
      int i = 0;
      const bool negative = t.startsWith(QLatin1Char('-'));
      if (negative) i = 1;
      n = 0;
      // Handles what toInt refused: "12-3" gives 12, "-" gives 0. The cap stops a long row of
      // digits from overflowing; 2 to the power of 40 lies beyond any int, so Limit still ends at
      // the limit.
      for (; i < t.size() && t.at(i).isDigit(); ++i) n = std::min(n * 10 + t.at(i).digitValue(), 1LL << 40);
      if (negative) n = -n;
    }
    SetValue(Limit(n));
    return true;
  }
  QMessageBox box(QMessageBox::Question, window() ? window()->windowTitle() : QString(), RangeMessage(),
                  QMessageBox::Ok, this);
  box.exec();
  // Returns the focus directly for the Enter key; after a focus loss, focusOutEvent repeats this
  // by timer because that change is still under way.
  setFocus(Qt::OtherFocusReason);
  selectAll();
  return false;
}
