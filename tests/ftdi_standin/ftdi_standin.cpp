/*
 * Emulates FTDI converters in memory: the functions of the namespace arrange converters from the
 * test's side, the exported FT_* functions act on them from the program's side, and both work on
 * the one TWorld under its mutex. FT_OpenEx gives a converter a handle, and most later calls reach
 * it through OnHandle, which locks, logs, looks up the handle, applies injected failures and the
 * unplug check, then runs the call's own body. Feed, echo and responders fill Received, which
 * FT_Read drains; FT_Write fills Written, which TakeWritten drains. FT_GetDeviceInfoDetail reads
 * the snapshot made by FT_CreateDeviceInfoList, so that call has to come first.
 */
#include "ftdi_standin.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "comm/transports/uFTDILibrary.h"

using namespace tarvo::comm;

namespace ftdi_standin {

namespace {

constexpr size_t LogLimit = 100000;  // oldest entries go first beyond this

// Shared by Converters and InfoList, so an entry of the last device list stays valid after the
// converter has left Converters.
struct TConverter {
    std::string SerialNumber;
    std::string Description;
    TConverterState State;
    std::string Received;  // waiting to be read by the program
    // Survives closing and reopening, so a test can still collect what was written before
    // FT_Close.
    std::string Written;   // written by the program, not yet taken
    bool Echo = false;
    TResponder Responder;
    // Borrowed from the caller of FT_SetEventNotification, not owned. It must outlive the
    // registration, which ends with FT_Close, a null registration or a new open, because Feed,
    // Unplug and SetModemStatus signal through it.
    TFTDIEventHandle* Event = nullptr;
    uintptr_t Handle = 0;  // 0 = closed
    bool Unplugged = false;
    bool HeldElsewhere = false;
};

struct TCall {
    std::string SerialNumber;
    std::string Text;
};

struct TWorld {
    std::mutex Mutex;
    std::vector<std::shared_ptr<TConverter>> Converters;  // present and unplugged-but-open
    std::vector<std::shared_ptr<TConverter>> InfoList;     // as of FT_CreateDeviceInfoList
    // Keyed by serial number and function name rather than by converter: twins share an entry, and
    // a failure may be set before the converter is added.
    std::map<std::pair<std::string, std::string>, uint32_t> Failures;
    std::deque<TCall> Log;
    // Counts up and is not set back by Reset, so a stale handle from before a Reset or a reopen
    // matches no later one.
    uintptr_t NextHandle = 0x1000;
};

TWorld& World() {
    static TWorld world;
    return world;
}

// The plugged-in converter with that number, else one that was pulled out while open.
std::shared_ptr<TConverter> FindBySerial(TWorld& w, const std::string& serial) {
    // Kept only as a fallback. After a replug while the old handle is open, two entries carry the
    // number, and the plugged-in one must win wherever it stands in the list.
    std::shared_ptr<TConverter> gone;
    for (auto& c : w.Converters) {
        if (c->SerialNumber != serial) continue;
        if (!c->Unplugged) return c;
        gone = c;
    }
    return gone;
}

std::shared_ptr<TConverter> FindByHandle(TWorld& w, FT_HANDLE handle) {
    auto h = reinterpret_cast<uintptr_t>(handle);
    // Closed converters have Handle 0, so without this check a null handle would match the first
    // closed one.
    if (h == 0) return nullptr;
    for (auto& c : w.Converters)
        if (c->Handle == h) return c;
    return nullptr;
}

// Drops one entry before adding one, so the log never grows past LogLimit. Like the other helpers
// that take a TWorld, it expects the caller to hold the mutex.
void Record(TWorld& w, const std::string& serial, const std::string& text) {
    if (w.Log.size() >= LogLimit) w.Log.pop_front();
    w.Log.push_back({serial, text});
}

// A failure injected for this call, or FT_OK.
FT_STATUS Injected(TWorld& w, const std::string& serial, const char* function) {
    auto it = w.Failures.find({serial, function});
    return it == w.Failures.end() ? FT_OK : it->second;
}

// Signals only for a cause that is armed: with a mask of FT_EVENT_RXCHAR alone, a modem line
// change leaves the event untouched. The caller holds the world's mutex.
void SignalLocked(TConverter& c, uint32_t cause) {
    if (c.Event != nullptr && (c.State.EventMask & cause) != 0) FTDIEventSignal(*c.Event);
}

// The common start of every call on a handle: log, find, injected failure, unplug.
FT_STATUS Enter(TWorld& w, FT_HANDLE handle, const char* function, const std::string& args,
                std::shared_ptr<TConverter>& c) {
    c = FindByHandle(w, handle);
    // Logged before any check, so refused calls show up too; a call on an unknown handle goes
    // under the empty serial number.
    Record(w, c ? c->SerialNumber : std::string(), std::string(function) + "(" + args + ")");
    if (!c) return FT_INVALID_HANDLE;
    // Comes before the unplug check, so an injected status replaces FT_IO_ERROR on a pulled-out
    // converter.
    if (FT_STATUS s = Injected(w, c->SerialNumber, function)) return s;
    if (c->Unplugged) return FT_IO_ERROR;
    return FT_OK;
}

// A call on a handle: under the world's lock, Enter and then body on the converter.
template <typename F>
FT_STATUS OnHandle(FT_HANDLE handle, const char* function, const std::string& args, F body) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    std::shared_ptr<TConverter> c;
    if (FT_STATUS s = Enter(w, handle, function, args, c)) return s;
    // The body runs with the mutex held, and std::mutex is not recursive: a body that called Feed,
    // State or another locking function would deadlock.
    return body(*c);
}

}  // namespace

