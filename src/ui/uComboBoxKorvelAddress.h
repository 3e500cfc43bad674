#pragma once
// The Korvel address list: items "0" .. "255" (an item's index is its address), each
// drawn in three parts, the character with that code, the decimal and the hexadecimal
// value, in colours that tell selected, letters and digits, and other codes apart.
// Items 254 and 255 are twice as high and carry a second line naming the universal
// and the special address. Items whose text is not a number are left blank.
//
// Thread rules: the GUI thread only.

#include <QComboBox>
#include <QStyledItemDelegate>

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
  static QString NoteFor(int value);
  QFont NoteFont() const;
  QRect NoteRect(const QRect& rect) const;

  // Draws address Value into Rect (the note only when Rect is taller than an item).
  void PaintValue(QPainter* painter, const QRect& rect, int value, bool enabled, bool selected,
                  const QPalette& palette) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QFont Sized(int pointSize) const;

  QWidget* FOwner;
  bool FVariableHeight;
};

class TComboBoxKorvelAddress : public QComboBox {
  Q_OBJECT
 public:
  explicit TComboBoxKorvelAddress(QWidget* parent = nullptr);
  TKorvelAddressDelegate* AddressDelegate() const { return FDelegate; }
  // Custom drawing on or off (off: plain texts).
  void SetCustomDrawing(bool on);
  void SetVariableHeight(bool on);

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
