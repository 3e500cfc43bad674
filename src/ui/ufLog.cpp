// The web log window.
#include "ui/ufLog.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>

#include "ui/uLanguage.h"

namespace {

QPlainTextEdit* Memo(QWidget* parent, const char* name) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(name);
  memo->setReadOnly(true);
  return memo;
}

QLabel* Label(QWidget* parent, const char* name, const char* caption) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(name);
  return label;
}

}  // namespace

// Qt::Window makes this a window of its own even with a parent. The model is held by reference and
// must outlive it.
TfComLog::TfComLog(tarvo::app::TComLogModel& model, QWidget* parent) : QWidget(parent, Qt::Window), FModel(model) {
  setObjectName("fComLog");
  // The debug panel's button says "Web Log"; "Communication Log" is the CI log's name.
  setWindowTitle(QString::fromUtf8("Webový log"));
  resize(640, 520);
  lDataIn = Label(this, "lDataIn", "Data In:");
  lDataOut = Label(this, "lDataOut", "Data Out:");
  lQuery = Label(this, "lQuery", "Query:");
  mDataIn = Memo(this, "mDataIn");
  mDataOut = Memo(this, "mDataOut");
  mQuery = Memo(this, "mQuery");
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(lDataIn, 0, 0);
  layout->addWidget(lDataOut, 0, 1);
  layout->addWidget(mDataIn, 1, 0);
  layout->addWidget(mDataOut, 1, 1);
  layout->addWidget(lQuery, 2, 0, 1, 2);
  layout->addWidget(mQuery, 3, 0, 1, 2);
  // Of the spare height the two data fields get two parts and the query list one.
  layout->setRowStretch(1, 2);
  layout->setRowStretch(3, 1);

  // Runs while hidden too, so the window opens on the current state.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(50);
  connect(Timer1, &QTimer::timeout, this, &TfComLog::Timer1Timer);
  Timer1->start();
  TLanguage::Instance().RegisterForm(this);
}

// Tick is called on each timeout and reports whether the query list needs redrawing; an empty
// result leaves mQuery alone. Otherwise the whole list is written again, one path per line, and
// scrolled to its end.
void TfComLog::Timer1Timer() {
  if (!FModel.Tick().empty()) {
    QStringList lines;
    for (const std::string& path : FModel.Query()) lines << QString::fromStdString(path);
    mQuery->setPlainText(lines.join('\n'));
    mQuery->moveCursor(QTextCursor::End);
  }
  // The text last shown is kept for comparison, because setPlainText resets the selection and
  // scroll position. Without the test that would happen every 50 ms, and nobody could read or copy
  // a longer text.
  if (FModel.DataIn() != FShownIn) {
    FShownIn = FModel.DataIn();
    mDataIn->setPlainText(QString::fromStdString(FShownIn));
  }
  if (FModel.DataOut() != FShownOut) {
    FShownOut = FModel.DataOut();
    mDataOut->setPlainText(QString::fromStdString(FShownOut));
  }
}
