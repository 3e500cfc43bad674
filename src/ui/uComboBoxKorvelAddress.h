#pragma once
// The Korvel address list: items "0" .. "255" (an item's index is its address), each
// drawn in three parts, the character with that code, the decimal and the hexadecimal
// value, in colours that tell selected, letters and digits, and other codes apart.
// Items 254 and 255 are twice as high and carry a second line naming the universal
// and the special address; the closed box, one line high, shows that note after the
// value. Items whose text is not a number are left blank. The notes' texts come from
// the owner (the dialog's translatable labels); English ones without.
//
// Thread rules: the GUI thread only.

#include <QComboBox>
#include <QStyledItemDelegate>

#include <functional>
#include <vector>

class TKorvelAddressDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  // Colour rows: 0 disabled, 1 selected, 2 a digit or Latin letter, 3 any other code.
  enum TColorRow { crDisabled = 0, crSelected = 1, crAlnum = 2, crOther = 3 };
  // One drawn piece: label "ascii:", character, "dec:", decimal, "hex:", hexadecimal.
  struct TPiece {
    QString Text;
    QRect Rect;
    QColor Color;
    QFont Font;
  };

  explicit TKorvelAddressDelegate(QWidget* owner, bool variableHeight = true);
  // Items 254 and 255 twice as high, with their note.
  void SetVariableHeight(bool on) { FVariableHeight = on; }

  // Height of a normal item: 15 pixels at 96 dpi, never less than the text needs.
  int ItemHeight() const;
  // The six pieces for address Value in Rect (only the first ItemHeight() of it).
  std::vector<TPiece> Layout(const QRect& rect, int value, TColorRow row) const;
  static TColorRow RowFor(int value, bool enabled, bool selected);
  static QColor PartColor(TColorRow row, int part);  // part 0 character, 1 decimal, 2 hex
  // The note of 254 and 255, empty for the others.
  QString NoteFor(int value) const;
  // Where the notes' texts come from (called with 254 or 255 at every paint).
  void SetNoteSource(std::function<QString(int value)> source) { FNoteSource = std::move(source); }
  QFont NoteFont() const;
  QRect NoteRect(const QRect& rect) const;
  // Width of a value with the longer note after it (the closed box).
  int ClosedWidth() const;

  // Draws address Value into Rect: the note below when Rect is taller than an item, or
  // with NoteAfter after the value on the same line (the closed box).
  void PaintValue(QPainter* painter, const QRect& rect, int value, bool enabled, bool selected,
                  const QPalette& palette, bool noteAfter = false) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QFont Sized(int pointSize) const;

  QWidget* FOwner;
  bool FVariableHeight;
  std::function<QString(int)> FNoteSource;
};

class TComboBoxKorvelAddress : public QComboBox {
  Q_OBJECT
 public:
  explicit TComboBoxKorvelAddress(QWidget* parent = nullptr);
  TKorvelAddressDelegate* AddressDelegate() const { return FDelegate; }
  // Custom drawing on or off (off: plain texts).
  void SetCustomDrawing(bool on);
  void SetVariableHeight(bool on);
  // Wide enough for a value and the longer note after it.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TKorvelAddressDelegate* FDelegate;
  QStyledItemDelegate* FPlainDelegate;
  bool FCustomDrawing = true;
};

// Fills Box with the decimal texts First .. Last (so that an item's index equals its
// address when First is 0) and selects Selected.
void SetupAddressComboBox(TComboBoxKorvelAddress* box, int first, bool variableHeight, bool customDrawing,
                          int selected, int last);
