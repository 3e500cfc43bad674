#include "comm/transports/uFTDISysfsList.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "comm/transports/uComPortTable.h"

namespace tarvo::comm {

namespace fs = std::filesystem;

namespace {

constexpr const char* DriverFolder = "bus/usb-serial/drivers/ftdi_sio";
constexpr size_t AttributeLimit = 4096;  // sysfs attributes are one page at most

// One sysfs attribute, blanks and line ends at both ends removed; empty when missing.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text(AttributeLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A number attribute; false when it is missing or not a number (the device is going).
bool ReadNumber(const fs::path& file, int base, uint32_t& value) {
    std::string text = ReadAttribute(file);
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (end == nullptr || *end != '\0' || v > 0xFFFFFFFFul) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// A node name we are willing to put into a device path: "tty" and letters or digits.
bool PlainNodeName(const std::string& name) {
    if (name.size() < 4 || name.size() > 32 || name.compare(0, 3, "tty") != 0) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Sort key: the node's trailing number, then the name.
std::pair<long, std::string> NodeOrder(const std::string& name) {
    size_t digits = name.find_last_not_of("0123456789") + 1;
    long number = digits < name.size() ? std::strtol(name.c_str() + digits, nullptr, 10) : -1;
    return {number, name};
}

// The name of the tty class device below a port folder ("tty/ttyUSB0"); empty when
// there is none (the port is being removed).
std::string TtyNameOf(const fs::path& portDir) {
    std::error_code ec;
    fs::directory_iterator it(portDir / "tty", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (PlainNodeName(name)) return name;
    }
    return {};
}

// One port folder as an entry; false when a part of it is missing.
bool ReadPort(const fs::path& link, const std::string& devDir, TFTDISysfsPort& port) {
    std::error_code ec;
    fs::path portDir = fs::canonical(link, ec);  // a dangling link fails here
    if (ec) return false;
    fs::path interfaceDir = portDir.parent_path();
    fs::path usbDir = interfaceDir.parent_path();
    if (interfaceDir.filename().string().find(':') == std::string::npos) return false;

    port.NodeName = TtyNameOf(portDir);
    if (port.NodeName.empty()) return false;
    port.DevicePath = devDir + "/" + port.NodeName;
    uint32_t vendor = 0, product = 0, bcd = 0, bus = 0, device = 0, interfaces = 0, interface = 0;
    if (!ReadNumber(usbDir / "idVendor", 16, vendor) || !ReadNumber(usbDir / "idProduct", 16, product) ||
        !ReadNumber(usbDir / "bcdDevice", 16, bcd) || !ReadNumber(usbDir / "busnum", 10, bus) ||
        !ReadNumber(usbDir / "devnum", 10, device) || !ReadNumber(usbDir / "bNumInterfaces", 10, interfaces) ||
        !ReadNumber(interfaceDir / "bInterfaceNumber", 16, interface))
        return false;
    port.Id = vendor << 16 | (product & 0xFFFF);
    port.LocId = bus << 8 | (device & 0xFF);
    port.ChipType = FTDIChipTypeOfBcdDevice(bcd);
    port.SerialNumber = ReadAttribute(usbDir / "serial");  // missing: a converter without one
    port.Description = ReadAttribute(usbDir / "product");
    if (interfaces > 1) {
        char letter = static_cast<char>('A' + interface % 26);
        if (!port.SerialNumber.empty()) {
            if (port.SerialNumber.size() > 15) port.SerialNumber.resize(15);
            port.SerialNumber += letter;
        }
        if (port.Description.size() > 62) port.Description.resize(62);
        port.Description += ' ';
        port.Description += letter;
    }
    if (port.SerialNumber.size() > 16) port.SerialNumber.resize(16);
    if (port.Description.size() > 64) port.Description.resize(64);
    // Read to the end while the device was still there?
    return fs::exists(portDir / "tty" / port.NodeName, ec) && !ec;
}

}  // namespace

std::string FTDISysfsRoot() {
    const char* root = std::getenv(FTDISysfsRootVariable);
    std::string result = (root != nullptr && *root != '\0') ? root : "/sys";
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

uint32_t FTDIChipTypeOfBcdDevice(uint32_t bcdDevice) {
    switch (bcdDevice) {
    case 0x200: return FT_DEVICE_AM;
    case 0x400: return FT_DEVICE_BM;
    case 0x500: return FT_DEVICE_2232C;
    case 0x600: return FT_DEVICE_232R;
    case 0x700: return FT_DEVICE_2232H;
    case 0x800: return FT_DEVICE_4232H;
    case 0x900: return FT_DEVICE_232H;
    case 0x1000: return FT_DEVICE_X_SERIES;
    default: return FT_DEVICE_UNKNOWN;
    }
}

std::string FTDIChipTypeName(uint32_t chipType) {
    switch (chipType) {
    case FT_DEVICE_BM: return "FT232BM";
    case FT_DEVICE_AM: return "FT8U232AM";
    case FT_DEVICE_100AX: return "FT8U100AX";
    case FT_DEVICE_2232C: return "FT2232C";
    case FT_DEVICE_232R: return "FT232R";
    case FT_DEVICE_2232H: return "FT2232H";
    case FT_DEVICE_4232H: return "FT4232H";
    case FT_DEVICE_232H: return "FT232H";
    case FT_DEVICE_X_SERIES: return "FT-X";
    default: return "unknown";
    }
}

std::vector<TFTDISysfsPort> ListFTDISysfsPorts(const std::string& root, const std::string& devDir) {
    std::vector<TFTDISysfsPort> ports;
    std::error_code ec;
    fs::directory_iterator it(fs::path(root) / DriverFolder, ec);
    // increment(ec): an entry vanishing under the iterator must not throw.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!PlainNodeName(it->path().filename().string())) continue;
        TFTDISysfsPort port;
        if (ReadPort(it->path(), devDir, port)) ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(), [](const TFTDISysfsPort& a, const TFTDISysfsPort& b) {
        return NodeOrder(a.NodeName) < NodeOrder(b.NodeName);
    });
    return ports;
}

std::vector<TFTDISysfsPort> ListFTDISysfsPorts() {
    return ListFTDISysfsPorts(FTDISysfsRoot(), ComPortDevDir());
}

}  // namespace tarvo::comm
