/*
 * Lets one addressed device issue requests and take in packets through a protocol stack. The
 * instruction methods all end in Execute, which picks a signature and then either waits in the
 * stack's Transact or sends and returns. The reply to an unwaited request comes back through
 * ReceivePacket and ProcessReply, which finds the request by its signature in FItems and runs its
 * callback. FRequestHold keeps a device's requests in sequence, FSigLock guards the signature
 * table, and the object's own guard covers the stack reference and the identification texts.
 * Devices are also entered in a process-wide list while they exist.
 */
#include "protocol/uKorvelStackDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "foundation/uTimeoutCounter.h"
#include "foundation/uXmlUtils.h"
#include "protocol/uKorvelNotice.h"
#include "protocol/uTarvo.h"

namespace {

// The position in this table is the byte exchanged with the module by ReadCommSettings and
// WriteCommSettings, so entries must not be moved: 9600 travels as 6.
constexpr int kBaudRates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

std::uint8_t ByteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint16_t Be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((ByteAt(s, at) << 8) | ByteAt(s, at + 1));
}

// The process-wide device list. Never destroyed: devices may outlive static
// destruction order at exit.
struct TDeviceRegistry {
  std::mutex M;
  std::vector<IKorvelStackDevice*> Devices;
  TevnterKorvelDeviceListChanged Changed;
};

TDeviceRegistry& Registry() {
  static TDeviceRegistry* r = new TDeviceRegistry();
  return *r;
}

void RegistryChange(IKorvelStackDevice* device, bool add) {
  TDeviceRegistry& r = Registry();
  std::vector<IKorvelStackDevice*> snapshot;
  {
    std::lock_guard<std::mutex> g(r.M);
    if (add)
      r.Devices.push_back(device);
    else
      r.Devices.erase(std::remove(r.Devices.begin(), r.Devices.end(), device), r.Devices.end());
    // Listeners get a copy taken under the lock and are called after it is released, so a listener
    // may call KorvelDeviceList without deadlock.
    snapshot = r.Devices;
  }
  r.Changed.Notify(snapshot);
}

// "#" followed by a decimal or "$"-hexadecimal number (modulo 256), or one character
// taken as its code; anything else 0.
std::uint8_t ParseAdrText(const std::string& text) {
  // A single character stands for its code, so "1" gives 49 and not 1, and a lone "#" gives 35.
  if (text.size() == 1) return static_cast<std::uint8_t>(text[0]);
  if (text.size() < 2 || text[0] != '#') return 0;
  std::string_view number = std::string_view(text).substr(1);
  long long value = 0;
  bool negative = false;
  if (!number.empty() && (number[0] == '-' || number[0] == '+')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  const bool hex = !number.empty() && number[0] == '$';
  if (hex) number.remove_prefix(1);
  if (number.empty() || number.size() > 16) return 0;
  for (char c : number) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return 0;
    value = value * (hex ? 16 : 10) + digit;
  }
  if (negative) value = -value;
  // The remainder of a negative number is negative in C++, hence the added 256: "#-1" gives (-1 +
  // 256) % 256 = 255, and "#$131" gives 305 % 256 = 49.
  return static_cast<std::uint8_t>(((value % 256) + 256) % 256);
}

}  // namespace

int KorvelBaudRateOfIndex(int index) {
  return index >= 0 && index < static_cast<int>(std::size(kBaudRates)) ? kBaudRates[index] : 0;
}

// Matches exactly and does not round: 19200 gives 7, while 19201 gives -1.
int KorvelIndexOfBaudRate(int baudRate) {
  for (int i = 0; i < static_cast<int>(std::size(kBaudRates)); ++i)
    if (kBaudRates[i] == baudRate) return i;
  return -1;
}

TevnterKorvelDeviceListChanged& KorvelDeviceListChangedEventer() { return Registry().Changed; }

// The list is a copy, but its pointers hold no reference and do not keep a device alive.
std::vector<IKorvelStackDevice*> KorvelDeviceList() {
  std::lock_guard<std::mutex> g(Registry().M);
  return Registry().Devices;
}

// ---- construction ------------------------------------------------------------------

TKorvelStackDevice::TKorvelStackDevice(std::uint8_t address) {
  FAdr = address;
  Register();
}