void Reset() {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    w.Converters.clear();
    w.InfoList.clear();
    w.Failures.clear();
    w.Log.clear();
}

// For a number that is already plugged in, this only replaces the description; its open handle,
// settings and queued bytes stay as they are.
void AddConverter(const std::string& serialNumber, const std::string& description) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    auto c = FindBySerial(w, serialNumber);
    if (c && c->Unplugged) c = nullptr;  // a handle still open on the old one stays dead
    if (!c) {
        c = std::make_shared<TConverter>();
        c->SerialNumber = serialNumber;
        w.Converters.push_back(c);
    }
    c->Description = description;
    c->Unplugged = false;
    c->State.Present = true;
}

// Appends without searching. Lookups by number keep finding the earlier entry, and reach this one
// once the earlier one is unplugged.
void AddTwin(const std::string& serialNumber, const std::string& description) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    auto c = std::make_shared<TConverter>();
    c->SerialNumber = serialNumber;
    c->Description = description;
    c->State.Present = true;
    w.Converters.push_back(c);
}

void SetHeldElsewhere(const std::string& serialNumber, bool held) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    if (auto c = FindBySerial(w, serialNumber)) c->HeldElsewhere = held;
}

void Unplug(const std::string& serialNumber) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    auto c = FindBySerial(w, serialNumber);
    if (!c || c->Unplugged) return;
    // Set before the signal and under the same lock, so a reader woken by the event finds the
    // converter already failing.
    c->Unplugged = true;
    c->State.Present = false;
    SignalLocked(*c, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS);
    // A closed converter has no handle to answer for and goes at once. An open one stays until
    // FT_Close, so its handle gives FT_IO_ERROR and not FT_INVALID_HANDLE.
    if (c->Handle == 0) std::erase(w.Converters, c);
}

void SetModemStatus(const std::string& serialNumber, uint32_t bits) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    auto c = FindBySerial(w, serialNumber);
    // Setting the same bits again is no change and must not wake a reader.
    if (!c || c->State.ModemStatus == bits) return;
    c->State.ModemStatus = bits;
    SignalLocked(*c, FT_EVENT_MODEM_STATUS);
}

void Feed(const std::string& serialNumber, const std::string& bytes) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    auto c = FindBySerial(w, serialNumber);
    if (!c || c->Handle == 0 || c->Unplugged || bytes.empty()) return;
    c->Received += bytes;
    SignalLocked(*c, FT_EVENT_RXCHAR);
}

std::string TakeWritten(const std::string& serialNumber) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    auto c = FindBySerial(w, serialNumber);
    if (!c) return {};
    std::string result;
    // The swap hands over the bytes and empties the buffer under one lock, so no byte is returned
    // twice or lost to a concurrent write.
    result.swap(c->Written);
    return result;
}

void SetEcho(const std::string& serialNumber, bool on) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    if (auto c = FindBySerial(w, serialNumber)) c->Echo = on;
}

// An empty responder turns answering off. A write already under way has its own copy and still
// calls the old one.
void SetResponder(const std::string& serialNumber, TResponder responder) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    if (auto c = FindBySerial(w, serialNumber)) c->Responder = std::move(responder);
}

