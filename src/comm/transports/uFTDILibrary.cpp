/*
 * Binds the calls this program makes on FTDI converters, at first use or by an explicit load. The
 * load opens the D2XX library if allowed, hands its entries to the router and then stores the
 * router's own functions in one process-wide binding. Each wrapper in namespace ftdi takes its
 * entry from that binding, checks what could not be passed on, and turns raw out-cells and
 * character buffers into plain values and strings. A load counts once: its outcome, good or bad,
 * stands until UnloadFTDILibrary, after which the next wrapper call loads again from the
 * environment.
 */
#include "comm/transports/uFTDILibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "comm/transports/uFTDIRouter.h"

namespace tarvo::comm {

namespace {

// The bound entries, each atomic so that a late Unload never races a call.
struct TBinding {
    // Null means not bound. After a load these hold the router's functions, not the library's, so
    // a library that lacks one function still leaves the entry here set; the lack shows only when
    // the router passes the call on.
    std::atomic<FT_OpenEx_t> OpenEx{nullptr};
    std::atomic<FT_Close_t> Close{nullptr};
    std::atomic<FT_SetBaudRate_t> SetBaudRate{nullptr};
    std::atomic<FT_SetDataCharacteristics_t> SetDataCharacteristics{nullptr};
    std::atomic<FT_Line_t> SetDtr{nullptr};
    std::atomic<FT_Line_t> ClrDtr{nullptr};
    std::atomic<FT_Line_t> SetRts{nullptr};
    std::atomic<FT_Line_t> ClrRts{nullptr};
    std::atomic<FT_SetUSBParameters_t> SetUSBParameters{nullptr};
    std::atomic<FT_Write_t> Write{nullptr};
    std::atomic<FT_GetQueueStatus_t> GetQueueStatus{nullptr};
    std::atomic<FT_Read_t> Read{nullptr};
    std::atomic<FT_Purge_t> Purge{nullptr};
    std::atomic<FT_SetEventNotification_t> SetEventNotification{nullptr};
    std::atomic<FT_GetModemStatus_t> GetModemStatus{nullptr};
    std::atomic<FT_GetStatus_t> GetStatus{nullptr};
    std::atomic<FT_CreateDeviceInfoList_t> CreateDeviceInfoList{nullptr};
    std::atomic<FT_GetDeviceInfoDetail_t> GetDeviceInfoDetail{nullptr};

    // Held while the router is reconfigured, so it comes before the router's own mutexes in the
    // lock order. The wrappers have released it before they call an entry.
    std::mutex LoadMutex;  // guards the fields below and serialises Load/Unload
    std::atomic<bool> Tried{false};  // read without the mutex on every call
    // Owned here: set by a successful dlopen and closed by UnloadFTDILibrary. It stays null when
    // only the kernel driver serves.
    void* Handle = nullptr;
    TFTDIFunctions D2XX;  // the library's own entries, handed to the router
    TFTDIBackend Backend = TFTDIBackend::None;
    std::string LibraryName = FTDILibraryFileName;
    std::string Missing;

    // Copies field by field, so a new member of TFTDIFunctions needs a line here, in LoadD2XX and
    // in FTDIRouterFunctions. An empty table unbinds all entries.
    void Store(const TFTDIFunctions& f) {
        OpenEx = f.OpenEx;
        Close = f.Close;
        SetBaudRate = f.SetBaudRate;
        SetDataCharacteristics = f.SetDataCharacteristics;
        SetDtr = f.SetDtr;
        ClrDtr = f.ClrDtr;
        SetRts = f.SetRts;
        ClrRts = f.ClrRts;
        SetUSBParameters = f.SetUSBParameters;
        Write = f.Write;
        GetQueueStatus = f.GetQueueStatus;
        Read = f.Read;
        Purge = f.Purge;
        SetEventNotification = f.SetEventNotification;
        GetModemStatus = f.GetModemStatus;
        GetStatus = f.GetStatus;
        CreateDeviceInfoList = f.CreateDeviceInfoList;
        GetDeviceInfoDetail = f.GetDeviceInfoDetail;
    }
};

// Built on first use, which C++ guarantees to happen once even when several threads arrive
// together.
TBinding& Binding() {
    static TBinding binding;
    return binding;
}

// Looks up one symbol. A name that is not found is added to the missing list, as in "FT_Purge;",
// and its entry becomes null; the load goes on, so the functions that do exist remain usable.
template <typename F>
void Resolve(void* handle, const char* name, F& entry, std::string& missing) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        missing += name;
        missing += ';';
        entry = nullptr;
        return;
    }
    entry = reinterpret_cast<F>(symbol);
}

