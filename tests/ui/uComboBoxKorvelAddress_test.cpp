// The Korvel address list drawn into images: the character column, the colours, and
// the two-line items of the universal and the special address.
#include "ui/uComboBoxKorvelAddress.h"

#include <QAbstractItemView>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>

#include <functional>

namespace {

// The item for Value drawn as the open list draws it.
QImage Render(TComboBoxKorvelAddress& box, int value, bool selected = false, bool enabled = true) {
  // The row serves as the address, which holds because the list starts at 0 and leaves no gaps.
  const QModelIndex index = box.model()->index(value, 0);
  QStyleOptionViewItem option;
  option.initFrom(box.view());
  // The image takes the size the delegate asks for, so 254 and 255 get room for their second line.
  const QSize size = box.AddressDelegate()->sizeHint(option, index);
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  option.rect = QRect(QPoint(0, 0), size);
  // Fixed colours keep the result independent of the desktop's theme. Ink and Strongest count
  // against exactly this white, and the test of selected items repeats this highlight colour.
  option.palette.setColor(QPalette::Base, Qt::white);
  option.palette.setColor(QPalette::Highlight, QColor(0x30, 0x30, 0x30));
  // Assigned rather than added, so the flags that initFrom copied from the view, such as focus,
  // don't affect the drawing.
  option.state = enabled ? QStyle::State_Enabled : QStyle::State_None;
  if (selected) option.state |= QStyle::State_Selected;
  QPainter painter(&image);
  box.AddressDelegate()->paint(&painter, option, index);
  return image;
}

// Pixels in Rect that differ from Background.
int Ink(const QImage& image, const QRect& rect, QColor background = Qt::white) {
  int n = 0;
  // The rectangle is clipped to the image, so callers may pass one that reaches past its edges.
  for (int y = std::max(0, rect.top()); y <= std::min(image.height() - 1, rect.bottom()); ++y)
    for (int x = std::max(0, rect.left()); x <= std::min(image.width() - 1, rect.right()); ++x)
      if (image.pixelColor(x, y) != background) ++n;
  return n;
}

// The pixel in Rect that differs most from Background (the fullest part of a glyph).
QColor Strongest(const QImage& image, const QRect& rect, QColor background = Qt::white) {
  QColor best = background;
  // Starting at -1 lets the first pixel win even when it equals the background; a rectangle
  // without pixels returns the background itself. Only the right and bottom are clipped, so the
  // rectangle must begin inside the image.
  int bestDistance = -1;
  for (int y = rect.top(); y <= rect.bottom() && y < image.height(); ++y)
    for (int x = rect.left(); x <= rect.right() && x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const int d = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue());
      if (d > bestDistance) {
        bestDistance = d;
        best = c;
      }
    }
  return best;
}

// The tolerance is for the sum over the three channels. Navy and the green of the decimal column
// differ by 128 + 128 = 256, far above 60, while the slight blending at a glyph's core still
// passes.
bool Near(const QColor& a, const QColor& b, int tolerance = 60) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

class TKorvelAddressTest : public QObject {
  Q_OBJECT
 private slots:
  // QtTest calls init before each test, but FBox is one object shared by them all. Whatever this
  // setup does not reset, a test has to put back itself.
  void init() { SetupAddressComboBox(&FBox, 0, true, true, 49, 255); }

  void ListHoldsEveryAddressAndSelectsTheDefault() {
    QCOMPARE(FBox.count(), 256);
    QCOMPARE(FBox.itemText(0), QStringLiteral("0"));
    QCOMPARE(FBox.itemText(255), QStringLiteral("255"));
    QCOMPARE(FBox.currentIndex(), 49);
  }