void FailCalls(const std::string& serialNumber, const std::string& function, uint32_t status) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    // FT_OK removes the entry, so what Injected finds in the map is a real failure.
    if (status == FT_OK)
        w.Failures.erase({serialNumber, function});
    else
        w.Failures[{serialNumber, function}] = status;
}

TConverterState State(const std::string& serialNumber) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    auto c = FindBySerial(w, serialNumber);
    // Returns a copy. An unknown number gives the defaults, with Present false and BaudRate 9600,
    // so check Present before trusting the other fields.
    return c ? c->State : TConverterState{};
}

std::vector<std::string> CallLog(const std::string& serialNumber) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    std::vector<std::string> result;
    for (const auto& call : w.Log)
        if (serialNumber.empty() || call.SerialNumber == serialNumber) result.push_back(call.Text);
    return result;
}

void ClearCallLog() {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    w.Log.clear();
}

}  // namespace ftdi_standin

using namespace ftdi_standin;

// C linkage keeps the plain names that a lookup by symbol name needs, and default visibility
// exports them even when the build hides symbols.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

STANDIN_EXPORT FT_STATUS FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    if (handle == nullptr || arg == nullptr) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    // The library reads at most 16 characters and a terminator.
    const char* text = static_cast<const char*>(arg);
    // Reading one character past the limit makes an overlong number detectable: 20 characters are
    // cut to 17 and refused by the length check below, instead of being shortened to 16 and
    // matching another converter.
    std::string serial(text, strnlen(text, FT_SERIAL_NUMBER_LENGTH + 1));
    auto c = FindBySerial(w, serial);
    Record(w, c ? serial : std::string(), "FT_OpenEx(" + serial + "," + std::to_string(flags) + ")");
    if (flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
    if (serial.size() > FT_SERIAL_NUMBER_LENGTH) return FT_INVALID_PARAMETER;
    if (!c || c->Unplugged) {
        // No plugged-in converter has this number, so the failure set for the empty serial number
        // applies.
        FT_STATUS s = Injected(w, {}, "FT_OpenEx");
        return s != FT_OK ? s : FT_DEVICE_NOT_FOUND;
    }
    if (FT_STATUS s = Injected(w, serial, "FT_OpenEx")) return s;
    if (c->Handle != 0 || c->HeldElsewhere) return FT_DEVICE_NOT_OPENED;
    c->Handle = w.NextHandle++;
    // A fresh open starts from the library's defaults: every setting must be applied.
    TConverterState fresh;
    fresh.Present = true;
    fresh.Open = true;
    // The input lines are set from the converter's side by SetModemStatus, so they carry over
    // while the program's own settings do not.
    fresh.ModemStatus = c->State.ModemStatus;
    c->State = fresh;
    c->Received.clear();
    c->Event = nullptr;
    *handle = reinterpret_cast<FT_HANDLE>(c->Handle);
    return FT_OK;
}

// Does not go through OnHandle, because Enter would answer FT_IO_ERROR for a pulled-out converter
// and its entry could then never be released.
STANDIN_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    std::shared_ptr<TConverter> c = FindByHandle(w, handle);
    Record(w, c ? c->SerialNumber : std::string(), "FT_Close()");
    if (!c) return FT_INVALID_HANDLE;
    // An injected failure keeps it open; a pulled-out converter closes fine.
    if (FT_STATUS s = Injected(w, c->SerialNumber, "FT_Close")) return s;
    c->Handle = 0;
    c->Event = nullptr;
    // Only the open and event fields are reset; baud rate, line settings and DTR/RTS stay readable
    // through State after the close.
    c->State.Open = false;
    c->State.EventMask = 0;
    c->State.EventSet = false;
    c->Received.clear();
    // An unplugged converter was kept just for this handle, so it leaves the list now.
    if (c->Unplugged) std::erase(w.Converters, c);
    return FT_OK;
}

STANDIN_EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE handle, unsigned long baudRate) {
    return OnHandle(handle, "FT_SetBaudRate", std::to_string(baudRate), [&](TConverter& c) {
        // Accepts 1 to 12000000; a refused rate leaves the previous one in State.
        if (baudRate == 0 || baudRate > 12000000) return FT_INVALID_BAUD_RATE;
        c.State.BaudRate = static_cast<uint32_t>(baudRate);
        return FT_OK;
    });
}

