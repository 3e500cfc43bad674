/*
 * Draws numeric combo box items as character, decimal and hexadecimal columns, with a note for 254
 * and 255. Layout measures six pieces for one value, and painting and size hints both build on it,
 * so drawn and reserved space agree. The popup list reaches PaintValue through the delegate's
 * paint, while the closed box calls it from paintEvent with the note on the same line. Both take
 * the value from the item's text, and a text that is not an integer gets no value drawn.
 * SetupAddressComboBox fills the box and sets both drawing switches.
 */
#include "ui/uComboBoxKorvelAddress.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace {

// Colours as the module's tools have always shown them (0x00BBGGRR, turned to RGB).
QColor Bgr(unsigned bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// Indexed by TColorRow and then by part, so the rows must stay in the order of the enum.
const unsigned RowColors[4][3] = {
    {0x808080, 0x808080, 0x808080},
    {0xFFFFFF, 0xFFFF00, 0x00FFFF},
    {0x800000, 0x008000, 0x000080},
    {0x808080, 0x008000, 0x000080},
};

// Tests ASCII ranges only, so an accented letter such as code 233 counts as another code.
bool IsAlnumCode(int v) {
  return (v >= '0' && v <= '9') || (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z');
}

}  // namespace

TKorvelAddressDelegate::TKorvelAddressDelegate(QWidget* owner, bool variableHeight)
    : QStyledItemDelegate(owner), FOwner(owner), FVariableHeight(variableHeight) {}

QFont TKorvelAddressDelegate::Sized(int pointSize) const {
  QFont f = FOwner ? FOwner->font() : QFont();
  f.setPointSize(pointSize);
  return f;
}

QFont TKorvelAddressDelegate::NoteFont() const { return Sized(8); }

// Integer scaling rounds down: 144 dpi gives 15 * 144 / 96 = 22 pixels. A font whose height plus 2
// is larger wins, so text is not cut off.
int TKorvelAddressDelegate::ItemHeight() const {
  const int dpi = FOwner ? FOwner->logicalDpiY() : 96;
  return std::max(15 * dpi / 96, QFontMetrics(Sized(9)).height() + 2);
}

// Disabled is tested first, so a disabled item that is also selected takes the disabled colours.
TKorvelAddressDelegate::TColorRow TKorvelAddressDelegate::RowFor(int value, bool enabled, bool selected) {
  if (!enabled) return crDisabled;
  if (selected) return crSelected;
  return IsAlnumCode(value) ? crAlnum : crOther;
}

QColor TKorvelAddressDelegate::PartColor(TColorRow row, int part) { return Bgr(RowColors[row][part]); }

// A note source may return an empty text; the item then has no note and sizeHint keeps it at
// single height.
QString TKorvelAddressDelegate::NoteFor(int value) const {
  if (value != 254 && value != 255) return {};
  if (FNoteSource) return FNoteSource(value);
  return value == 254 ? QStringLiteral("(universal korvel address)") : QStringLiteral("(special korvel address)");
}

// Places the pieces from left to right, moving x by reserved widths and not by the actual text.
// Values 7 and 254 therefore have their columns at the same x, which lines up the rows of the
// list. Callers rely on the last piece being the hexadecimal number when they place the note or
// compute a width.
std::vector<TKorvelAddressDelegate::TPiece> TKorvelAddressDelegate::Layout(const QRect& rect, int value,
                                                                           TColorRow row) const {
  const QFont small = Sized(7), big = Sized(9);
  const QFontMetrics fs(small), fb(big);
  const int top = rect.top() + (ItemHeight() - fb.height()) / 2;
  std::vector<TPiece> pieces;
  int x = rect.left();
  // gap before the piece, offset below the text top, reserve text (empty: its own width)
  auto add = [&](const QString& text, const QFont& font, int gap, int below, const QString& reserve, int part) {
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(reserve.isEmpty() ? text : reserve);
    // The rectangle widens for a text longer than its reserve, but x still advances by the reserve
    // to keep later columns in place.
    pieces.push_back({text, QRect(x + gap, top + below, std::max(w, fm.horizontalAdvance(text)), fm.height()),
                      PartColor(row, part), font});
    x += gap + w;
  };
  // Codes below 32 are control characters without a glyph. Their two pieces are added with empty
  // text, so the decimal column does not shift left.
  const bool printable = value >= 32;
  add(printable ? QStringLiteral("ascii:") : QString(), small, 3, 2, QStringLiteral("ascii:"), 0);
  add(printable ? QString(QChar(value)) : QString(), big, 2, 0, QStringLiteral("W"), 0);
  add(QStringLiteral("dec:"), small, 4, 2, {}, 1);
  add(QString::number(value), big, 2, 0, QStringLiteral("999"), 1);
  add(QStringLiteral("hex:"), small, 4, 2, {}, 2);
  // Two digits padded with zero: 10 becomes "0A" and 254 becomes "FE".
  add(QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0')).toUpper(), big, 2, 0, QStringLiteral("WWW"), 2);
  return pieces;
}

// Sits three pixels above the lower edge and is as wide as the longer of the two notes.
// QRect::bottom() is the last row inside, hence the + 1: in a rectangle of height 40 from 0, a
// note 12 high starts at 39 + 1 - 12 - 3 = 25.
QRect TKorvelAddressDelegate::NoteRect(const QRect& rect) const {
  const QFontMetrics fm(NoteFont());
  const int h = fm.height();
  const int w = std::max(fm.horizontalAdvance(NoteFor(254)), fm.horizontalAdvance(NoteFor(255)));
  return QRect(rect.left() + 3, rect.bottom() + 1 - h - 3, w + 2, h);
}

int TKorvelAddressDelegate::ClosedWidth() const {
  const QFontMetrics fm(NoteFont());
  const int note = std::max(fm.horizontalAdvance(NoteFor(254)), fm.horizontalAdvance(NoteFor(255)));
  // The hexadecimal reserve makes the right edge the same for other addresses too. The 8 is the
  // gap PaintValue leaves before the note, so the two must change together.
  return Layout(QRect(0, 0, 1000, ItemHeight()), 254, crOther).back().Rect.right() + 8 + note + 4;
}

void TKorvelAddressDelegate::PaintValue(QPainter* painter, const QRect& rect, int value, bool enabled,
                                        bool selected, const QPalette& palette, bool noteAfter) const {
  painter->save();
  // A disabled row keeps the base background even when selected, matching the colours RowFor
  // picks.
  painter->fillRect(rect, selected && enabled ? palette.highlight() : palette.base());
  const std::vector<TPiece> pieces = Layout(rect, value, RowFor(value, enabled, selected));
  for (const TPiece& p : pieces) {
    if (p.Text.isEmpty()) continue;
    painter->setFont(p.Font);
    painter->setPen(p.Color);
    painter->drawText(p.Rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, p.Text);
  }
  const QString note = NoteFor(value);
  const QColor noteColour = !enabled ? PartColor(crDisabled, 0)
                            : selected ? palette.highlightedText().color()
                                       : QColor(Qt::black);
  if (!note.isEmpty() && noteAfter) {
    // One line only: the note follows the value instead of lying over it.
    const QFontMetrics fm(NoteFont());
    const QRect last = pieces.back().Rect;
    // Aligns the lower edge of the smaller note with that of the hexadecimal number.
    const QRect after(last.right() + 8, last.top() + last.height() - fm.height(), fm.horizontalAdvance(note) + 2,
                      fm.height());
    painter->setFont(NoteFont());
    painter->setPen(noteColour);
    painter->drawText(after, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, note);
  } else if (!note.isEmpty() && rect.height() > ItemHeight()) {
    // The height of the rectangle decides here: with variable height off, rows are one item high
    // and the note is left out.
    painter->setFont(NoteFont());
    painter->setPen(noteColour);
    painter->drawText(NoteRect(rect), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, note);
  }
  painter->restore();
}

void TKorvelAddressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  bool ok = false;
  const int value = index.data(Qt::DisplayRole).toString().toInt(&ok);
  const bool enabled = option.state.testFlag(QStyle::State_Enabled);
  const bool selected = option.state.testFlag(QStyle::State_Selected);
  if (!ok) {
    painter->fillRect(option.rect, option.palette.base());
    return;
  }
  PaintValue(painter, option.rect, value, enabled, selected, option.palette);
}

QSize TKorvelAddressDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  bool ok = false;
  const int value = index.data(Qt::DisplayRole).toString().toInt(&ok);
  // The colour row does not affect the size, so any row would do. A text that is not a number is
  // measured as 0, which gives it the usual width.
  const auto pieces = Layout(QRect(0, 0, 1000, ItemHeight()), ok ? value : 0, crOther);
  int width = pieces.back().Rect.right() + 4;
  int height = ItemHeight();
  if (ok && FVariableHeight && !NoteFor(value).isEmpty()) {
    height *= 2;
    width = std::max(width, NoteRect(QRect(0, 0, 10, height)).right() + 4);
  }
  return QSize(width, height);
}