// The delegated constructor has already registered the device when the GUID is loaded. Should
// loading throw, the object counts as constructed, so the destructor runs and takes it off the
// list again.
TKorvelStackDevice::TKorvelStackDevice(const std::string& guidString, std::uint8_t address)
    : TKorvelStackDevice(address) {
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("device");
  node.append_attribute("GUID") = guidString.c_str();
  TNodedInterface::LoadConfig(node, false, true);
}

TKorvelStackDevice::TKorvelStackDevice(const pugi::xml_node& configNode, const TRef<IInterface>& owner)
    : TNodedInterface({}, configNode, owner) {
  // The base constructor loaded only its own attributes.
  if (configNode) LoadConfig(configNode, true, false);
  // An owner that is not a stack leaves FStack null, and Execute then returns false until SetStack
  // is called.
  if (TRef<IKorvelStack> stack = Supports<IKorvelStack>(owner)) SetStack(stack);
  Register();
}

void TKorvelStackDevice::Register() { RegistryChange(this, true); }

TKorvelStackDevice::~TKorvelStackDevice() {
  // Leaves the list before the rest is taken down, so KorvelDeviceList stops returning a device
  // that is being destroyed.
  RegistryChange(this, false);
  SetStack(nullptr);
}

// ---- stack and address -------------------------------------------------------------

TRef<IKorvelStack> TKorvelStackDevice::GetStack() {
  TReadGuard g(*this);
  return FStack;
}

// Device and stack call each other here: AddDevice and RemoveDevice call SetStack when the device
// still points elsewhere. FStack is therefore changed before the stacks are called, so the
// callback finds the new state and the recursion ends.
void TKorvelStackDevice::SetStack(const TRef<IKorvelStack>& stack) {
  TRef<IKorvelStack> old;
  {
    TWriteGuard g(*this);
    if (SameObject(stack, FStack)) return;
    old = std::move(FStack);
    FStack = stack;
  }
  // The stack is called without our lock: it takes its own, then ours (AddChild).
  TRef<IKorvelStackDevice> self(this);
  if (old) old->RemoveDevice(self);
  if (stack) stack->AddDevice(self);
}

std::uint8_t TKorvelStackDevice::GetAddress() { return FAdr; }
void TKorvelStackDevice::SetAddress(std::uint8_t address) { FAdr = address; }

// ---- status ------------------------------------------------------------------------

std::uint8_t TKorvelStackDevice::GetLastStatus() { return FLastStatus; }
void TKorvelStackDevice::SetLastStatus(std::uint8_t status) { FLastStatus = status; }
std::int32_t TKorvelStackDevice::GetLastAck() { return FLastAck; }
void TKorvelStackDevice::SetLastAck(std::int32_t ack) { FLastAck = ack; }
// An acknowledgement is a byte, so -1 cannot be mistaken for one and marks that no reply has come
// since the request began.
void TKorvelStackDevice::ResetLastStatus() {
  FLastStatus = KorvelStatusNone;
  FLastAck = -1;
}
// Any value but 0 makes AllocSig return it for every request and bypass the slot table; 0 goes
// back to allocated signatures.
void TKorvelStackDevice::SetFixedSig(std::uint8_t sig) { FFixedSig = sig; }
std::uint8_t TKorvelStackDevice::GetFixedSig() { return FFixedSig; }
// Used by Execute when a request passes a negative timeout.
void TKorvelStackDevice::SetTimeout(std::int32_t timeoutMs) { FTimeout = timeoutMs; }
std::int32_t TKorvelStackDevice::GetTimeout() { return FTimeout; }

std::string TKorvelStackDevice::GetFirmwareVersion() {
  TReadGuard g(*this);
  return FFirmwareVersion;
}

std::string TKorvelStackDevice::GetDetails() {
  TReadGuard g(*this);
  return FDetails;
}

bool TKorvelStackDevice::GetIdentified() { return FIdentified; }
std::uint8_t TKorvelStackDevice::GetParameterF1() { return FParameterF1; }

TKorvelStackItemSIG TKorvelStackDevice::GetSigItem(std::uint8_t sig) {
  std::lock_guard<std::mutex> g(FSigLock);
  return FItems[sig];
}

// ---- signatures --------------------------------------------------------------------