STANDIN_EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength,
                                                   uint8_t stopBits, uint8_t parity) {
    std::string args = std::to_string(wordLength) + "," + std::to_string(stopBits) + "," +
                       std::to_string(parity);
    return OnHandle(handle, "FT_SetDataCharacteristics", args, [&](TConverter& c) {
        if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
            return FT_INVALID_PARAMETER;
        c.State.WordLength = wordLength;
        c.State.StopBits = stopBits;
        c.State.Parity = parity;
        return FT_OK;
    });
}

namespace {
// Serves the four DTR/RTS exports: dtr picks the field and on its new value. The exported name is
// passed along so that the log and FailCalls see the call the program made.
FT_STATUS Line(FT_HANDLE handle, const char* function, bool dtr, bool on) {
    return OnHandle(handle, function, "", [&](TConverter& c) {
        (dtr ? c.State.Dtr : c.State.Rts) = on;
        return FT_OK;
    });
}
}  // namespace

STANDIN_EXPORT FT_STATUS FT_SetDtr(FT_HANDLE handle) { return Line(handle, "FT_SetDtr", true, true); }
STANDIN_EXPORT FT_STATUS FT_ClrDtr(FT_HANDLE handle) { return Line(handle, "FT_ClrDtr", true, false); }
STANDIN_EXPORT FT_STATUS FT_SetRts(FT_HANDLE handle) { return Line(handle, "FT_SetRts", false, true); }
STANDIN_EXPORT FT_STATUS FT_ClrRts(FT_HANDLE handle) { return Line(handle, "FT_ClrRts", false, false); }

STANDIN_EXPORT FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, unsigned long inSize,
                                             unsigned long outSize) {
    std::string args = std::to_string(inSize) + "," + std::to_string(outSize);
    return OnHandle(handle, "FT_SetUSBParameters", args, [&](TConverter& c) {
        // Both sizes must lie in 64 to 65536, and they are checked together, so a bad one leaves
        // both settings unchanged.
        if (inSize < 64 || inSize > 65536 || outSize < 64 || outSize > 65536)
            return FT_INVALID_PARAMETER;
        c.State.InTransferSize = static_cast<uint32_t>(inSize);
        c.State.OutTransferSize = static_cast<uint32_t>(outSize);
        return FT_OK;
    });
}

STANDIN_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length,
                                  uint32_t* written) {
    TResponder responder;
    std::string serial, data;
    FT_STATUS status = OnHandle(handle, "FT_Write", std::to_string(length), [&](TConverter& c) {
        if (written == nullptr || (buffer == nullptr && length > 0)) return FT_INVALID_PARAMETER;
        data.assign(static_cast<const char*>(buffer), length);
        *written = length;
        c.Written += data;
        // The echo is queued here, ahead of anything the responder feeds afterwards.
        if (c.Echo && !data.empty()) {
            c.Received += data;
            SignalLocked(c, FT_EVENT_RXCHAR);
        }
        // Copied under the lock together with the serial number, since another thread may replace
        // the responder or remove the converter before it is called.
        responder = c.Responder;
        serial = c.SerialNumber;
        return FT_OK;
    });
    // Outside the lock: the responder may feed the converter.
    if (status == FT_OK && responder) responder(serial, data);
    return status;
}

STANDIN_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t* rxBytes) {
    return OnHandle(handle, "FT_GetQueueStatus", "", [&](TConverter& c) {
        if (rxBytes == nullptr) return FT_INVALID_PARAMETER;
        *rxBytes = static_cast<uint32_t>(c.Received.size());
        return FT_OK;
    });
}

STANDIN_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length,
                                 uint32_t* read) {
    return OnHandle(handle, "FT_Read", std::to_string(length), [&](TConverter& c) {
        if (read == nullptr || (buffer == nullptr && length > 0)) return FT_INVALID_PARAMETER;
        // Never waits: a request for 8 bytes with 4 queued returns 4, and one on an empty queue
        // returns FT_OK with 0.
        size_t n = std::min<size_t>(length, c.Received.size());
        std::memcpy(buffer, c.Received.data(), n);
        c.Received.erase(0, n);
        *read = static_cast<uint32_t>(n);
        return FT_OK;
    });
}

STANDIN_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, unsigned long mask) {
    return OnHandle(handle, "FT_Purge", std::to_string(mask), [&](TConverter& c) {
        // Only the receive side is emptied. Written is the test's record of the traffic and
        // survives a purge.
        if (mask & FT_PURGE_RX) c.Received.clear();
        return FT_OK;
    });
}