  void Address65ShowsTheLetterA() {
    const QImage image = Render(FBox, 65);
    // Layout gets the rectangle that Render painted into, so the pieces lie where the pixels are.
    // Pieces 1, 3 and 5 are the character, the decimal and the hexadecimal value; 65 is 4 * 16 +
    // 1, hence 41.
    const auto pieces = FBox.AddressDelegate()->Layout(QRect(QPoint(0, 0), image.size()), 65, TKorvelAddressDelegate::crAlnum);
    QCOMPARE(pieces.size(), std::size_t(6));
    QCOMPARE(pieces[1].Text, QStringLiteral("A"));
    QCOMPARE(pieces[3].Text, QStringLiteral("65"));
    QCOMPARE(pieces[5].Text, QStringLiteral("41"));
    // The character column holds exactly the glyph "A" in the font and place of the piece.
    QImage expected(image.size(), QImage::Format_RGB32);
    expected.fill(Qt::white);
    {
      QPainter p(&expected);
      p.setFont(pieces[1].Font);
      p.setPen(pieces[1].Color);
      p.drawText(pieces[1].Rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, QStringLiteral("A"));
    }
    // Checked first because two blank rectangles would also compare equal.
    QVERIFY(Ink(image, pieces[1].Rect) > 0);
    QCOMPARE(image.copy(pieces[1].Rect), expected.copy(pieces[1].Rect));
    // Letters and digits: navy character, green decimal, maroon hexadecimal.
    QVERIFY(Near(Strongest(image, pieces[1].Rect), QColor(0, 0, 0x80)));
    QVERIFY(Near(Strongest(image, pieces[3].Rect), QColor(0, 0x80, 0)));
    QVERIFY(Near(Strongest(image, pieces[5].Rect), QColor(0x80, 0, 0)));
  }

  void Address7KeepsTheCharacterColumnBlank() {
    const QImage seven = Render(FBox, 7);
    const QImage a = Render(FBox, 65);
    auto* d = FBox.AddressDelegate();
    const QRect rect(QPoint(0, 0), seven.size());
    const auto pieces7 = d->Layout(rect, 7, TKorvelAddressDelegate::crOther);
    const auto piecesA = d->Layout(rect, 65, TKorvelAddressDelegate::crAlnum);
    // Nothing from the left edge to the "dec:" label, which starts where it does for "A".
    QCOMPARE(pieces7[2].Rect.left(), piecesA[2].Rect.left());
    // The width stops just short of the label's left edge, so the label's own pixels aren't
    // counted.
    QCOMPARE(Ink(seven, QRect(0, 0, pieces7[2].Rect.left() - 1, seven.height())), 0);
    QVERIFY(Ink(a, QRect(0, 0, piecesA[2].Rect.left() - 1, a.height())) > 0);
    QVERIFY(Ink(seven, pieces7[3].Rect) > 0);  // "7" in the decimal column
    // Another code than a letter or digit: grey character, same decimal colour.
    QCOMPARE(TKorvelAddressDelegate::RowFor(7, true, false), TKorvelAddressDelegate::crOther);
    QCOMPARE(TKorvelAddressDelegate::RowFor(33, true, false), TKorvelAddressDelegate::crOther);
    QCOMPARE(TKorvelAddressDelegate::RowFor(122, true, false), TKorvelAddressDelegate::crAlnum);
    QCOMPARE(TKorvelAddressDelegate::RowFor(65, true, true), TKorvelAddressDelegate::crSelected);
    // Disabled wins over selected when both apply.
    QCOMPARE(TKorvelAddressDelegate::RowFor(65, false, true), TKorvelAddressDelegate::crDisabled);
  }

  void SelectedAndDisabledItemsTakeTheirColourRows() {
    const QColor highlight(0x30, 0x30, 0x30);
    const QImage selected = Render(FBox, 65, true);
    const auto pieces = FBox.AddressDelegate()->Layout(QRect(QPoint(0, 0), selected.size()), 65,
                                                       TKorvelAddressDelegate::crSelected);
    // The distance is measured from the highlight, which now fills the item; against white, the
    // background itself would be the strongest pixel.
    QVERIFY(Near(Strongest(selected, pieces[1].Rect, highlight), Qt::white));
    QVERIFY(Near(Strongest(selected, pieces[3].Rect, highlight), QColor(0, 0xFF, 0xFF)));
    QVERIFY(Near(Strongest(selected, pieces[5].Rect, highlight), QColor(0xFF, 0xFF, 0)));
    const QImage disabled = Render(FBox, 65, false, false);
    for (int i : {1, 3, 5}) QVERIFY(Near(Strongest(disabled, pieces[i].Rect), QColor(0x80, 0x80, 0x80)));
  }

