/*
 * Carries a serial-line transport over an FTDI converter by passing each operation to one owned
 * device object. Settings arrive through the base class's public setters or a configuration text,
 * and both end in the Internal* methods, which turn the device's exceptions into a plain true or
 * false. Getters take the transport's lock for reading and ask the device. In the other direction
 * the device's reader thread calls the two handlers, which pass bytes and modem-line changes to
 * the base without taking that lock. The reason for a failed open is kept under a small mutex of
 * its own.
 */
#include "comm/transports/uCI_FTDIInterface.h"

#include "comm/uCI_ConnectionString.h"

namespace tarvo::comm {

namespace {

using TRead = TReadGuard<TMultiReadExclusiveWriteSynchronizerExtended>;
using TWrite = TWriteGuard<TMultiReadExclusiveWriteSynchronizerExtended>;

// Runs a device call; false when it raised.
template <typename F>
bool Try(F f) {
    // Only exceptions derived from std::exception become false; anything else passes through to
    // the caller. The call runs before Try returns, so the lambdas here can capture locals by
    // reference.
    try {
        f();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Null for a signal without a configuration key, which SignalChanged uses to leave out the
// configuration notice.
const char* SignalName(std::uint8_t signal) {
    switch (signal) {
    case FTDI_SIGNAL_RTS: return "rts";
    case FTDI_SIGNAL_CTS: return "cts";
    case FTDI_SIGNAL_DTR: return "dtr";
    case FTDI_SIGNAL_DSR: return "dsr";
    case FTDI_SIGNAL_RING: return "ring";
    case FTDI_SIGNAL_RLSD: return "rlsd";
    default: return nullptr;
    }
}

}  // namespace

TARVO_REGISTER_TRANSPORT(FTD_USB, TCommunicationFTDIInterface);

TCommunicationFTDIInterface::TCommunicationFTDIInterface()
    : TCommunicationSerialInterface("TCommunicationFTDIInterface"),
      FFTDIDevice(std::make_unique<TFTDIDevice>()) {
    // No queue: the handlers run on the reader thread.
    FFTDIDevice->DataReceivedSlot().SetHandler(this, &TCommunicationFTDIInterface::DataReceived);
    FFTDIDevice->SignalChangedSlot().SetHandler(this, &TCommunicationFTDIInterface::SignalChanged);
}

TCommunicationFTDIInterface::~TCommunicationFTDIInterface() {
    // Stops the reader thread (and closes the converter) before the base goes. Freed
    // from a notification on the reader thread itself, the device stops notifying and
    // leaves the thread to be joined on the destroyer thread.
    FFTDIDevice.reset();
}

// Codes 0 to 4 are the same on both sides, so they pass unchanged; any other code, such as 7,
// becomes 0 (no parity).
std::uint8_t TCommunicationFTDIInterface::ParityToDevice(std::uint8_t code) {
    return code <= 4 ? code : 0;
}

std::uint8_t TCommunicationFTDIInterface::ParityFromDevice(std::uint8_t value) {
    return value >= 1 && value <= 4 ? value : 0;
}

// The mapping loses one distinction: code 1 (one and a half) is sent as two stop bits, and
// StopBitsFromDevice then gives 2. Unknown codes fall back to one stop bit.
std::uint8_t TCommunicationFTDIInterface::StopBitsToDevice(std::uint8_t code) {
    return code == 1 || code == 2 ? FT_STOP_BITS_2 : FT_STOP_BITS_1;
}

std::uint8_t TCommunicationFTDIInterface::StopBitsFromDevice(std::uint8_t value) {
    return value == FT_STOP_BITS_2 ? 2 : 0;
}

bool TCommunicationFTDIInterface::IsOpen() {
    TRead guard(Lock());
    return FFTDIDevice->IsOpen();
}

// The base method and the getters it calls take the same lock for reading again, so the lock has
// to allow nested reads on one thread. Holding it here as well keeps the serial number consistent
// with the line settings in the text.
std::string TCommunicationFTDIInterface::GetConfiguration() {
    TRead guard(Lock());
    return TCommunicationSerialInterface::GetConfiguration() + ";serial_number=" +
           FFTDIDevice->GetSerialNumber();
}

std::string TCommunicationFTDIInterface::GetDescription() {
    TRead guard(Lock());
    return "FTD_USB;serial_number=" + FFTDIDevice->GetSerialNumber();
}

// Takes the lock for writing, so the purge cannot overlap the getters that hold it for reading. A
// failed purge is not reported.
void TCommunicationFTDIInterface::ClearOutput() {
    TWrite guard(Lock());
    Try([&] { FFTDIDevice->PurgeOutput(); });
}

bool TCommunicationFTDIInterface::InternalOpen() {
    // Starts as "no failure". A successful open leaves it so, and storing it below also clears the
    // reason left by an earlier failed attempt.
    TPortOpenError failure;
    try {
        FFTDIDevice->Open();
    } catch (const FTDI_Exception& e) {
        failure = e.Why();
        // Without a cause here, the test below would take the failed open for a success, so the
        // exception's text is wrapped as Other.
        if (failure.Cause == TPortOpenCause::None)  // a setting refused right after the open
            failure = PortOpenErrorOf(TPortOpenCause::Other, FFTDIDevice->GetSerialNumber(), e.what());
    } catch (const std::exception& e) {
        failure = PortOpenErrorOf(TPortOpenCause::Other, FFTDIDevice->GetSerialNumber(), e.what());
    }
    {
        // The inner block releases the mutex before DoError runs. A subscriber can then call
        // GetLastOpenFailure from its handler without blocking on this non-recursive mutex, and it
        // already finds the new reason.
        std::lock_guard guard(FOpenFailureLock);
        FLastOpenFailure = failure;
    }
    if (failure.Cause == TPortOpenCause::None) return true;
    DoError(PortOpenNoticeName, PortOpenNoticeArgs(failure), static_cast<std::int32_t>(failure.Cause));
    return false;
}

TPortOpenError TCommunicationFTDIInterface::GetLastOpenFailure() {
    std::lock_guard guard(FOpenFailureLock);
    return FLastOpenFailure;
}

// The force argument is ignored: a forced and a normal close do the same, and a device exception
// is returned as false.
bool TCommunicationFTDIInterface::InternalClose(bool) {
    return Try([&] { FFTDIDevice->Close(); });
}

// All or nothing: 0 when the device raised, otherwise the full length, so 12 bytes give 12. A
// partial write is never told apart.
std::int32_t TCommunicationFTDIInterface::InternalWrite(const std::string& data) {
    if (!Try([&] { FFTDIDevice->WriteString(data); })) return 0;
    return static_cast<std::int32_t>(data.size());
}

bool TCommunicationFTDIInterface::ApplyConfiguration(const std::string& text) {
    std::string serialNumber;
    // The serial number goes to the device before the base applies the line settings. A refused
    // number does not stop the rest, because the result comes from the base alone.
    if (GetStringValue(text, "serial_number", serialNumber)) SetSerialNumberInternal(serialNumber);
    return TCommunicationSerialInterface::ApplyConfiguration(text);
}

bool TCommunicationFTDIInterface::InternalSetBaudRate(std::int32_t value) {
    return Try([&] { FFTDIDevice->SetBaudRate(value); });
}

// The code is mapped before it reaches the device, so an unknown parity code is applied as none
// rather than refused.
bool TCommunicationFTDIInterface::InternalSetParity(std::uint8_t code) {
    return Try([&] { FFTDIDevice->SetParity(ParityToDevice(code)); });
}

bool TCommunicationFTDIInterface::InternalSetStopBits(std::uint8_t code) {
    return Try([&] { FFTDIDevice->SetStopBits(StopBitsToDevice(code)); });
}

bool TCommunicationFTDIInterface::InternalSetDataBits(std::uint8_t bits) {
    return Try([&] { FFTDIDevice->SetWordLength(bits); });
}

bool TCommunicationFTDIInterface::InternalSetDTR(bool value) {
    return Try([&] { FFTDIDevice->SetDTR(value); });
}

bool TCommunicationFTDIInterface::InternalSetRTS(bool value) {
    return Try([&] { FFTDIDevice->SetRTS(value); });
}

// Takes no lock and sends no notice: the public setter locks and reports around it, while
// ApplyConfiguration calls it quietly.
bool TCommunicationFTDIInterface::SetSerialNumberInternal(const std::string& serialNumber) {
    return Try([&] { FFTDIDevice->SetSerialNumber(serialNumber); });
}

std::int32_t TCommunicationFTDIInterface::GetBaudRate() {
    TRead guard(Lock());
    return FFTDIDevice->GetBaudRate();
}

std::uint8_t TCommunicationFTDIInterface::GetParity() {
    TRead guard(Lock());
    return ParityFromDevice(FFTDIDevice->GetParity());
}

std::uint8_t TCommunicationFTDIInterface::GetStopBits() {
    TRead guard(Lock());
    return StopBitsFromDevice(FFTDIDevice->GetStopBits());
}

std::uint8_t TCommunicationFTDIInterface::GetDataBits() {
    TRead guard(Lock());
    return FFTDIDevice->GetWordLength();
}

bool TCommunicationFTDIInterface::GetDTR() {
    TRead guard(Lock());
    return FFTDIDevice->GetDTR();
}

bool TCommunicationFTDIInterface::GetRTS() {
    TRead guard(Lock());
    return FFTDIDevice->GetRTS();
}

bool TCommunicationFTDIInterface::GetCTS() { return ModemLine(FT_MODEM_CTS); }
bool TCommunicationFTDIInterface::GetDSR() { return ModemLine(FT_MODEM_DSR); }
bool TCommunicationFTDIInterface::GetRing() { return ModemLine(FT_MODEM_RING); }
bool TCommunicationFTDIInterface::GetRLSD() { return ModemLine(FT_MODEM_RLSD); }

// Asks the converter for all four lines at once and picks the one wanted. The result is set only
// after the query succeeds, so an exception leaves it false. RLSD is the default branch, so an
// unknown bit would also read RLSD.
bool TCommunicationFTDIInterface::ModemLine(uint32_t bit) {
    TRead guard(Lock());
    bool result = false;
    Try([&] {
        bool cts, dsr, ring, rlsd;
        FFTDIDevice->GetModemStatus(cts, dsr, ring, rlsd);
        switch (bit) {
        case FT_MODEM_CTS: result = cts; break;
        case FT_MODEM_DSR: result = dsr; break;
        case FT_MODEM_RING: result = ring; break;
        default: result = rlsd; break;
        }
    });
    return result;
}

std::int32_t TCommunicationFTDIInterface::GetOutBufSize() {
    TRead guard(Lock());
    return FFTDIDevice->GetOutTransferSize();
}

// A size the device refuses is dropped without an error notice, unlike a refused serial number;
// reading the size back shows what is in force.
void TCommunicationFTDIInterface::SetOutBufSize(std::int32_t value) {
    TWrite guard(Lock());
    Try([&] { FFTDIDevice->SetOutTransferSize(value); });
}

std::int32_t TCommunicationFTDIInterface::GetInBufSize() {
    TRead guard(Lock());
    return FFTDIDevice->GetInTransferSize();
}

void TCommunicationFTDIInterface::SetInBufSize(std::int32_t value) {
    TWrite guard(Lock());
    Try([&] { FFTDIDevice->SetInTransferSize(value); });
}

std::string TCommunicationFTDIInterface::GetSerialNumber() {
    TRead guard(Lock());
    return FFTDIDevice->GetSerialNumber();
}

// The change or error notice is raised while the write lock is still held, so the number cannot be
// changed again by another thread before it is announced.
void TCommunicationFTDIInterface::SetSerialNumber(const std::string& serialNumber) {
    TWrite guard(Lock());
    if (SetSerialNumberInternal(serialNumber))
        DoConfigurationChange("serial_number=" + serialNumber);
    else
        DoError("SetSerialNumber", {serialNumber}, 0);
}

// Runs on the device's reader thread and hands the bytes straight to the base's receive path.
// Taking the transport's lock here could stall reception behind a long setting call.
void TCommunicationFTDIInterface::DataReceived(TFTDIDevice*, const std::string& data) {
    DoReadString(data);
}

// One line change gives two notices: first the signal event, then a configuration change such as
// "cts=-1" for on or "cts=0" for off, the same flag form that the configuration text uses. A
// signal without a name gives only the first.
void TCommunicationFTDIInterface::SignalChanged(TFTDIDevice*, std::uint8_t signal, bool state) {
    DoChangeSignal(signal, state);
    if (const char* name = SignalName(signal))
        DoConfigurationChange(std::string(name) + "=" + (state ? "-1" : "0"));
}

}  // namespace tarvo::comm