// Loads the library and resolves every function; false leaves everything unbound.
bool LoadD2XX(TBinding& b, const std::string& name) {
    // RTLD_NOW makes an unresolvable dependency fail here rather than in the middle of a later
    // call; RTLD_LOCAL keeps the library's symbols out of the lookups of other modules.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    TFTDIFunctions f;
    std::string missing;
    Resolve(handle, "FT_OpenEx", f.OpenEx, missing);
    Resolve(handle, "FT_Close", f.Close, missing);
    Resolve(handle, "FT_SetBaudRate", f.SetBaudRate, missing);
    Resolve(handle, "FT_SetDataCharacteristics", f.SetDataCharacteristics, missing);
    Resolve(handle, "FT_SetDtr", f.SetDtr, missing);
    Resolve(handle, "FT_ClrDtr", f.ClrDtr, missing);
    Resolve(handle, "FT_SetRts", f.SetRts, missing);
    Resolve(handle, "FT_ClrRts", f.ClrRts, missing);
    Resolve(handle, "FT_SetUSBParameters", f.SetUSBParameters, missing);
    Resolve(handle, "FT_Write", f.Write, missing);
    Resolve(handle, "FT_GetQueueStatus", f.GetQueueStatus, missing);
    Resolve(handle, "FT_Read", f.Read, missing);
    Resolve(handle, "FT_Purge", f.Purge, missing);
    Resolve(handle, "FT_SetEventNotification", f.SetEventNotification, missing);
    Resolve(handle, "FT_GetModemStatus", f.GetModemStatus, missing);
    Resolve(handle, "FT_GetStatus", f.GetStatus, missing);
    Resolve(handle, "FT_CreateDeviceInfoList", f.CreateDeviceInfoList, missing);
    Resolve(handle, "FT_GetDeviceInfoDetail", f.GetDeviceInfoDetail, missing);
    // The binding is written only after a successful dlopen, so a failed one leaves the default
    // name, an empty missing list and a null handle.
    b.D2XX = f;
    b.Handle = handle;
    b.Missing = missing;
    b.LibraryName = name;
    return true;
}

// The caller holds LoadMutex. Once a load was tried the options are ignored and the standing
// result is returned, so special options must come before the first wrapper call.
bool LoadLocked(TBinding& b, const TFTDILoadOptions& options) {
    if (b.Tried) return b.Backend != TFTDIBackend::None;
    // The && keeps dlopen from running when the library is not allowed. A library that is allowed
    // but does not load is no failure as long as sysfs may serve.
    const bool d2xx = options.AllowD2XX && LoadD2XX(b, options.LibraryName);
    const bool sysfs = options.AllowSysfs;
    if (d2xx || sysfs) {
        // The router is set up before its functions are stored, so no caller can reach it through
        // a new entry while it still has no backend. It gets a null table when the library is out.
        FTDIRouterConfigure({d2xx ? &b.D2XX : nullptr, b.LibraryName, sysfs});
        b.Store(FTDIRouterFunctions());
        b.Backend = d2xx && sysfs ? TFTDIBackend::Both : d2xx ? TFTDIBackend::D2XX : TFTDIBackend::Sysfs;
    }
    b.Tried = true;  // only now: a call that sees it finds the entries bound
    return b.Backend != TFTDIBackend::None;
}

