#pragma once
// Integer input fields: an edit box with small up/down buttons at its right edge,
// limits, stepping by keys and buttons, a range check with a message, and optional
// colouring by sign. TMyCustomNumEdit holds the buttons and the editing rules shared
// by numeric edits; TIntEdit adds the integer value and its limits.
//
// Keys: Up/Down step by Increment, Page Up/Down by Increment * PageMult, Ctrl held
// multiplies by 10. Only digits, '-', backspace and copy/paste reach the text.
// Enter and leaving the field run Validate: a wrong entry is corrected (AutoCorrect)
// or reported with "%s musí být v rozmezí od %d do %d!" and the focus stays.
//
// Thread rules: the GUI thread only, like every widget.

#include <QLineEdit>
#include <QString>

class QToolButton;

class TMyCustomNumEdit : public QLineEdit {
  Q_OBJECT
 public:
  enum TStepDirection { sdUp = 0, sdDown = 1 };

  explicit TMyCustomNumEdit(QWidget* parent = nullptr);

  bool UpDownEnable() const { return FUpDownEnable; }
  void SetUpDownEnable(bool enable);
  QString ShowName() const { return FShowName; }
  void SetShowName(const QString& name) { FShowName = name; }
  bool AutoCorrect() const { return FAutoCorrect; }
  void SetAutoCorrect(bool on) { FAutoCorrect = on; }
  bool FailureBeep() const { return FFailureBeep; }
  void SetFailureBeep(bool on) { FFailureBeep = on; }
  // Text may be cut and pasted (keys, context menu, drops).
  bool EditorEnabled() const { return FEditorEnabled; }
  void SetEditorEnabled(bool on);
  bool Colored() const { return FColored; }
  void SetColored(bool on);
  bool ReadOnly() const { return isReadOnly(); }
  void SetReadOnly(bool on) { setReadOnly(on); }
  // The edit and its buttons together.
  void SetEnabled(bool on);

  virtual void Step(TStepDirection direction, bool page) = 0;
  virtual void UpdateText() { setText(QString()); }
  virtual bool Validate() { return true; }

  // The buttons, for tests and for styling.
  QToolButton* UpButton() const { return FUp; }
  QToolButton* DownButton() const { return FDown; }

 signals:
  // Every change of the text.
  void OnChangeText(QObject* sender);

 protected:
  // Whether Ctrl is held for the step being made.
  bool CtrlHeld() const;
  // The text colour for a value shown ("black" is the palette's own text colour, so
  // dark themes stay readable).
  void SetTextColor(const QColor* color);

  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool CanEdit() const { return FEditorEnabled && !isReadOnly(); }
  void ButtonStep(TStepDirection direction);
  void PlaceButtons();

  QToolButton* FUp;
  QToolButton* FDown;
  bool FUpDownEnable = true;
  QString FShowName = QStringLiteral("Hodnota");
  bool FAutoCorrect = true;
  bool FFailureBeep = false;
  bool FEditorEnabled = true;
  bool FColored = true;
  bool FValidating = false;   // a range message is up: leaving for it is no new check
  Qt::KeyboardModifiers FKeyModifiers;  // of the key being handled, else none
  bool FInKey = false;
};

class TIntEdit : public TMyCustomNumEdit {
  Q_OBJECT
 public:
  explicit TIntEdit(QWidget* parent = nullptr);

  int MinValue() const { return FMinValue; }
  void SetMinValue(int value);
  int MaxValue() const { return FMaxValue; }
  void SetMaxValue(int value);
  // The current text as an integer (0 when it is not one), confirmed or not.
  int Value() const;
  // Limited to MinValue .. MaxValue (MinValue when both are equal), then shown.
  void SetValue(int value);
  int Increment() const { return FIncrement; }
  void SetIncrement(int value) {
    if (value > 0) FIncrement = value;
  }
  quint16 PageMult() const { return FPageMult; }
  void SetPageMult(quint16 value) { FPageMult = value; }

  void Step(TStepDirection direction, bool page) override;
  void UpdateText() override;
  bool Validate() override;

  // The range message for these limits.
  QString RangeMessage() const;

 private:
  int Limit(long long value) const;

  int FMinValue = 0;
  int FMaxValue = 100;
  int FValue = 0;
  int FIncrement = 1;
  quint16 FPageMult = 10;
};