  void UniversalAndSpecialAddressesTakeTwoLines() {
    auto* d = FBox.AddressDelegate();
    QStyleOptionViewItem option;
    option.initFrom(FBox.view());
    // 253 is the last address with a single line, so its height is the measure for the two that
    // follow.
    const int normal = d->sizeHint(option, FBox.model()->index(253, 0)).height();
    QCOMPARE(normal, d->ItemHeight());
    for (int v : {254, 255}) {
      QCOMPARE(d->sizeHint(option, FBox.model()->index(v, 0)).height(), 2 * normal);
      const QImage image = Render(FBox, v);
      const QRect note = d->NoteRect(QRect(QPoint(0, 0), image.size()));
      // Two pixels of tolerance let the note's rectangle begin slightly above the second line.
      QVERIFY(note.top() >= normal - 2);
      QVERIFY(Near(Strongest(image, note), Qt::black));
      // The note is the item's own: the second line of 254 is not the one of 255.
      QImage expected(image.size(), QImage::Format_RGB32);
      expected.fill(Qt::white);
      QPainter p(&expected);
      p.setFont(d->NoteFont());
      p.setPen(Qt::black);
      p.drawText(note, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, d->NoteFor(v));
      // The painter must be finished before the image it draws on is copied and compared.
      p.end();
      QCOMPARE(image.copy(note), expected.copy(note));
    }
    QCOMPARE(d->NoteFor(254), QStringLiteral("(universal korvel address)"));
    QCOMPARE(d->NoteFor(255), QStringLiteral("(special korvel address)"));
    QCOMPARE(Ink(Render(FBox, 253), QRect(0, normal, 400, normal)), 0);
    d->SetNoteSource([](int v) { return v == 254 ? QStringLiteral("(univerzální)") : QStringLiteral("(speciální)"); });
    QCOMPARE(d->NoteFor(254), QStringLiteral("(univerzální)"));
    // The source set above would return a text for 253 as well; the empty result shows that only
    // 254 and 255 carry a note.
    QCOMPARE(d->NoteFor(253), QString());
    // FBox outlives this test, so the source is taken off again for the tests that follow.
    d->SetNoteSource({});
  }

  // The closed box is one line high: the note of 254 follows the value there and is
  // never drawn over it.
  void ClosedBoxShowsTheNoteAfterTheValue() {
    FBox.resize(420, FBox.sizeHint().height());
    FBox.setCurrentIndex(254);
    const QImage image = FBox.grab().toImage();
    QStyleOptionComboBox opt;
    opt.initFrom(&FBox);
    // The edit field is in the widget's coordinates, which match the pixels of the grabbed image
    // at a device pixel ratio of 1.
    const QRect edit = FBox.style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, &FBox);
    const auto pieces = FBox.AddressDelegate()->Layout(edit.adjusted(1, 0, 0, 0), 254, TKorvelAddressDelegate::crOther);
    // The last piece is the hexadecimal value, so its right edge ends the value and the note may
    // begin only beyond it.
    const int valueEnd = pieces.back().Rect.right();
    // Only nearly black pixels count, which is the note's colour. The value's green and maroon are
    // 128 away from black and its grey 384, beyond the tolerance of 90, so a hit up to valueEnd
    // means the note runs over the value.
    int over = 0, after = 0;
    for (int y = edit.top(); y <= edit.bottom(); ++y)
      for (int x = edit.left(); x <= edit.right(); ++x)
        if (Near(image.pixelColor(x, y), Qt::black, 90)) ++(x <= valueEnd ? over : after);
    QCOMPARE(over, 0);
    // Guards against passing with no note drawn at all, since the check before it holds for an
    // empty box too.
    QVERIFY(after > 20);
  }

  void ItemsThatAreNoNumbersStayBlank() {
    // A box of its own, because the shared one holds nothing but numbers.
    TComboBoxKorvelAddress box;
    box.addItem(QStringLiteral("abc"));
    const QModelIndex index = box.model()->index(0, 0);
    QStyleOptionViewItem option;
    option.initFrom(box.view());
    option.rect = QRect(0, 0, 200, 20);
    option.palette.setColor(QPalette::Base, Qt::white);
    QImage image(200, 20, QImage::Format_RGB32);
    // Red shows whether the delegate fills the whole item: a pixel it leaves out stays red and
    // counts as ink against white.
    image.fill(Qt::red);
    QPainter painter(&image);
    box.AddressDelegate()->paint(&painter, option, index);
    painter.end();
    QCOMPARE(Ink(image, image.rect()), 0);  // filled, nothing drawn
  }

 private:
  TComboBoxKorvelAddress FBox;
};

// Creates the QApplication the widgets need and runs the private slots as tests. The moc output is
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TKorvelAddressTest)
#include "uComboBoxKorvelAddress_test.moc"