// Double-checked: the atomic flag spares later calls the mutex, and the second test under the lock
// stops a thread that waited from loading again. A failed load also sets the flag, so a missing
// library is not searched for on each call.
void EnsureLoaded() {
    TBinding& b = Binding();
    if (b.Tried) return;
    std::lock_guard guard(b.LoadMutex);
    if (!b.Tried) LoadLocked(b, TFTDILoadOptions::FromEnvironment());
}

// Gives the current entry, loading first if needed; null means that no backend serves the binding.
template <typename F>
F Entry(std::atomic<F>& entry) {
    EnsureLoaded();
    return entry.load();
}

// Calls a bound entry whose last parameter is one 32-bit out value and hands that value
// on; it stays 0 when the entry is missing.
template <typename F, typename... Args>
FT_STATUS CallWithOut(F f, uint32_t& value, Args... args) {
    value = 0;
    if (f == nullptr) return FT_LIBRARY_MISSING;
    TFTDIOutCell out;
    FT_STATUS status = f(args..., out.Ptr());
    // The value is handed on whatever the status says, so callers must look at the status before
    // they trust it.
    value = out.Value();
    return status;
}

// Read and write: a negative length is refused before the library sees it.
template <typename F>
FT_STATUS Transfer(F f, FT_HANDLE handle, void* buffer, int32_t length, uint32_t& done) {
    done = 0;
    if (f == nullptr) return FT_LIBRARY_MISSING;
    // Without this check a length of -1 would turn into 4294967295 in the cast below. The
    // missing-entry test comes first, so an unbound call reports that rather than its arguments.
    if (length < 0) return FT_INVALID_ARGS;
    return CallWithOut(f, done, handle, buffer, static_cast<uint32_t>(length));
}

// Stops at the terminator or at the given size, whichever comes first: 16 characters with no
// terminator give a text of 16.
std::string TextFromBuffer(const char* buffer, size_t size) {
    return std::string(buffer, strnlen(buffer, size));
}

}  // namespace

// The comparison is exact and case-sensitive. An unset variable, "auto" or an unknown value leaves
// both backends allowed.
TFTDILoadOptions TFTDILoadOptions::FromEnvironment() {
    TFTDILoadOptions options;
    if (const char* backend = std::getenv("TARVO_FTDI_BACKEND")) {
        std::string value = backend;
        if (value == "d2xx") {
            options.AllowSysfs = false;
        } else if (value == "sysfs") {
            options.AllowD2XX = false;
        } else if (value == "none") {
            options.AllowD2XX = false;
            options.AllowSysfs = false;
        }
    }
    return options;
}

bool LoadFTDILibrary() {
    TBinding& b = Binding();
    std::lock_guard guard(b.LoadMutex);
    return LoadLocked(b, TFTDILoadOptions::FromEnvironment());
}

// True also when an earlier load with other options succeeded; to apply new ones, call
// UnloadFTDILibrary first.
bool LoadFTDILibrary(const TFTDILoadOptions& options) {
    TBinding& b = Binding();
    std::lock_guard guard(b.LoadMutex);
    return LoadLocked(b, options);
}

// Reports the present state and, unlike the wrappers, does not start a load.
bool FTDILibraryLoaded() {
    TBinding& b = Binding();
    std::lock_guard guard(b.LoadMutex);
    return b.Backend != TFTDIBackend::None;
}

void UnloadFTDILibrary() {
    TBinding& b = Binding();
    std::lock_guard guard(b.LoadMutex);
    // Order matters: the stored entries go first, then the router's copy of the library's
    // functions, and only then is the library closed, since those pointers lead into its code. The
    // router also forgets its handles, so a later call with an old one finds no converter.
    b.Store(TFTDIFunctions{});
    FTDIRouterConfigure({});
    b.D2XX = {};
    if (b.Handle != nullptr) dlclose(b.Handle);
    b.Handle = nullptr;
    b.Backend = TFTDIBackend::None;
    b.Missing.clear();
    b.LibraryName = FTDILibraryFileName;
    // Cleared last: while it is still true, a wrapper running meanwhile gets an empty entry and
    // returns FT_LIBRARY_MISSING instead of waiting to load.
    b.Tried = false;
}

