#pragma once
// The communication log window "Komunikační log" (the debug panel's "CI Log"): the
// Korvel packets that pass through the links as coloured hexadecimal lines with time
// stamps, drawn every 250 ms from the log model, which captures only while the window
// is visible. Clear, Pause, the "Disabled Inst" filter of instruction codes, and
// "Save..." to keep what the log shows in a text file.
//
// Usage:
//   TfCiLog ciLog;            // installs the process-wide data spy
//   ciLog.ShowFor("");        // every link
//
// Thread rules: the GUI thread only; captures arrive in the model from any thread.

#include <QColor>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "app/uCiLogModel.h"

class QLineEdit;
class QPushButton;
class QTextEdit;
class QTimer;

// A colour written 0x00BBGGRR, as the log and the window name theirs.
QColor ColourFromBgr(std::uint32_t colour);

// Adds one line to a read-only rich text: the stamp "[yyyy-MM-dd hh:mm:ss] " (none for
// the zero time) in black "Lucida Console" 6 pt, the text in Colour (0x00BBGGRR)
// "Calibri" 10 pt; optionally replacing the last line and scrolling to the end. The
// person's selection is kept.
void AppendLogLine(QTextEdit* edit, const QString& text, std::uint32_t colour, bool replaceLast,
                   tarvo::app::TLogTime time, bool scroll);

class TfCiLog : public QWidget {
  Q_OBJECT
 public:
  // Model: the log model to draw (tests give one that installs no spy); one that
  // installs the data spy is made when none is given.
  explicit TfCiLog(QWidget* parent = nullptr, std::unique_ptr<tarvo::app::TCiLogModel> model = {});
  ~TfCiLog() override;

  // Sets the link filter (empty: every link) and shows the window.
  void ShowFor(const QString& linkId);
  // Writes the log as shown, one line per packet with its stamp. False with Error set.
  bool SaveTo(const QString& path, QString& error) const;
  tarvo::app::TCiLogModel& Model() { return *FModel; }

  QTextEdit* reLog;
  QPushButton *btnClear, *sbPause, *btnSave;
  QLineEdit* edtDisabledInst;
  QTimer* Timer1;

 public slots:
  void Timer1Timer();
  void btnClearClick();
  void sbPauseClick();
  void btnSaveClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::unique_ptr<tarvo::app::TCiLogModel> FModel;
};
