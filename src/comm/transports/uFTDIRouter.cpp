/*
 * Merges two backends, the kernel's serial driver and the D2XX library, behind one set of
 * driver-style functions. Listing builds a snapshot with the kernel driver's converters first and
 * then those only the library shows; detail queries read that snapshot by index. Opening looks at
 * both backends afresh, picks the one that has the serial number and registers a record whose
 * address becomes the caller's handle. Later calls look the record up and go on to its backend
 * with the backend's own handle. ListMutex covers setup, listing and opening, HandleMutex the
 * table of open handles; where both are needed, ListMutex is taken first.
 */
#include "comm/transports/uFTDIRouter.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "comm/transports/uFTDISysfsBackend.h"
#include "comm/transports/uFTDISysfsList.h"
#include "foundation/uLog.h"

namespace tarvo::comm {

namespace {

constexpr const char* LogCategory = "FTDI";
constexpr const char* KernelDriverName = "ftdi_sio";

// One handle we gave out: the backend's entries and its own handle.
struct TOpenConverter {
    // A copy of the backend's table, so a call needs nothing from the router's setup and takes no
    // ListMutex.
    TFTDIFunctions Table;
    // Known only to the backend in Backend; callers never get it, they get the record's address.
    FT_HANDLE Inner = nullptr;
    TFTDIBackend Backend = TFTDIBackend::None;
    std::string NodeName;  // kernel driver ports
};

struct TRouter {
    // Stays locked during a backend's open, so a second open or a new list waits for it. Reads,
    // writes and closes do not take it.
    std::mutex ListMutex;  // guards Setup and Snapshot; serialises listing and opening
    TFTDIFunctions D2XX;
    bool HaveD2XX = false;
    std::string D2XXName = FTDILibraryFileName;
    bool Sysfs = false;
    // Indexes given to callers point into this vector, so they hold until the next list or
    // configuration replaces it.
    std::vector<TFTDIConverterInfo> Snapshot;