TFTDIBackend FTDIBackend() {
    TBinding& b = Binding();
    std::lock_guard guard(b.LoadMutex);
    return b.Backend;
}

std::string FTDIBackendName() {
    TBinding& b = Binding();
    std::lock_guard guard(b.LoadMutex);
    switch (b.Backend) {
    case TFTDIBackend::D2XX: return b.LibraryName;
    case TFTDIBackend::Sysfs: return "ftdi_sio (sysfs)";
    case TFTDIBackend::Both: return b.LibraryName + " + ftdi_sio (sysfs)";
    case TFTDIBackend::None: break;
    }
    return "none";
}

// Empty also when the library was not opened at all, so an empty text alone does not show that it
// is complete.
std::string FTDIMissingFunctions() {
    TBinding& b = Binding();
    std::lock_guard guard(b.LoadMutex);
    return b.Missing;
}

namespace ftdi {

FT_STATUS OpenEx(const std::string& serialNumber, FT_HANDLE& handle) {
    TPortOpenError why;
    return OpenEx(serialNumber, handle, why);
}

// Clears both results first, so after a failure the handle is null. The entry is fetched only to
// trigger the load and to see whether anything is bound.
FT_STATUS OpenEx(const std::string& serialNumber, FT_HANDLE& handle, TPortOpenError& why) {
    handle = nullptr;
    why = {};
    // The library reads a terminated text of at most 16 characters.
    std::string serial = serialNumber.substr(0, FT_SERIAL_NUMBER_LENGTH);
    if (Entry(Binding().OpenEx) == nullptr) {
        why = PortOpenErrorOf(TPortOpenCause::NoUsbBackend, serial);
        return FT_LIBRARY_MISSING;
    }
    // A bound entry is the router's; asked directly, it also tells why.
    return FTDIRouterOpen(serial, handle, why);
}

FT_STATUS Close(FT_HANDLE handle) {
    auto f = Entry(Binding().Close);
    return f == nullptr ? FT_LIBRARY_MISSING : f(handle);
}

FT_STATUS SetBaudRate(FT_HANDLE handle, int32_t baudRate) {
    auto f = Entry(Binding().SetBaudRate);
    if (f == nullptr) return FT_LIBRARY_MISSING;
    if (baudRate < 0) return FT_INVALID_ARGS;
    return f(handle, static_cast<unsigned long>(baudRate));
}

FT_STATUS SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                 uint8_t parity) {
    auto f = Entry(Binding().SetDataCharacteristics);
    return f == nullptr ? FT_LIBRARY_MISSING : f(handle, wordLength, stopBits, parity);
}

// The driver interface has separate set and clear functions, so the flag selects the entry instead
// of being passed along. SetRts works the same way.
FT_STATUS SetDtr(FT_HANDLE handle, bool on) {
    auto f = on ? Entry(Binding().SetDtr) : Entry(Binding().ClrDtr);
    return f == nullptr ? FT_LIBRARY_MISSING : f(handle);
}

FT_STATUS SetRts(FT_HANDLE handle, bool on) {
    auto f = on ? Entry(Binding().SetRts) : Entry(Binding().ClrRts);
    return f == nullptr ? FT_LIBRARY_MISSING : f(handle);
}

FT_STATUS SetUSBParameters(FT_HANDLE handle, int32_t inTransferSize, int32_t outTransferSize) {
    auto f = Entry(Binding().SetUSBParameters);
    if (f == nullptr) return FT_LIBRARY_MISSING;
    if (inTransferSize < 0 || outTransferSize < 0) return FT_INVALID_ARGS;
    return f(handle, static_cast<unsigned long>(inTransferSize),
             static_cast<unsigned long>(outTransferSize));
}