bool TKorvelStackDevice::SlotAvailable(std::uint8_t sig, std::uint32_t now) const {
  // FSigLock must be held. A slot whose reply never came can be reused once its deadline has
  // passed: with deadline 0xFFFFFFF0 and tick 0x10 the difference is 32, so it is available, while
  // at the deadline itself the difference is 0 and it is still busy.
  const TKorvelStackItemSIG& slot = FItems[sig];
  // Wrap-safe: the tick counter wraps every 49.7 days.
  return slot.Free || static_cast<std::int32_t>(now - slot.Deadline) > 0;
}

// Searches upwards from the signature after the last one handed out, which puts off the reuse of a
// number just freed. If 5 was last and 6 is busy, 7 is taken. A fixed signature is returned
// without touching the table, so callers must neither fill nor free a slot for it.
std::uint8_t TKorvelStackDevice::AllocSig(std::uint8_t inst, int timeoutMs, std::shared_ptr<TSyncEvent> event) {
  if (const std::uint8_t fixed = FFixedSig) return fixed;
  std::unique_lock<std::mutex> l(FSigLock);
  int passes = 0;
  ++FLastSig;
  while (!SlotAvailable(FLastSig, GetTickCount32())) {
    if (FLastSig != 255) {
      ++FLastSig;
      continue;
    }
    // A full pass found every slot busy. Wait without the lock, so replies can free
    // slots meanwhile; tell the user once per request that the table is overloaded.
    ++passes;
    l.unlock();
    if (passes == SigOverloadPasses) ShowKorvelNotice(KorvelNoticeSigOverload);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.lock();
    // The first pass covered only the slots from its starting point on; starting again at 0 makes
    // the next one cover the whole table.
    FLastSig = 0;
  }
  TKorvelStackItemSIG& slot = FItems[FLastSig];
  // Clears what an expired request left behind, so its callback cannot receive the reply to the
  // new one.
  slot = TKorvelStackItemSIG();
  slot.Free = false;
  slot.Inst = inst;
  slot.Timestamp = std::chrono::system_clock::now();
  // The unsigned sum wraps just as the tick counter does, which SlotAvailable allows for. A
  // negative timeout counts as 0, making the slot reusable from the next tick on.
  slot.Deadline = GetTickCount32() + static_cast<std::uint32_t>(std::max(timeoutMs, 0));
  slot.Event = std::move(event);
  return FLastSig;
}

// Also drops the callback: a reply that arrives later finds a free slot and ProcessReply ignores
// it.
void TKorvelStackDevice::FreeSig(std::uint8_t sig) {
  std::lock_guard<std::mutex> g(FSigLock);
  FItems[sig] = TKorvelStackItemSIG();
}

// ---- the engine --------------------------------------------------------------------

void TKorvelStackDevice::RequestEnded(std::uint8_t inst, TKorvelOutcome outcome, std::uint32_t roundTripMicros) {
  SetKorvelLastOutcome(outcome);
  // The calling thread can still read NotSent, but the observer is not told, because nothing was
  // put on the link.
  if (outcome == TKorvelOutcome::NotSent) return;
  // Loaded once, so the pointer tested is the one called even if the observer is changed
  // meanwhile. The observer must stay alive until RequestDone returns.
  if (IKorvelRequestObserver* observer = FObserver.load(std::memory_order_acquire))
    observer->RequestDone(inst, outcome, roundTripMicros);
}

