#pragma once
// The transport of provider "FTD_USB": a Tarvo module behind an FTDI USB-to-serial
// converter, chosen by the converter's serial number. It is a serial-line transport
// whose every operation goes to a TFTDIDevice (uFTDIDevice.h); received bytes and
// modem-line changes come from the device's reader thread.
//
// Configuration keys: serial_number (applied first), then those of the serial base
// (baudrate, databits, stopbits, parity, dtr, rts). Defaults: 115200 baud, 8 data bits,
// one stop bit, no parity, DTR and RTS on. One and a half stop bits open the converter
// with two and read back as Two.
//
// Why an open failed (no serial number, several converters with it, none connected,
// the port busy or not permitted, ...) is reported as the error "InternalOpen" before
// the base reports "Open": arguments the English and Czech texts and the serial number
// or device, code the cause (uPortOpenError.h); GetLastOpenFailure() gives the same.

#include <memory>
#include <mutex>
#include <string>

#include "comm/transports/uCI_SerialInterface.h"
#include "comm/transports/uFTDIDevice.h"
#include "comm/transports/uPortOpenError.h"

namespace tarvo::comm {

// {EEABA503-FA7B-402D-9E95-E61E9DFEC777}
class IFTDITransportInterface : public virtual ISerialTransportInterface {
public:
    virtual std::string GetSerialNumber() = 0;
    // Reports "serial_number=<number>" as a configuration change, or the error
    // "SetSerialNumber" with the number as argument and code 0.
    virtual void SetSerialNumber(const std::string& serialNumber) = 0;
};

// Thread rules: any thread. Order of locks: transport, device, core. DataReceived and
// SignalChanged run on the device's reader thread and take only the receive buffer's lock
// (through DoReadString) and the subscribers' slots.
class TCommunicationFTDIInterface : public TCommunicationSerialInterface,
                                    public virtual IFTDITransportInterface {
public:
    TCommunicationFTDIInterface();

    bool IsOpen() override;
    std::string GetConfiguration() override;
    // "FTD_USB;serial_number=<number>" (without the "provider=" of the other transports).
    std::string GetDescription() override;
    std::string GetProviderName() override { return "FTD_USB"; }
    void ClearOutput() override;

    std::int32_t GetBaudRate() override;
    std::uint8_t GetParity() override;
    std::uint8_t GetStopBits() override;
    std::uint8_t GetDataBits() override;
    bool GetDTR() override;
    bool GetRTS() override;
    // Read live from the converter; false when that fails.
    bool GetCTS() override;
    bool GetDSR() override;
    bool GetRing() override;
    bool GetRLSD() override;
    std::int32_t GetOutBufSize() override;
    void SetOutBufSize(std::int32_t value) override;
    std::int32_t GetInBufSize() override;
    void SetInBufSize(std::int32_t value) override;

    std::string GetSerialNumber() override;
    void SetSerialNumber(const std::string& serialNumber) override;

    // Why the last open failed; cause None after a successful open.
    TPortOpenError GetLastOpenFailure();

    // The base codes and the library's codes (0 None .. 4 Space; stop bits 0 One,
    // 1 OneAndHalf, 2 Two against the library's 0 and 2).
    static std::uint8_t ParityToDevice(std::uint8_t code);
    static std::uint8_t ParityFromDevice(std::uint8_t value);
    static std::uint8_t StopBitsToDevice(std::uint8_t code);
    static std::uint8_t StopBitsFromDevice(std::uint8_t value);

protected:
    ~TCommunicationFTDIInterface() override;

    bool InternalOpen() override;
    bool InternalClose(bool force) override;
    std::int32_t InternalWrite(const std::string& data) override;
    bool ApplyConfiguration(const std::string& text) override;

    bool InternalSetBaudRate(std::int32_t value) override;
    bool InternalSetParity(std::uint8_t code) override;
    bool InternalSetStopBits(std::uint8_t code) override;
    bool InternalSetDataBits(std::uint8_t bits) override;
    bool InternalSetDTR(bool value) override;
    bool InternalSetRTS(bool value) override;
    virtual bool SetSerialNumberInternal(const std::string& serialNumber);

private:
    void DataReceived(TFTDIDevice* device, const std::string& data);
    void SignalChanged(TFTDIDevice* device, std::uint8_t signal, bool state);
    bool ModemLine(uint32_t bit);

    std::unique_ptr<TFTDIDevice> FFTDIDevice;
    std::mutex FOpenFailureLock;
    TPortOpenError FLastOpenFailure;
};

}  // namespace tarvo::comm