    std::mutex HandleMutex;  // guards Open
    // The key is the address of the record it maps to. As the map keeps the record alive, no two
    // open handles can be equal.
    std::map<FT_HANDLE, std::shared_ptr<TOpenConverter>> Open;
};

TRouter& Router() {
    static TRouter router;
    return router;
}

// Returns a shared pointer so that the record outlives a close on another thread while a call is
// still using it. The mutex is released on return, before the backend is called, so a slow read on
// one converter does not hold up the others.
std::shared_ptr<TOpenConverter> Find(FT_HANDLE handle) {
    TRouter& r = Router();
    std::lock_guard guard(r.HandleMutex);
    auto it = r.Open.find(handle);
    return it == r.Open.end() ? nullptr : it->second;
}

// Our handle for a converter that a backend has open, or none.
FT_HANDLE OurHandle(TRouter& r, TFTDIBackend backend, FT_HANDLE inner, const std::string& node) {
    std::lock_guard guard(r.HandleMutex);
    for (const auto& [handle, open] : r.Open) {
        if (open->Backend != backend) continue;
        // A kernel port is recognised by its node name, because the sysfs listing passes no
        // backend handle; a library converter by the handle the library reports.
        if (backend == TFTDIBackend::Sysfs ? open->NodeName == node : open->Inner == inner) return handle;
    }
    return nullptr;
}

FT_HANDLE Register(TRouter& r, std::shared_ptr<TOpenConverter> open) {
    // The address must be taken before the pointer is moved into the map, which leaves the local
    // one empty.
    FT_HANDLE handle = open.get();
    std::lock_guard guard(r.HandleMutex);
    r.Open.emplace(handle, std::move(open));
    return handle;
}

TFTDIConverterInfo InfoOfPort(const TFTDISysfsPort& port) {
    TFTDIConverterInfo info;
    info.SerialNumber = port.SerialNumber;
    info.Description = port.Description;
    info.Backend = TFTDIBackend::Sysfs;
    info.BackendName = KernelDriverName;
    info.ChipType = port.ChipType;
    info.Handle = OurHandle(Router(), TFTDIBackend::Sysfs, nullptr, port.NodeName);
    // For kernel ports the flag tells only of opens made through this router; a port held by
    // another program is listed without it.
    info.Flags = info.Handle != nullptr ? FT_FLAGS_OPENED : 0;
    info.Id = port.Id;
    info.LocId = port.LocId;
    info.DevicePath = port.DevicePath;
    return info;
}

// The library's list (rebuilt: FT_CreateDeviceInfoList then each entry), without the
// converters the kernel driver listed; Status is the first failing call's. Our handles of
// open entries are filled in.
std::vector<TFTDIConverterInfo> ListD2XX(TRouter& r, const std::set<std::string>& kernelSerials,
                                         FT_STATUS& status) {
    std::vector<TFTDIConverterInfo> list;
    status = FT_OK;
    // An absent library is no error: the list is empty and the status FT_OK, so the kernel driver
    // alone can give a successful list.
    if (!r.HaveD2XX) return list;
    if (r.D2XX.CreateDeviceInfoList == nullptr || r.D2XX.GetDeviceInfoDetail == nullptr) {
        status = FT_LIBRARY_MISSING;
        return list;
    }
    TFTDIOutCell count;
    status = r.D2XX.CreateDeviceInfoList(count.Ptr());
    if (status != FT_OK) return list;
    // The bound keeps a wrong count from the library from driving an endless series of calls.
    for (uint32_t i = 0; i < count.Value() && i < 1024; ++i) {
        // Room beyond the documented 17 and 65 bytes; texts read only up to those lengths.
        char serial[64] = {};
        char desc[128] = {};
        TFTDIOutCell flags, type, id, locId;
        alignas(8) unsigned char handleCell[8] = {};
        status = r.D2XX.GetDeviceInfoDetail(i, flags.Ptr(), type.Ptr(), id.Ptr(), locId.Ptr(), serial, desc,
                                            reinterpret_cast<FT_HANDLE*>(handleCell));
        // Entries read so far are returned along with the failing status; the caller decides
        // whether they count.
        if (status != FT_OK) return list;
        TFTDIConverterInfo info;
        info.SerialNumber.assign(serial, strnlen(serial, FT_SERIAL_NUMBER_LENGTH));
        info.Description.assign(desc, strnlen(desc, FT_DESCRIPTION_LENGTH));
        info.Flags = flags.Value();
        FT_HANDLE inner;
        // Copied out of the raw bytes, since the cell is a character array and not a real handle
        // object.
        std::memcpy(&inner, handleCell, sizeof inner);
        // A converter both backends show is kept once, as the kernel driver's: with A there and A
        // and B here, only B remains. An empty serial number cannot be matched and is let through.
        // Skipping also means that positions in this list differ from the library's own indexes.
        if (!info.SerialNumber.empty() && kernelSerials.count(info.SerialNumber) != 0) continue;
        info.Handle = inner != nullptr ? OurHandle(r, TFTDIBackend::D2XX, inner, {}) : nullptr;
        // A converter this process opened through the library stays listed even if its texts come
        // back empty, because its handle was found above.
        if ((info.Flags & FT_FLAGS_OPENED) != 0 && info.SerialNumber.empty() && info.Description.empty() &&
            info.Handle == nullptr)
            continue;  // held by the kernel driver or another program: nothing to show or open
        info.Backend = TFTDIBackend::D2XX;
        info.BackendName = r.D2XXName;
        info.ChipType = type.Value();
        info.Id = id.Value();
        info.LocId = locId.Value();
        list.push_back(std::move(info));
    }
    return list;
}

std::vector<TFTDISysfsPort> KernelPorts(const TRouter& r) {
    return r.Sysfs ? ListFTDISysfsPorts() : std::vector<TFTDISysfsPort>{};
}

// Empty serial numbers are left out, as they would make unrelated converters look like the same
// one.
std::set<std::string> SerialsOf(const std::vector<TFTDISysfsPort>& ports) {
    std::set<std::string> serials;
    for (const auto& p : ports)
        if (!p.SerialNumber.empty()) serials.insert(p.SerialNumber);
    return serials;
}

void Opened(const std::string& serial, const std::string& how) {
    LogInfo(LogCategory, "converter " + serial + " opened through " + how);
}

// Common way out for most failed opens: stores the cause, logs its English text and returns the
// status, which may be broader than the cause. An ambiguous serial number, for example, returns
// FT_INVALID_PARAMETER.
FT_STATUS Refuse(FT_STATUS status, TPortOpenError& why, TPortOpenError reason) {
    why = std::move(reason);
    LogWarning(LogCategory, why.English);
    return status;
}

// The library's status of a failed open as a cause.
TPortOpenError WhyOfD2XXStatus(FT_STATUS status, const std::string& serial, const std::string& library) {
    switch (status) {
    case FT_DEVICE_NOT_FOUND: return PortOpenErrorOf(TPortOpenCause::ConverterMissing, serial);
    case FT_DEVICE_NOT_OPENED: return PortOpenErrorOf(TPortOpenCause::Busy, serial);
    case FT_LIBRARY_MISSING: return PortOpenErrorOf(TPortOpenCause::NoUsbBackend, serial);
    // Statuses without a cause of their own keep their number in the text: 4 from libftd2xx.so
    // becomes "libftd2xx.so: FTDI Error 4".
    default: return PortOpenErrorOf(TPortOpenCause::Other, serial, library + ": FTDI Error " + std::to_string(status));
    }
}

// Passes one call on: finds the record, picks the function named by the member pointer from its
// table and calls it with the backend's handle in place of ours. An unknown or closed handle gives
// FT_INVALID_HANDLE, a function the backend lacks FT_LIBRARY_MISSING.
template <auto Member, typename... A>
FT_STATUS Route(FT_HANDLE handle, A... args) {
    auto open = Find(handle);
    if (!open) return FT_INVALID_HANDLE;
    auto f = open->Table.*Member;
    return f == nullptr ? FT_LIBRARY_MISSING : f(open->Inner, args...);
}

extern "C" {

// Accepts only opening by serial number and reads at most 16 characters of it. The cause is
// dropped here, as the driver's signature has no room for it; FTDIRouterOpen called directly
// returns it.
FT_STATUS RouterOpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    if (arg == nullptr || handle == nullptr) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    if (flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_NOT_SUPPORTED;
    const char* text = static_cast<const char*>(arg);
    TPortOpenError why;
    return FTDIRouterOpen(std::string(text, strnlen(text, FT_SERIAL_NUMBER_LENGTH)), *handle, why);
}

FT_STATUS RouterClose(FT_HANDLE handle) {
    std::shared_ptr<TOpenConverter> open;
    {
        TRouter& r = Router();
        std::lock_guard guard(r.HandleMutex);
        auto it = r.Open.find(handle);
        if (it == r.Open.end()) return FT_INVALID_HANDLE;
        // The record leaves the table before the backend closes, so a second close gets
        // FT_INVALID_HANDLE and new calls no longer find it. The backend is called after the lock
        // is released. The handle is gone even if that close fails.
        open = std::move(it->second);
        r.Open.erase(it);
    }
    return open->Table.Close == nullptr ? FT_LIBRARY_MISSING : open->Table.Close(open->Inner);
}

// This and the forwarding functions below exist because the binding needs plain function pointers
// with the driver's exact signatures; the work is in Route.
FT_STATUS RouterSetBaudRate(FT_HANDLE h, unsigned long rate) { return Route<&TFTDIFunctions::SetBaudRate>(h, rate); }
FT_STATUS RouterSetDataCharacteristics(FT_HANDLE h, uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
    return Route<&TFTDIFunctions::SetDataCharacteristics>(h, wordLength, stopBits, parity);
}
FT_STATUS RouterSetDtr(FT_HANDLE h) { return Route<&TFTDIFunctions::SetDtr>(h); }
FT_STATUS RouterClrDtr(FT_HANDLE h) { return Route<&TFTDIFunctions::ClrDtr>(h); }
FT_STATUS RouterSetRts(FT_HANDLE h) { return Route<&TFTDIFunctions::SetRts>(h); }
FT_STATUS RouterClrRts(FT_HANDLE h) { return Route<&TFTDIFunctions::ClrRts>(h); }
FT_STATUS RouterSetUSBParameters(FT_HANDLE h, unsigned long in, unsigned long out) {
    return Route<&TFTDIFunctions::SetUSBParameters>(h, in, out);
}
FT_STATUS RouterWrite(FT_HANDLE h, void* buffer, uint32_t length, uint32_t* written) {
    return Route<&TFTDIFunctions::Write>(h, buffer, length, written);
}
FT_STATUS RouterGetQueueStatus(FT_HANDLE h, uint32_t* rx) { return Route<&TFTDIFunctions::GetQueueStatus>(h, rx); }
FT_STATUS RouterRead(FT_HANDLE h, void* buffer, uint32_t length, uint32_t* read) {
    return Route<&TFTDIFunctions::Read>(h, buffer, length, read);
}
FT_STATUS RouterPurge(FT_HANDLE h, unsigned long mask) { return Route<&TFTDIFunctions::Purge>(h, mask); }
FT_STATUS RouterSetEventNotification(FT_HANDLE h, uint32_t mask, void* param) {
    return Route<&TFTDIFunctions::SetEventNotification>(h, mask, param);
}
FT_STATUS RouterGetModemStatus(FT_HANDLE h, uint32_t* status) {
    return Route<&TFTDIFunctions::GetModemStatus>(h, status);
}
FT_STATUS RouterGetStatus(FT_HANDLE h, uint32_t* rx, uint32_t* tx, uint32_t* events) {
    return Route<&TFTDIFunctions::GetStatus>(h, rx, tx, events);
}

// Kernel ports come first, then what the library adds: ports A and B with library entries A and C
// give A, B, C and a count of 3. With no converter at all it succeeds with a count of 0.
FT_STATUS RouterCreateDeviceInfoList(uint32_t* count) {
    if (count == nullptr) return FT_INVALID_PARAMETER;
    TRouter& r = Router();
    std::lock_guard guard(r.ListMutex);
    std::vector<TFTDIConverterInfo> list;
    auto ports = KernelPorts(r);
    for (const auto& port : ports) list.push_back(InfoOfPort(port));
    FT_STATUS status;
    for (auto& info : ListD2XX(r, SerialsOf(ports), status)) list.push_back(std::move(info));
    // A failing library hides nothing the kernel driver shows; alone, it fails the list.
    if (status != FT_OK && ports.empty()) {
        // The old list is dropped too, so indexes from an earlier list cannot be used after a
        // failure.
        r.Snapshot.clear();
        *count = 0;
        return status;
    }
    // The level is tested first so that the texts are not put together when nobody logs them.
    if (LogEnabled(TLogLevel::Debug))
        for (const auto& info : list)
            LogDebug(LogCategory, "listed " + info.Description + " [" + info.SerialNumber + "] " +
                                      FTDIChipTypeName(info.ChipType) + " through " + info.BackendName);
    r.Snapshot = std::move(list);
    *count = static_cast<uint32_t>(r.Snapshot.size());
    return FT_OK;
}

// Answers from the snapshot without asking a backend, so the flags and handle are those of the
// last list; an open or close since then shows only after a new one. Out pointers may be null.
FT_STATUS RouterGetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id, uint32_t* locId,
                                    void* serialNumber, void* description, FT_HANDLE* handle) {
    TFTDIConverterInfo info;
    if (!FTDIRouterInfo(index, info)) return FT_DEVICE_NOT_FOUND;
    if (flags != nullptr) *flags = info.Flags;
    if (type != nullptr) *type = info.ChipType;
    if (id != nullptr) *id = info.Id;
    if (locId != nullptr) *locId = info.LocId;
    if (serialNumber != nullptr) {
        char* out = static_cast<char*>(serialNumber);
        // copy returns the number of characters written, which is where the terminator goes:
        // "AB12" puts it at index 4. The caller's buffer needs 17 bytes here and 65 for the
        // description.
        out[info.SerialNumber.copy(out, FT_SERIAL_NUMBER_LENGTH)] = '\0';
    }
    if (description != nullptr) {
        char* out = static_cast<char*>(description);
        out[info.Description.copy(out, FT_DESCRIPTION_LENGTH)] = '\0';
    }
    if (handle != nullptr) *handle = info.Handle;
    return FT_OK;
}

}  // extern "C"

}  // namespace

