#pragma once
// The web log window "Webový log" / "Web Log" (the debug panel's "Web Log"): the recent
// request paths of the local HTTP server (at most 35 lines), the last XML command
// ("Data In") and the last XML answer ("Data Out"), drawn every 50 ms from the log
// model that the request handler feeds, also while the window is hidden.
// Thread rules: the GUI thread only; the model is fed from the server's threads.

#include <QWidget>
#include <string>

#include "app/uComLogModel.h"

class QLabel;
class QPlainTextEdit;
class QTimer;

class TfComLog : public QWidget {
  Q_OBJECT
 public:
  explicit TfComLog(tarvo::app::TComLogModel& model, QWidget* parent = nullptr);

  QLabel *lDataIn, *lDataOut, *lQuery;
  QPlainTextEdit *mDataIn, *mDataOut, *mQuery;
  QTimer* Timer1;

 public slots:
  void Timer1Timer();

 private:
  tarvo::app::TComLogModel& FModel;
  std::string FShownIn, FShownOut;  // what the memos show, to redraw only changes
};