bool TKorvelStackDevice::Execute(std::uint8_t inst, std::string_view data, const TKorvelReplyCallback& callback,
                                 bool wait, int timeoutMs, TKorvelFormat97& reply) {
  ResetLastStatus();
  reply = TKorvelFormat97();
  // Set in advance so that the early returns below leave the right outcome. An unwaited request
  // does not touch the thread's last outcome.
  if (wait) SetKorvelLastOutcome(TKorvelOutcome::NotSent);
  TRef<IKorvelStack> stack = GetStack();
  if (timeoutMs < 0) timeoutMs = FTimeout;
  if (!stack) return false;
  if (data.size() > Korvel97MaxDataSize) {
    SetLastStatus(KorvelStatusNoReply);
    return false;
  }
  // Held until the reply or time-out, so waited requests of one device run one after another. The
  // mutex is recursive so that a caller holding HoldRequests can still issue its own requests.
  std::lock_guard<std::recursive_mutex> hold(FRequestHold);
  const std::uint8_t adr = FAdr;
  const bool fixed = FFixedSig != 0;
  const std::uint8_t sig = AllocSig(inst, timeoutMs, nullptr);

  if (wait) {
    // Frees the slot on every way out, including an exception from Transact. A fixed signature
    // owns no slot, so the guard is then inactive.
    struct TFreeGuard {
      TKorvelStackDevice* Self;
      std::uint8_t Sig;
      bool Active;
      ~TFreeGuard() {
        if (Active) Self->FreeSig(Sig);
      }
    } freeGuard{this, sig, !fixed};

    std::string raw;
    TKorvelTransactNote& note = KorvelTransactNote();
    // The note belongs to the thread and still carries the marks of its previous transaction,
    // perhaps with another device.
    note = TKorvelTransactNote();
    const auto start = std::chrono::steady_clock::now();
    bool answered = false;
    try {
      answered = stack->Transact(adr, sig, static_cast<std::uint32_t>(std::max(timeoutMs, 0)), raw, data, inst);
    } catch (...) {
      // A packet no module may send came meanwhile: the answer is not to be trusted.
      RequestEnded(inst, note.Sent ? TKorvelOutcome::BadChecksum : TKorvelOutcome::NotSent);
      throw;
    }
    if (!answered) {
      SetLastStatus(KorvelStatusNoReply);
      // The order matters. With an inactive link Transact sets LinkGone although nothing was sent,
      // and that must count as NotSent, not HangUp. When a damaged reply was followed by a
      // hang-up, HangUp is reported.
      RequestEnded(inst, !note.Sent        ? TKorvelOutcome::NotSent
                         : note.LinkGone  ? TKorvelOutcome::HangUp
                         : note.BadPacket ? TKorvelOutcome::BadChecksum
                                          : TKorvelOutcome::TimeOut);
      return false;
    }
    // TKorvelStack returns only replies that passed this check and carry the right signature, but
    // the stack is reached through an interface, so both are tested again for other
    // implementations.
    if (CheckPacket97(raw) != Korvel97Ok) {
      SetLastStatus(raw.empty() ? KorvelStatusNoReply : KorvelStatusBadPacket);
      RequestEnded(inst, raw.empty() ? TKorvelOutcome::TimeOut : TKorvelOutcome::BadChecksum);
      return false;
    }
    ParsePacket97(raw, reply);
    // In a reply the Inst byte carries the acknowledgement: 0 means done, any other value refused.
    SetLastAck(reply.Inst);
    if (reply.Sig != sig) {
      RequestEnded(inst, TKorvelOutcome::TimeOut);
      return false;
    }
    SetLastStatus(reply.Inst != 0 ? KorvelStatusNak : KorvelStatusOk);
    // From the write when the stack saw it, else from the start of the transaction.
    const auto sent = note.Sent ? note.SentAt : start;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
    // The clamp keeps a long wait from wrapping in 32 bits, which hold about 71 minutes of
    // microseconds.
    RequestEnded(inst, reply.Inst != 0 ? TKorvelOutcome::Refused : TKorvelOutcome::Ok,
                 static_cast<std::uint32_t>(std::clamp<std::int64_t>(micros.count(), 0, UINT32_MAX)));
    return true;
  }

  if (callback && !fixed) {
    // Stored before sending, because the reply can arrive on the link's delivery thread before
    // SendPacket returns. The request is kept as a parsed packet, since the callback receives it
    // next to the reply in the same form.
    std::lock_guard<std::mutex> g(FSigLock);
    FItems[sig].Callback = callback;
    FItems[sig].Request = ParsePacket97(BuildPacket97(adr, sig, inst, data));
  }
  // After a successful send the slot stays busy until ProcessReply releases it or its deadline
  // passes.
  const bool sent = stack->SendPacket(adr, sig, data, inst);
  // No reply can come for a packet that never left: do not keep the slot busy.
  if (!sent && !fixed) FreeSig(sig);
  return sent;
}

bool TKorvelStackDevice::ExecuteAck(std::uint8_t inst, std::string_view data, const TKorvelReplyCallback& callback,
                                    bool wait, int timeoutMs, std::uint8_t& ack, std::string& replyData) {
  TKorvelFormat97 reply;
  bool ok = Execute(inst, data, callback, wait, timeoutMs, reply);
  // Here, unlike in Execute, a refusal is a failure: a waited reply with acknowledgement 3 gives
  // false and leaves ack and replyData unchanged. The status and last acknowledgement still show
  // the refusal.
  if (ok && wait) ok = reply.Inst == 0;
  if (ok) {
    ack = reply.Inst;
    replyData = std::move(reply.Data);
  }
  return ok;
}

