// The communication log window.
#include "ui/ufCILog.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/uLanguage.h"

using tarvo::app::TCiLogLine;
using tarvo::app::TCiLogModel;
using tarvo::app::TLogTime;

QColor ColourFromBgr(std::uint32_t colour) {
  // Red sits in the lowest byte and blue in the third: 0xFF8000 gives red 0, green 128, blue 255.
  // The top byte is ignored.
  return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF));
}

namespace {

QTextCharFormat RunFormat(const QColor& colour, const QStringList& families, qreal points) {
  QTextCharFormat format;
  format.setForeground(colour);
  format.setFontFamilies(families);
  format.setFontPointSize(points);
  return format;
}

}  // namespace

void AppendLogLine(QTextEdit* edit, const QString& text, std::uint32_t colour, bool replaceLast, TLogTime time,
                   bool scroll) {
  QTextDocument* doc = edit->document();
  // The text is changed through a separate cursor, so what the person has selected can be put back
  // afterwards.
  const QTextCursor selection = edit->textCursor();
  // Restoring the selection scrolls its cursor into view, which on unwrapped lines
  // means their right end: the person's horizontal place is kept instead.
  const int across = edit->horizontalScrollBar()->value();
  // Even an empty document has one block. The first line goes into it, as a new block would leave
  // a blank line on top.
  const bool hasLines = !doc->isEmpty();
  QTextCursor c(doc);
  // Groups the removal and insertions into one edit, so the document is updated once.
  c.beginEditBlock();
  c.movePosition(QTextCursor::End);
  if (replaceLast && hasLines) {
    // Selects back from the end to the start of the last line. The block itself stays, which is
    // why this branch inserts none.
    c.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    c.removeSelectedText();
  } else if (hasLines) {
    c.insertBlock();
  }
  const QString stamp = QString::fromStdString(tarvo::app::FormatLogStamp(time));
  // The fonts of the original look, with what a Linux desktop has instead.
  if (!stamp.isEmpty())
    c.insertText(stamp, RunFormat(Qt::black, {"Lucida Console", "DejaVu Sans Mono", "monospace"}, 6));
  c.insertText(text, RunFormat(ColourFromBgr(colour), {"Calibri", "Carlito", "DejaVu Sans", "sans-serif"}, 10));
  c.endEditBlock();
  edit->setTextCursor(selection);
  edit->horizontalScrollBar()->setValue(across);
  // Comes last, because the maximum has grown with the new line and restoring the selection may
  // have moved the view.
  if (scroll) edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
}

TfCiLog::TfCiLog(QWidget* parent, std::unique_ptr<TCiLogModel> model)
    : QWidget(parent, Qt::Window), FModel(model ? std::move(model) : std::make_unique<TCiLogModel>(true)) {
  // The object names here and below are what the elements of a language file are matched against,
  // so renaming one cuts it off from its translation.
  setObjectName("fCiLog");
  setWindowTitle(QString::fromUtf8("Komunikační log"));
  resize(720, 420);

  reLog = new QTextEdit(this);
  reLog->setObjectName("reLog");
  reLog->setReadOnly(true);
  reLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  reLog->setLineWrapMode(QTextEdit::NoWrap);
  btnClear = new QPushButton("Clear", this);
  btnClear->setObjectName("btnClear");
  sbPause = new QPushButton("Pause", this);
  sbPause->setObjectName("sbPause");
  sbPause->setCheckable(true);
  edtDisabledInst = new QLineEdit("Disabled Inst", this);
  edtDisabledInst->setObjectName("edtDisabledInst");
  edtDisabledInst->setToolTip("Instruction codes (hex) whose requests and answers are not shown, e.g. F3 E0");
  btnSave = new QPushButton("Save...", this);
  btnSave->setObjectName("btnSave");

  auto* bar = new QHBoxLayout;
  bar->addWidget(btnClear);
  bar->addWidget(sbPause);
  bar->addWidget(edtDisabledInst, 1);
  bar->addWidget(btnSave);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addLayout(bar);
  layout->addWidget(reLog, 1);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // Captured lines are fetched four times a second at most, in batches, and not one by one as they
  // arrive.
  Timer1->setInterval(250);
  connect(Timer1, &QTimer::timeout, this, &TfCiLog::Timer1Timer);
  connect(btnClear, &QPushButton::clicked, this, &TfCiLog::btnClearClick);
  connect(sbPause, &QPushButton::clicked, this, &TfCiLog::sbPauseClick);
  connect(btnSave, &QPushButton::clicked, this, &TfCiLog::btnSaveClick);
  connect(edtDisabledInst, &QLineEdit::textChanged, this,
          [this](const QString& text) { FModel->SetDisabledInst(text.toStdString()); });
  // The initial text was set before the signal was connected, so the model has to be given it by
  // hand.
  FModel->SetDisabledInst(edtDisabledInst->text().toStdString());
  Timer1->start();
  // Registration just notes the window; its texts change when LoadFromFile or ApplyToForm runs.
  TLanguage::Instance().RegisterForm(this);
}

