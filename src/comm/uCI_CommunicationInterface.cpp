/*
 * Carries the work common to link transports: opening, closing, sending, reading and whole
 * request-and-answer exchanges, each under one exclusive lock. The public calls take FLock, hand
 * the device work to the virtual Internal methods, then post the outcome to subscriber lists
 * through the Do methods. FLock must let its holder enter again, because SetActive calls Open and
 * Close while holding it. Received bytes flow the other way: DoReadString stores them under a
 * separate buffer lock, wakes WaitReceived and then notifies, so a Transaction holding FLock still
 * sees its answer arrive.
 */
#include "comm/uCI_CommunicationInterface.h"

#include "comm/uCI_Transaction.h"
#include "foundation/uLog.h"

namespace tarvo::comm {

// ---- TTransportInterface -------------------------------------------------------------

TTransportInterface::TTransportInterface(std::string className) : FLock(std::move(className)) {}

// Does not close the link: the derived part is already gone here, and InternalClose has no body at
// this level.
TTransportInterface::~TTransportInterface() = default;

void TTransportInterface::SetActive(bool value) {
  // Held across the test and the change, so no other thread can open or close in between.
  TWriteGuard g(FLock);
  if (value == IsOpen()) return;
  if (value)
    Open();
  else
    Close(false);
}

std::string TTransportInterface::GetConfiguration() { return "provider=" + GetProviderName(); }

std::string TTransportInterface::GetDescription() { return "provider=" + GetProviderName(); }

bool TTransportInterface::ApplyConfiguration(const std::string& /*text*/) { return true; }

void TTransportInterface::SetConfiguration(const std::string& text) {
  TWriteGuard g(FLock);
  if (ApplyConfiguration(text))
    DoConfigurationChange(text);
  else
    DoError("SetConfiguration", {text}, 0);
}

bool TTransportInterface::Open() {
  TWriteGuard g(FLock);
  // An open transport counts as success, and DoOpen is not posted a second time.
  if (IsOpen()) return true;
  const bool result = InternalOpen();
  if (result)
    DoOpen();
  else
    DoError("Open", {}, 0);
  return result;
}

void TTransportInterface::SetClosing(bool closing) {
  // The flag changes inside FReceived so that a thread sleeping in WaitReceived notices it;
  // storing it directly would leave that thread asleep until bytes or its timeout.
  FReceived.Change([&] { FClosing.store(closing); });
}

void TTransportInterface::SignalReceived() { FReceived.Signal(); }

TCIWaitResult TTransportInterface::WaitReceived(std::int32_t timeoutMs) {
  return FReceived.Wait(timeoutMs, [this] { return FClosing.load(); }, [this] { return BytesWaiting() > 0; });
}

bool TTransportInterface::Close(bool force) {
  // Set before waiting for the lock: a Transaction holding it stops at its next step.
  if (force) SetClosing(true);
  try {
    FLock.BeginWrite();
  } catch (...) {
    // Without the lock no close takes place, so the flag is withdrawn; left set, it would make
    // later Transactions return at once.
    if (force) SetClosing(false);
    throw;
  }
  // Closing is cleared before the lock is given back, however InternalClose ends.
  struct TCloseSection {
    TTransportInterface& Self;
    bool Force;
    ~TCloseSection() {
      // Cleared while the lock is still held: a Transaction next in line would otherwise find
      // FClosing true and give up with an empty answer.
      if (Force) Self.SetClosing(false);
      Self.FLock.EndWrite();
    }
  } section{*this, force};
  // Only an unforced call may skip the work; a forced one reaches InternalClose even when IsOpen
  // says false. The section's destructor releases the lock on this return too.
  if (!force && !IsOpen()) return true;
  const bool result = InternalClose(force);
  if (result)
    DoClose();
  else
    DoError("Close", {}, 0);
  return result;
}

std::int32_t TTransportInterface::Write(const std::string& data) {
  TWriteGuard g(FLock);
  const std::int32_t result = InternalWrite(data);
  // Posted before the lock is released, so notifications follow the order of the writes.
  DoWriteString(data);
  return result;
}

void TTransportInterface::Read(std::string& data) {
  TWriteGuard g(FLock);
  InternalRead(data);
}

void TTransportInterface::Transaction(const std::string& data, std::int32_t firstTimeout,
                                      std::int32_t interCharTimeout, std::int32_t totalTimeout, bool clearIn,
                                      bool clearOut, const TCITransportTransactionCallback& callback,
                                      const std::string& prefix, std::string& answer) {
  // Cleared first, so both early returns below leave an empty answer rather than the caller's old
  // text.
  answer.clear();
  TWriteGuard g(FLock);
  if (FClosing.load()) return;
  DoWriteString(data);
  if (!IsOpen()) return;
  // RunTransaction reaches the transport only through these functions. Sending goes through
  // InternalWrite, not Write, because DoWriteString has already announced the data above.
  RunTransaction({[this] { ClearInput(); }, [this] { ClearOutput(); },
                  [this](const std::string& d) { InternalWrite(d); }, [this] { return BytesWaiting(); },
                  [this](std::string& chunk) { InternalRead(chunk); },
                  // A forced Close on another thread ends the wait at its next step.
                  [&](const std::string& a) { return (callback && callback(prefix + a)) || FClosing.load(); },
                  [this](std::int32_t ms) { return WaitReceived(ms) != TCIWaitResult::TimedOut; }},
                 data, firstTimeout, interCharTimeout, totalTimeout, clearIn, clearOut, FTimeoutFactor.load(), answer);
}

template <class F>
void TTransportInterface::NotifyGuarded(const std::string& stepName, const TStringList& args, F&& notify) {
  // The events hold counted references to the sender, so queued notifications keep
  // the transport alive until they have run.
  const TTransportRef self(this);
  try {
    // Only std::exception is turned into an error event; other exception types pass through to the
    // caller.
    notify(self);
  } catch (const std::exception&) {
    DoError(stepName, args, 0);
  }
}

void TTransportInterface::DoOpen() {
  NotifyGuarded("DoOpen", {}, [this](const TTransportRef& self) { FOpenSlots.PostToAll(self); });
}

void TTransportInterface::DoClose() {
  NotifyGuarded("DoClose", {}, [this](const TTransportRef& self) { FCloseSlots.PostToAll(self); });
}

void TTransportInterface::DoReadString(const std::string& data) {
  NotifyGuarded("DoReadString", {}, [this, &data](const TTransportRef& self) { FReadStringSlots.PostToAll(self, data); });
}

void TTransportInterface::DoWriteString(const std::string& data) {
  NotifyGuarded("DoWriteString", {},
                [this, &data](const TTransportRef& self) { FWriteStringSlots.PostToAll(self, data); });
}

void TTransportInterface::DoConfigurationChange(const std::string& text) {
  NotifyGuarded("DoConfigurationChange", {text},
                [this, &text](const TTransportRef& self) { FConfigurationChangeSlots.PostToAll(self, text); });
}

void TTransportInterface::DoError(const std::string& name, const TStringList& args, std::int32_t code) {
  // Not wrapped in NotifyGuarded, which itself calls DoError on failure and could then recurse
  // without end.
  const TTransportRef self(this);
  FErrorSlots.PostToAll(self, name, args, code);
}

// ---- TCommunicationInternalBufferInterface -------------------------------------------

TCommunicationInternalBufferInterface::TCommunicationInternalBufferInterface(std::string className)
    : TTransportInterface(className), FBufferLock(className + ".Buffer") {}

TCommunicationInternalBufferInterface::~TCommunicationInternalBufferInterface() {
  // A derived class must have stopped its receiving thread by now, since the buffer and its lock
  // are destroyed right after this body.
  TWriteGuard g(FBufferLock);
  FReceiveBuffer.clear();
}

void TCommunicationInternalBufferInterface::DoReadString(const std::string& data) {
  std::size_t dropped = 0;
  {
    TWriteGuard g(FBufferLock);
    // Read once, so one chunk is judged by one limit even if SetBufferLimit runs meanwhile.
    const std::int32_t limit = FBufferLimit.load();
    if (limit != 0) FReceiveBuffer += data;
    if (limit > 0 && FReceiveBuffer.size() > static_cast<std::size_t>(limit)) {
      // With a limit of 100000, 99990 bytes held and 30 arriving make 100020, so the 20 oldest go.
      // A negative limit never gets here.
      dropped = FReceiveBuffer.size() - static_cast<std::size_t>(limit);
      FReceiveBuffer.erase(0, dropped);
    }
  }
  if (dropped > 0 && LogEnabled(TLogLevel::Debug)) {
    LogF(TLogLevel::Debug, "Transport", "receive buffer full, %zu oldest bytes dropped", dropped);
  }
  // Called after the buffer lock is released, since a woken waiter asks BytesWaiting, which needs
  // that lock.
  SignalReceived();
  TTransportInterface::DoReadString(data);
}

void TCommunicationInternalBufferInterface::InternalRead(std::string& data) {
  TWriteGuard g(FBufferLock);
  data.clear();
  // Swapping with the emptied string takes all bytes without copying them and leaves the buffer
  // empty, which keeps the lock short.
  data.swap(FReceiveBuffer);
}

std::int32_t TCommunicationInternalBufferInterface::BytesWaiting() {
  // Only the buffer's lock: a question about what arrived never waits for an Open
  // or a send holding the transport's lock.
  TReadGuard b(FBufferLock);
  return static_cast<std::int32_t>(FReceiveBuffer.size());
}

void TCommunicationInternalBufferInterface::ClearInput() {
  // Transport lock first, then buffer lock; the reverse order could deadlock with Read, which
  // nests them this way.
  TWriteGuard t(Lock());
  TWriteGuard b(FBufferLock);
  FReceiveBuffer.clear();
}

}  // namespace tarvo::comm
