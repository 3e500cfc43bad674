#pragma once
// The COM port scanner as the dialog sees it: the toolkit-free scanner core's reports
// carried to the GUI thread by queued calls, and the dialog's port list kept sorted
// and in step with them.
//
// Usage:
//   TComPortScanner scanner;                         // threads start at the first Rescan
//   TComPortStringList list(comboBox);
//   QObject::connect(&scanner, &TComPortScanner::PortState, [&](int p, int s) { list.Update(p, s); });
//   scanner.Rescan();
//
// Thread rules: both classes belong to the GUI thread; PortState is emitted there, in
// the order the scan threads made the changes. When all 255 ports are probed the
// scanner pauses its threads.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "app/uComPortScannerCore.h"

class QComboBox;

class TComPortScanner : public QObject {
  Q_OBJECT
 public:
  explicit TComPortScanner(QObject* parent = nullptr,
                           tarvo::app::TComPortProber prober = tarvo::app::ProbeComPort);
  ~TComPortScanner() override;

  void Rescan();
  void Stop();
  tarvo::app::TComPortState GetState(int port) const { return FCore->GetState(port); }
  tarvo::app::TComPortProbe GetInfo(int port) const { return FCore->GetInfo(port); }
  bool AllProbed() const { return FCore->AllProbed(); }
  std::int64_t ThreadCpuTimeNs() const { return FCore->ThreadCpuTimeNs(); }

 signals:
  // A port's state changed (state: a TComPortState value).
  void PortState(int port, int state);

 private:
  void Deliver(int port, int state);

  std::unique_ptr<tarvo::app::TComPortScannerCore> FCore;
};

// The text of a COM list item as the dialog shows it: "COM n" (" ..." while probed),
// then who the port is and, for a port refused for lack of permission, NoPermission.
// Info is what the scanner found; it is used only when it is about this state.
QString ComPortItemText(int port, int state, const tarvo::app::TComPortProbe& info, const QString& noPermission);

// The items of a combo box as a list of COM ports in ascending order; each item keeps
// its port number and last state (item data roles PortRole and StateRole).
class TComPortStringList {
 public:
  static constexpr int PortRole = Qt::UserRole + 1;
  static constexpr int StateRole = Qt::UserRole + 2;
  // Makes the text of an item; the default text stays when it is not changed.
  using TFormat = std::function<void(int port, int state, QString& text)>;

  explicit TComPortStringList(QComboBox* items) : FItems(items) {}

  // State 3 removes the port; any other state adds or updates its item.
  void Update(int port, int state);
  // The index of the last item whose port is at most Port; -1 when there is none.
  int IndexOfPort(int port) const;
  // The port of the item at Index; 0 when out of range.
  int PortAt(int index) const;
  int StateAt(int index) const;
  int Count() const;
  void SetOnFormat(TFormat format) { FOnFormat = std::move(format); }

  // "COM n", with " ..." while the port is probed.
  static QString DefaultText(int port, int state);

 private:
  QComboBox* FItems;
  TFormat FOnFormat;
};