STANDIN_EXPORT FT_STATUS FT_SetEventNotification(FT_HANDLE handle, uint32_t mask, void* param) {
    return OnHandle(handle, "FT_SetEventNotification", std::to_string(mask), [&](TConverter& c) {
        // A null param disarms the notification whatever the mask says.
        c.Event = static_cast<TFTDIEventHandle*>(param);
        c.State.EventMask = param != nullptr ? mask : 0;
        c.State.EventSet = param != nullptr;
        return FT_OK;
    });
}

STANDIN_EXPORT FT_STATUS FT_GetModemStatus(FT_HANDLE handle, uint32_t* status) {
    return OnHandle(handle, "FT_GetModemStatus", "", [&](TConverter& c) {
        if (status == nullptr) return FT_INVALID_PARAMETER;
        *status = c.State.ModemStatus;
        return FT_OK;
    });
}

STANDIN_EXPORT FT_STATUS FT_GetStatus(FT_HANDLE handle, uint32_t* rxBytes, uint32_t* txBytes,
                                      uint32_t* events) {
    return OnHandle(handle, "FT_GetStatus", "", [&](TConverter& c) {
        // On success the transmit count and events are reported as 0, so a woken reader finds new
        // bytes through rxBytes and line changes through FT_GetModemStatus.
        if (rxBytes == nullptr || txBytes == nullptr || events == nullptr)
            return FT_INVALID_PARAMETER;
        *rxBytes = static_cast<uint32_t>(c.Received.size());
        *txBytes = 0;
        *events = 0;
        return FT_OK;
    });
}

STANDIN_EXPORT FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    Record(w, {}, "FT_CreateDeviceInfoList()");
    if (FT_STATUS s = Injected(w, {}, "FT_CreateDeviceInfoList")) return s;
    if (count == nullptr) return FT_INVALID_PARAMETER;
    // Reached only after the checks, so a failed call leaves the previous snapshot in place.
    w.InfoList.clear();
    for (auto& c : w.Converters)
        if (!c->Unplugged) w.InfoList.push_back(c);
    *count = static_cast<uint32_t>(w.InfoList.size());
    return FT_OK;
}

STANDIN_EXPORT FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type,
                                                uint32_t* id, uint32_t* locId, void* serialNumber,
                                                void* description, FT_HANDLE* handle) {
    TWorld& w = World();
    std::lock_guard guard(w.Mutex);
    Record(w, {}, "FT_GetDeviceInfoDetail(" + std::to_string(index) + ")");
    if (FT_STATUS s = Injected(w, {}, "FT_GetDeviceInfoDetail")) return s;
    // The index refers to the snapshot: a converter added later is not found until the list is
    // created again, and one unplugged since still answers.
    if (index >= w.InfoList.size()) return FT_DEVICE_NOT_FOUND;
    const TConverter& c = *w.InfoList[index];
    if (c.HeldElsewhere) {
        // What the library shows of a converter it cannot claim.
        if (flags != nullptr) *flags = FT_FLAGS_OPENED;
        if (serialNumber != nullptr) *static_cast<char*>(serialNumber) = '\0';
        if (description != nullptr) *static_cast<char*>(description) = '\0';
        if (handle != nullptr) *handle = nullptr;
        return FT_OK;
    }
    if (flags != nullptr) *flags = c.Handle != 0 ? FT_FLAGS_OPENED : 0;
    if (type != nullptr) *type = 5;
    if (id != nullptr) *id = 0x04036001;
    // Differs for each index (0x11, 0x12 and so on), which tells twins with the same serial number
    // apart.
    if (locId != nullptr) *locId = 0x11 + index;
    if (serialNumber != nullptr) {
        char* out = static_cast<char*>(serialNumber);
        // string::copy writes no terminator, so it is added below; the caller's buffer needs
        // FT_SERIAL_NUMBER_LENGTH + 1 bytes. Longer numbers are cut.
        size_t n = c.SerialNumber.copy(out, FT_SERIAL_NUMBER_LENGTH);
        out[n] = '\0';
    }
    if (description != nullptr) {
        char* out = static_cast<char*>(description);
        size_t n = c.Description.copy(out, FT_DESCRIPTION_LENGTH);
        out[n] = '\0';
    }
    if (handle != nullptr) *handle = reinterpret_cast<FT_HANDLE>(c.Handle);
    return FT_OK;
}