bool TKorvelStackDevice::Query(std::uint8_t inst, std::string_view data, const TKorvelReplyCallback& callback,
                               bool wait, int timeoutMs, std::string& replyData) {
  std::uint8_t ack = 0;
  return ExecuteAck(inst, data, callback, wait, timeoutMs, ack, replyData);
}

bool TKorvelStackDevice::Command(std::uint8_t inst, std::string_view data, const TKorvelReplyCallback& callback,
                                 bool wait, int timeoutMs) {
  std::uint8_t ack = 0;
  std::string replyData;
  return ExecuteAck(inst, data, callback, wait, timeoutMs, ack, replyData);
}

// Waits in every case and returns true for a refusal too, so the caller must look at ack; false
// means that no usable reply came.
bool TKorvelStackDevice::Request(std::uint8_t inst, std::string_view data, int timeoutMs, std::uint8_t& ack,
                                 std::string& replyData) {
  TKorvelFormat97 reply;
  if (!Execute(inst, data, {}, true, timeoutMs, reply)) return false;
  ack = reply.Inst;
  replyData = std::move(reply.Data);
  return true;
}

int TKorvelStackDevice::ReceivePacket(const TKorvelFormat97& packet) {
  // What goes wrong while handling a received packet is shown to the user and goes no
  // further: the stack must carry on with the rest of the stream.
  const auto guarded = [&packet](const char* notice, auto&& step) {
    try {
      step(packet);
    } catch (const std::exception& e) {
      ShowKorvelNotice(notice, e.what());
    } catch (...) {
      ShowKorvelNotice(notice);
    }
  };
  // Replies carry their acknowledgement in Inst, and 0 to 5 are taken as such. A packet in neither
  // range is ignored.
  if (packet.Inst < 6)
    guarded(KorvelNoticeReplyError, [this](const TKorvelFormat97& p) { ProcessReply(p); });
  else if (packet.Inst >= Korvel97SpontaneousFirst && packet.Inst <= Korvel97SpontaneousLast)
    guarded(KorvelNoticeSpontaneousError, [this](const TKorvelFormat97& p) { ProcessSpontaneous(p); });
  return 0;
}

int TKorvelStackDevice::ProcessReply(const TKorvelFormat97& packet) {
  // The lock is held while the callback runs and is not recursive, so a callback must not call
  // anything on this device that takes it, such as GetSigItem.
  std::lock_guard<std::mutex> g(FSigLock);
  TKorvelStackItemSIG& slot = FItems[packet.Sig];
  // Nobody waits for this signature, for instance because it was already answered. The deadline is
  // not tested: a late reply is still accepted while its slot has not been handed out again.
  if (slot.Free) return 0;
  slot.Reply = packet;
  // The slot is released however the callback ends.
  struct TRelease {
    // With an event the slot is kept, so that the waiter can read Reply; without one it is reset
    // at once. Declared after the lock guard, this runs before the mutex is released, also when
    // the callback throws.
    TKorvelStackItemSIG& Slot;
    ~TRelease() {
      if (Slot.Event)
        Slot.Event->SetEvent();
      else
        Slot = TKorvelStackItemSIG();
    }
  } release{slot};
  if (slot.Callback) slot.Callback(slot.Request, packet);
  return 0;
}

int TKorvelStackDevice::ProcessSpontaneous(const TKorvelFormat97&) { return 0; }

// ---- instructions every device understands -----------------------------------------

bool TKorvelStackDevice::SendCommandE3() { return Command(KorvelInstCommandE3, {}); }

// Splits the answer at semicolons: "Unit A;HW v2.10;x;y" gives the name "Unit A", the firmware
// "2.10" and the details "x", and the rest is ignored. A failed query clears all three texts and
// the identified mark.
bool TKorvelStackDevice::ReadIdentification() {
  std::string s;
  const bool ok = Query(KorvelInstReadIdentification, {}, {}, true, -1, s);
  std::string name, firmware, details;
  if (ok) {
    const std::size_t first = s.find(';');
    // Without a semicolon first is npos and the whole answer becomes the name.
    name = TrimText(std::string_view(s).substr(0, first));
    if (first != std::string::npos) {
      const std::size_t second = s.find(';', first + 1);
      firmware = TrimText(std::string_view(s).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                           : second - first - 1));
      // Cuts up to and including the first small "v"; a text without one is kept whole.
      const std::size_t v = firmware.find('v');
      if (v != std::string::npos) firmware.erase(0, v + 1);
      if (second != std::string::npos) {
        const std::size_t third = s.find(';', second + 1);
        details = TrimText(std::string_view(s).substr(
            second + 1, third == std::string::npos ? std::string::npos : third - second - 1));
      }
    }
  }
  SetName(name);
  {
    TWriteGuard g(*this);
    FFirmwareVersion = firmware;
    FDetails = details;
  }
  FIdentified = ok;
  return ok;
}