// The const_cast only fits the driver's signature, which takes a plain void pointer for the
// buffer.
FT_STATUS Write(FT_HANDLE handle, const void* data, int32_t length, uint32_t& written) {
    return Transfer(Entry(Binding().Write), handle, const_cast<void*>(data), length, written);
}

FT_STATUS GetQueueStatus(FT_HANDLE handle, uint32_t& rxBytes) {
    return CallWithOut(Entry(Binding().GetQueueStatus), rxBytes, handle);
}

FT_STATUS Read(FT_HANDLE handle, void* buffer, int32_t length, uint32_t& read) {
    return Transfer(Entry(Binding().Read), handle, buffer, length, read);
}

FT_STATUS Purge(FT_HANDLE handle, uint32_t mask) {
    auto f = Entry(Binding().Purge);
    return f == nullptr ? FT_LIBRARY_MISSING : f(handle, mask);
}

FT_STATUS SetEventNotification(FT_HANDLE handle, uint32_t mask, TFTDIEventHandle* event) {
    auto f = Entry(Binding().SetEventNotification);
    return f == nullptr ? FT_LIBRARY_MISSING : f(handle, mask, event);
}

FT_STATUS GetModemStatus(FT_HANDLE handle, uint32_t& status) {
    return CallWithOut(Entry(Binding().GetModemStatus), status, handle);
}

// Has three out values, so it does the work of CallWithOut by hand: zero the results, receive each
// in its own cell, then copy them whatever the status.
FT_STATUS GetStatus(FT_HANDLE handle, uint32_t& rxBytes, uint32_t& txBytes, uint32_t& events) {
    rxBytes = txBytes = events = 0;
    auto f = Entry(Binding().GetStatus);
    if (f == nullptr) return FT_LIBRARY_MISSING;
    TFTDIOutCell rx, tx, ev;
    FT_STATUS status = f(handle, rx.Ptr(), tx.Ptr(), ev.Ptr());
    rxBytes = rx.Value();
    txBytes = tx.Value();
    events = ev.Value();
    return status;
}

// Makes the router build a new list; the indexes taken by GetDeviceInfoDetail and ConverterInfo
// refer to that list.
FT_STATUS CreateDeviceInfoList(uint32_t& count) {
    return CallWithOut(Entry(Binding().CreateDeviceInfoList), count);
}

FT_STATUS GetDeviceInfoDetail(uint32_t index, uint32_t& flags, std::string& serialNumber,
                              std::string& description) {
    flags = 0;
    serialNumber.clear();
    description.clear();
    auto f = Entry(Binding().GetDeviceInfoDetail);
    if (f == nullptr) return FT_LIBRARY_MISSING;
    // Room beyond the documented 17 and 65 bytes, and the texts are read only up to
    // those lengths, so a library that forgets a terminator cannot run us off the end.
    char serial[64] = {};
    char desc[128] = {};
    TFTDIOutCell flagsCell, type, id, locId;
    alignas(8) unsigned char handleCell[8] = {};
    FT_STATUS status = f(index, flagsCell.Ptr(), type.Ptr(), id.Ptr(), locId.Ptr(), serial, desc,
                         reinterpret_cast<FT_HANDLE*>(handleCell));
    // On failure the results stay zero and empty, as set above. Type, id, location and handle are
    // received only because the call demands them; ConverterInfo gives them to callers.
    if (status != FT_OK) return status;
    flags = flagsCell.Value();
    serialNumber = TextFromBuffer(serial, FT_SERIAL_NUMBER_LENGTH);
    description = TextFromBuffer(desc, FT_DESCRIPTION_LENGTH);
    return status;
}

// The entry test loads the binding if needed and keeps an unbound state from reaching the router.
bool ConverterInfo(uint32_t index, TFTDIConverterInfo& info) {
    if (Entry(Binding().GetDeviceInfoDetail) == nullptr) return false;
    return FTDIRouterInfo(index, info);
}

}  // namespace ftdi

}  // namespace tarvo::comm