TComboBoxKorvelAddress::TComboBoxKorvelAddress(QWidget* parent)
    : QComboBox(parent), FDelegate(new TKorvelAddressDelegate(this)), FPlainDelegate(new QStyledItemDelegate(this)) {
  setItemDelegate(FDelegate);
  setMaxVisibleItems(16);
}

void TComboBoxKorvelAddress::SetCustomDrawing(bool on) {
  FCustomDrawing = on;
  setItemDelegate(on ? static_cast<QStyledItemDelegate*>(FDelegate) : FPlainDelegate);
  update();
}

void TComboBoxKorvelAddress::SetVariableHeight(bool on) {
  FDelegate->SetVariableHeight(on);
  // The switch changes what sizeHint returns, so the list has to be laid out again to ask for the
  // new heights.
  view()->doItemsLayout();
}

QSize TComboBoxKorvelAddress::sizeHint() const {
  QSize size = QComboBox::sizeHint();
  if (!FCustomDrawing) return size;
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  const QRect edit = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  // What the frame and the arrow take besides the text field.
  const int around = std::max(0, width() - edit.width());
  // Adds room for the frame and arrow, at least 30 pixels. With the box 200 wide and its text
  // field 160, 40 is added to ClosedWidth.
  size.setWidth(std::max(size.width(), FDelegate->ClosedWidth() + std::max(around, 30)));
  return size;
}