// Replaces the whole setup and copies the library's table, so the caller's may change afterwards.
// An empty setup turns both backends off. The snapshot and the open handles belong to the old
// setup and are dropped; old handles then give FT_INVALID_HANDLE.
void FTDIRouterConfigure(const TFTDIRouterSetup& setup) {
    TRouter& r = Router();
    std::lock_guard guard(r.ListMutex);
    r.HaveD2XX = setup.D2XX != nullptr;
    r.D2XX = setup.D2XX != nullptr ? *setup.D2XX : TFTDIFunctions{};
    r.D2XXName = setup.D2XXName;
    r.Sysfs = setup.Sysfs;
    r.Snapshot.clear();
    std::lock_guard handles(r.HandleMutex);
    r.Open.clear();
}

// Opens the one converter with this serial number. Both backends are listed again rather than read
// from the snapshot, so a converter plugged in since the last list is found and no earlier list
// call is needed. The snapshot itself stays as it was, and the caller's indexes with it.
FT_STATUS FTDIRouterOpen(const std::string& serialNumber, FT_HANDLE& handle, TPortOpenError& why) {
    handle = nullptr;
    why = {};
    TRouter& r = Router();
    std::lock_guard guard(r.ListMutex);
    if (!r.HaveD2XX && !r.Sysfs)
        return Refuse(FT_LIBRARY_MISSING, why, PortOpenErrorOf(TPortOpenCause::NoUsbBackend, serialNumber));
    if (serialNumber.empty())
        return Refuse(FT_INVALID_PARAMETER, why, PortOpenErrorOf(TPortOpenCause::NoSerialNumber, serialNumber));

    auto ports = KernelPorts(r);
    // Holds pointers into ports, which must therefore stay unchanged until the open is done.
    std::vector<const TFTDISysfsPort*> kernel;
    for (const auto& port : ports)
        if (port.SerialNumber == serialNumber) kernel.push_back(&port);
    size_t d2xx = 0;
    FT_STATUS listed;  // a failing list still lets the library try the open itself
    for (const auto& info : ListD2XX(r, SerialsOf(ports), listed))
        if (info.SerialNumber == serialNumber) ++d2xx;
    // A converter seen by both backends counts once, as ListD2XX leaves out the kernel's serial
    // numbers. A sum of 2 or more thus means separate entries sharing one number, and the open is
    // refused rather than picking one; the sum goes into the error text.
    if (kernel.size() + d2xx > 1)
        return Refuse(FT_INVALID_PARAMETER, why,
                      PortOpenErrorOf(TPortOpenCause::AmbiguousSerialNumber, serialNumber,
                                      std::to_string(kernel.size() + d2xx)));

    auto open = std::make_shared<TOpenConverter>();
    if (kernel.size() == 1) {
        const TFTDISysfsPort& port = *kernel.front();
        // The backend fills in the cause itself, so a failure here is logged and returned without
        // Refuse. The record was not registered yet and simply goes away.
        FT_STATUS status = FTDISysfsOpenPort(port, open->Inner, why);
        if (status != FT_OK) {
            LogWarning(LogCategory, "converter " + serialNumber + " (kernel driver " + KernelDriverName +
                                        "): " + why.English);
            return status;
        }
        open->Table = FTDISysfsFunctions();
        open->Backend = TFTDIBackend::Sysfs;
        open->NodeName = port.NodeName;
        handle = Register(r, open);
        Opened(serialNumber, std::string("the kernel driver ") + KernelDriverName + " as " + port.DevicePath + " (" +
                                 FTDIChipTypeName(port.ChipType) + ")");
        return FT_OK;
    }
    // Not the kernel driver's: the library, even when its list did not show it.
    if (!r.HaveD2XX || r.D2XX.OpenEx == nullptr)
        return Refuse(FT_DEVICE_NOT_FOUND, why, PortOpenErrorOf(TPortOpenCause::ConverterMissing, serialNumber));
    // The library takes a writable pointer, hence the copy. The array is zero-filled and one
    // longer than the most that is copied, so the text is terminated even at 16 characters.
    char buffer[FT_SERIAL_NUMBER_LENGTH + 1] = {};
    serialNumber.copy(buffer, FT_SERIAL_NUMBER_LENGTH);
    FT_STATUS status = r.D2XX.OpenEx(buffer, FT_OPEN_BY_SERIAL_NUMBER, &open->Inner);
    if (status != FT_OK) return Refuse(status, why, WhyOfD2XXStatus(status, serialNumber, r.D2XXName));
    // Table and backend are set before Register makes the record visible to other threads.
    open->Table = r.D2XX;
    open->Backend = TFTDIBackend::D2XX;
    handle = Register(r, open);
    Opened(serialNumber, r.D2XXName);
    return FT_OK;
}