bool TKorvelStackDevice::ReadParameterF1(std::uint8_t& value) {
  std::string d;
  if (!Query(KorvelInstReadParameterF1, {}, {}, true, -1, d)) return false;
  // An empty answer still counts as success but leaves value and the remembered parameter
  // unchanged.
  if (!d.empty()) {
    FParameterF1 = ByteAt(d, 0);
    value = ByteAt(d, 0);
  }
  return true;
}

bool TKorvelStackDevice::WriteParameterE1(std::uint8_t value) {
  if (!Command(KorvelInstWriteParameterE1, std::string(1, static_cast<char>(value)))) return false;
  // Remembered only after the module has acknowledged the write, so a refused value is not kept.
  FParameterF1 = value;
  return true;
}

bool TKorvelStackDevice::ReadUserName(std::string& name) {
  return Query(KorvelInstReadUserName, {}, {}, true, -1, name);
}

bool TKorvelStackDevice::WriteUserName(std::string_view name) {
  // The data is a zero byte, at most 16 characters, and a closing zero only when the name is
  // shorter than 16: "ABC" gives 5 bytes, and a name of 16 or more gives 17.
  std::string data(1, '\0');
  data.append(name.substr(0, 16));
  if (name.size() < 16) data.push_back('\0');
  return Command(KorvelInstWriteUserName, data);
}

bool TKorvelStackDevice::ReadIdentificationString(std::string& text) {
  return Query(KorvelInstReadIdentification, {}, {}, true, -1, text);
}

bool TKorvelStackDevice::ReadParameterFE(bool& value) {
  std::string d;
  if (!Query(KorvelInstReadParameterFE, {}, {}, true, -1, d)) return false;
  if (!d.empty()) value = ByteAt(d, 0) != 0;
  return true;
}

bool TKorvelStackDevice::WriteParameterEE(bool value) {
  return Command(KorvelInstWriteParameterEE, std::string(1, value ? '\x01' : '\x00'));
}

bool TKorvelStackDevice::ReadSerialNumber(std::int16_t& productNumber, std::int16_t& serialNumber,
                                          std::int32_t& extra) {
  std::string d;
  if (!Query(KorvelInstReadSerialNumber, {}, {}, true, -1, d) || d.size() < 8) return false;
  productNumber = static_cast<std::int16_t>(Be16(d, 0));
  serialNumber = static_cast<std::int16_t>(Be16(d, 2));
  // Joined as unsigned so that a high word from 0x8000 up is not shifted into a sign bit. The
  // bytes 00 01 00 02 give 65538.
  extra = static_cast<std::int32_t>((static_cast<std::uint32_t>(Be16(d, 4)) << 16) | Be16(d, 6));
  return true;
}

bool TKorvelStackDevice::ReadAddress(std::uint8_t& address) {
  std::string d;
  const bool ok = Query(KorvelInstReadAddress, {}, {}, true, -1, d);
  // The answer holds the address first and the baud rate index second. On failure address still
  // receives the value known so far.
  if (ok && d.size() >= 2) FAdr = ByteAt(d, 0);
  address = FAdr;
  return ok;
}

bool TKorvelStackDevice::WriteAddress(std::uint8_t address) {
  std::string d;
  if (!Query(KorvelInstReadAddress, {}, {}, true, -1, d)) return false;
  // Without the current settings there is nothing to write back: not a success.
  if (d.size() < 2) return false;
  // The device may have been asked at the universal address; from here on it is spoken to at the
  // address it reported.
  FAdr = ByteAt(d, 0);
  // Only the first byte changes, so the other settings just read are written back as they were.
  d[0] = static_cast<char>(address);
  // Keeps requests of other threads from getting between the enabling instruction and the write.
  auto hold = HoldRequests();
  if (!EnableConfiguration()) return false;
  if (!Command(KorvelInstWriteAddress, d)) return false;
  // The stack matches the acknowledgement against the address the request was sent to, so the new
  // one is adopted only after it has come.
  FAdr = address;
  return true;
}