QSize TComboBoxKorvelAddress::minimumSizeHint() const {
  QSize size = QComboBox::minimumSizeHint();
  // Uses the preferred width as the minimum, so a layout respecting it cannot squeeze the note out
  // of the closed box.
  if (FCustomDrawing) size.setWidth(std::max(size.width(), sizeHint().width()));
  return size;
}

void TComboBoxKorvelAddress::paintEvent(QPaintEvent* event) {
  if (!FCustomDrawing) {
    QComboBox::paintEvent(event);
    return;
  }
  QStylePainter painter(this);
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  // Text and icon are cleared so that the style draws just the frame and arrow; the value is
  // painted over them afterwards.
  opt.currentText.clear();
  opt.currentIcon = QIcon();
  painter.drawComplexControl(QStyle::CC_ComboBox, opt);
  const QRect edit = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  bool ok = false;
  const int value = currentText().toInt(&ok);
  if (currentIndex() < 0 || !ok) return;
  // Keeps a value or note that is too long from running over the arrow.
  painter.setClipRect(edit);
  FDelegate->PaintValue(&painter, edit.adjusted(1, 0, 0, 0), value, isEnabled(), hasFocus(), palette(), true);
}

void SetupAddressComboBox(TComboBoxKorvelAddress* box, int first, bool variableHeight, bool customDrawing,
                          int selected, int last) {
  box->clear();
  for (int v = first; v <= last; ++v) box->addItem(QString::number(v));
  box->SetVariableHeight(variableHeight);
  box->SetCustomDrawing(customDrawing);
  // findText returns -1 for a value outside first .. last, which leaves the box without a
  // selection. Searching by text also works when first is not 0 and index and address differ.
  box->setCurrentIndex(box->findText(QString::number(selected)));
}