TfCiLog::~TfCiLog() {
  // No link matches any more; the model's own lock waits for a capture in progress.
  FModel->SetCapturing(false);
}

void TfCiLog::ShowFor(const QString& linkId) {
  // The filter is set before the window shows, because showEvent starts the capture.
  FModel->SetFilter(linkId.toStdString());
  show();
  raise();
  activateWindow();
}

void TfCiLog::showEvent(QShowEvent* event) {
  // Capturing follows visibility: it begins here and ends in hideEvent, while the timer depends on
  // the Pause button alone.
  FModel->SetCapturing(true);
  QWidget::showEvent(event);
}

void TfCiLog::hideEvent(QHideEvent* event) {
  FModel->SetCapturing(false);
  QWidget::hideEvent(event);
}

void TfCiLog::Timer1Timer() {
  const std::vector<TCiLogLine> lines = FModel->Drain();
  if (lines.empty()) return;
  // Painting is held back until the whole batch is in, so many lines cost one repaint.
  reLog->setUpdatesEnabled(false);
  for (const TCiLogLine& line : lines)
    AppendLogLine(reLog, QString::fromStdString(line.Text), tarvo::app::CiLineColour(line.Kind), false, line.Time,
                  true);
  reLog->setUpdatesEnabled(true);
}

void TfCiLog::btnClearClick() {
  // The model is cleared along with the view, as the next timer tick would otherwise add lines
  // still waiting there.
  reLog->clear();
  FModel->Clear();
}

void TfCiLog::sbPauseClick() {
  // The timer runs exactly while the button is up; captures go on collecting.
  const bool paused = sbPause->isChecked();
  FModel->SetPaused(paused);
  if (paused) Timer1->stop();
  else Timer1->start();
}

bool TfCiLog::SaveTo(const QString& path, QString& error) const {
  // QSaveFile writes to a temporary file and replaces the target in commit, so a failed save
  // leaves an existing file intact.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    error = file.errorString();
    return false;
  }
  // Saves what the window shows, time stamps included; lines the timer has not fetched yet are not
  // in it. An empty log gives an empty file.
  QString text = reLog->toPlainText();
  if (!text.isEmpty()) text += '\n';
  file.write(text.toUtf8());
  // Also reports an earlier failed write, which is why the result of write is not tested. The
  // error text is set just when false is returned.
  if (!file.commit()) {
    error = file.errorString();
    return false;
  }
  return true;
}

void TfCiLog::btnSaveClick() {
  const QString path = QFileDialog::getSaveFileName(this, "Save the log", "tarvofx-log.txt", "Text (*.txt)");
  // An empty path means the dialog was cancelled.
  if (path.isEmpty()) return;
  QString error;
  if (!SaveTo(path, error))
    QMessageBox::warning(this, windowTitle(), "The log could not be saved to " + path + ": " + error);
}