bool TKorvelStackDevice::SetAddressBySerialNumber(std::uint16_t productNumber, std::uint16_t serialNumber,
                                                  std::uint8_t newAddress) {
  // High bytes come first: address 0x31, product 0x0102 and serial 0x0304 give 31 01 02 03 04.
  const std::string data{static_cast<char>(newAddress),         static_cast<char>(productNumber >> 8),
                         static_cast<char>(productNumber & 0xFF), static_cast<char>(serialNumber >> 8),
                         static_cast<char>(serialNumber & 0xFF)};
  const std::uint8_t remembered = FAdr;
  // A module whose address is unknown or different answers only at the universal address.
  if (newAddress != remembered && remembered < KorvelAdrUniversal) FAdr = KorvelAdrUniversal;
  bool ok = false;
  try {
    // When the remembered address is KorvelAdrSpecial no reply is awaited, so success then means
    // only that the packet was written.
    ok = Command(KorvelInstSetAddressBySerial, data, {}, remembered != KorvelAdrSpecial, -1);
  } catch (...) {
    FAdr = remembered;
    throw;
  }
  // Also ends the temporary use of the universal address: a failure brings back the remembered
  // one, as the exception path does.
  FAdr = ok ? newAddress : remembered;
  return ok;
}

bool TKorvelStackDevice::ReadCommSettings(std::uint8_t& address, int& baudRate) {
  std::string d;
  const bool ok = Query(KorvelInstReadAddress, {}, {}, true, -1, d);
  if (ok && d.size() >= 2) {
    FAdr = ByteAt(d, 0);
    // An index outside the table gives a baud rate of 0.
    baudRate = KorvelBaudRateOfIndex(ByteAt(d, 1));
  }
  address = FAdr;
  return ok;
}

bool TKorvelStackDevice::WriteCommSettings(std::uint8_t address, int baudRate) {
  auto hold = HoldRequests();
  if (!Command(KorvelInstEnableConfiguration, {})) return false;
  const int index = KorvelIndexOfBaudRate(baudRate);
  // A baud rate that is not in the table is sent as 0xFF; 9600 is sent as 6.
  const std::string data{static_cast<char>(address), static_cast<char>(index < 0 ? 0xFF : index)};
  if (!Command(KorvelInstWriteAddress, data)) return false;
  FAdr = address;
  return true;
}

// The caller keeps the returned lock for as long as its requests belong together, and must release
// it on the same thread and before the device goes away.
std::unique_lock<std::recursive_mutex> TKorvelStackDevice::HoldRequests() {
  return std::unique_lock<std::recursive_mutex>(FRequestHold);
}

bool TKorvelStackDevice::EnableConfiguration() {
  return Command(KorvelInstEnableConfiguration, {}, {}, true, EnableConfigurationTimeoutMs);
}

// ---- persistence -------------------------------------------------------------------

void TKorvelStackDevice::LoadConfig(const pugi::xml_node& node, bool setNode, bool forceGUID) {
  TNodedInterface::LoadConfig(node, setNode, forceGUID);
  if (!node) return;
  std::string adr;
  // Without an ADR attribute the present address stays, whereas a missing fixedSIG sets the fixed
  // signature to 0.
  if (ReadAttrString(node, "ADR", adr)) FAdr = ParseAdrText(adr);
  FFixedSig = static_cast<std::uint8_t>(ReadAttrInteger(node, "fixedSIG", 0));
}

void TKorvelStackDevice::SaveConfig() {
  TNodedInterface::SaveConfig();
  pugi::xml_node node = GetConfigNode();
  if (!node) return;
  char adr[8];
  // Writes the hexadecimal form that ParseAdrText reads back: address 0x31 becomes "#$31", and any
  // byte fits the buffer with 4 characters and the closing zero.
  std::snprintf(adr, sizeof adr, "#$%02X", static_cast<unsigned>(FAdr));
  WriteAttrString(node, "GUID", GetGUIDString());
  WriteAttrString(node, "ADR", adr);
  WriteAttrString(node, "fixedSIG", std::to_string(static_cast<unsigned>(FFixedSig)));
}
