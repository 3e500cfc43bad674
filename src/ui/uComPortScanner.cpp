/*
 * Carries port reports from the scan threads to the GUI thread and shows them in a combo box. The
 * core's callback posts each change to Deliver, which emits PortState and stops the core once
 * everything is probed. A receiver passes the report to Update, which finds the place by port
 * number and inserts, rewrites or removes the item. ComPortItemText builds a longer text from what
 * the prober found.
 */
#include "ui/uComPortScanner.h"

#include <QComboBox>
#include <QMetaObject>
#include <QPointer>

#include <cerrno>

using namespace tarvo::app;

TComPortScanner::TComPortScanner(QObject* parent, TComPortProber prober) : QObject(parent) {
  // The handler runs on a scan thread under the scan lock: it only posts.
  FCore = std::make_unique<TComPortScannerCore>(
      [this](int port, TComPortState state) {
        QMetaObject::invokeMethod(this, [this, port, state] { Deliver(port, state); }, Qt::QueuedConnection);
      },
      std::move(prober));
}

TComPortScanner::~TComPortScanner() {
  FCore.reset();  // joins the threads; calls they posted die with this object
}

void TComPortScanner::Rescan() { FCore->Rescan(); }

void TComPortScanner::Stop() { FCore->Stop(); }

void TComPortScanner::Deliver(int port, int state) {
  try {
    emit PortState(port, state);
  } catch (...) {
    // A failing receiver loses this report; the scan goes on.
  }
  // Asks the core and not this report, so reports still queued after the last probe can call Stop
  // again.
  if (FCore->AllProbed()) FCore->Stop();
}

QString TComPortStringList::DefaultText(int port, int state) {
  QString text = QStringLiteral("COM %1").arg(port);
  if (state == cpsProbing) text += QStringLiteral(" ...");
  return text;
}

int TComPortStringList::Count() const { return FItems->count(); }

int TComPortStringList::PortAt(int index) const {
  if (index < 0 || index >= FItems->count()) return 0;
  return FItems->itemData(index, PortRole).toInt();
}

int TComPortStringList::StateAt(int index) const {
  // An index outside the list reads as not probed, so a -1 from IndexOfPort can be passed on
  // unchecked.
  if (index < 0 || index >= FItems->count()) return cpsNotProbed;
  return FItems->itemData(index, StateRole).toInt();
}

// Relies on ascending order, searching from the end. With ports 1, 3 and 7, port 5 gives index 1
// and port 7 gives 2.
int TComPortStringList::IndexOfPort(int port) const {
  for (int i = FItems->count() - 1; i >= 0; --i)
    if (PortAt(i) <= port) return i;
  return -1;
}

void TComPortStringList::Update(int port, int state) {
  const int c = IndexOfPort(port);
  const bool match = c >= 0 && PortAt(c) == port;
  if (state == cpsAbsent) {
    if (match) FItems->removeItem(c);
    return;
  }
  QString text = DefaultText(port, state);
  if (FOnFormat) FOnFormat(port, state, text);
  if (match) {
    FItems->setItemText(c, text);
    FItems->setItemData(c, state, StateRole);
    return;
  }
  // Inserting after the last smaller port keeps the order; for -1 this is index 0, the front.
  FItems->insertItem(c + 1, text);
  FItems->setItemData(c + 1, port, PortRole);
  FItems->setItemData(c + 1, state, StateRole);
}

QString ComPortItemText(int port, int state, const TComPortProbe& info, const QString& noPermission) {
  QString text = TComPortStringList::DefaultText(port, state);
  // The item's state and the probe result can differ, and then the details would describe another
  // state, so the plain text is returned.
  if ((state != cpsFree && state != cpsBusy) || info.State != state) return text;  // e.g. listed from the settings
  if (!info.Identity.empty()) text += QStringLiteral(" – ") + QString::fromStdString(info.Identity);
  if (state == cpsBusy && (info.ErrorCode == EACCES || info.ErrorCode == EPERM))
    text += QStringLiteral(" – ") + noPermission;
  return text;
}