// Hands out a copy made under the lock, so the caller's data survives a new list on another
// thread.
bool FTDIRouterInfo(uint32_t index, TFTDIConverterInfo& info) {
    TRouter& r = Router();
    std::lock_guard guard(r.ListMutex);
    if (index >= r.Snapshot.size()) return false;
    info = r.Snapshot[index];
    return true;
}

// The table is built once and lives as long as the process, so the reference stays valid. Its
// entries are set whatever the backends offer; whether a function really exists is decided per
// handle when it is called.
const TFTDIFunctions& FTDIRouterFunctions() {
    static const TFTDIFunctions functions = [] {
        TFTDIFunctions f;
        f.OpenEx = RouterOpenEx;
        f.Close = RouterClose;
        f.SetBaudRate = RouterSetBaudRate;
        f.SetDataCharacteristics = RouterSetDataCharacteristics;
        f.SetDtr = RouterSetDtr;
        f.ClrDtr = RouterClrDtr;
        f.SetRts = RouterSetRts;
        f.ClrRts = RouterClrRts;
        f.SetUSBParameters = RouterSetUSBParameters;
        f.Write = RouterWrite;
        f.GetQueueStatus = RouterGetQueueStatus;
        f.Read = RouterRead;
        f.Purge = RouterPurge;
        f.SetEventNotification = RouterSetEventNotification;
        f.GetModemStatus = RouterGetModemStatus;
        f.GetStatus = RouterGetStatus;
        f.CreateDeviceInfoList = RouterCreateDeviceInfoList;
        f.GetDeviceInfoDetail = RouterGetDeviceInfoDetail;
        return f;
    }();
    return functions;
}

}  // namespace tarvo::comm
