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

uint32_t ReadNumber(const fs::path& file, int base) {
    std::string text = ReadAttribute(file);
    if (text.empty()) return 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, base);
    return (end != nullptr && *end == '\0') ? static_cast<uint32_t>(value) : 0;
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

}  // namespace

std::string FTDISysfsRoot() {
    const char* root = std::getenv(FTDISysfsRootVariable);
    std::string result = (root != nullptr && *root != '\0') ? root : "/sys";
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

std::vector<TFTDISysfsPort> ListFTDISysfsPorts(const std::string& root, const std::string& devDir) {
    std::vector<TFTDISysfsPort> ports;
    std::error_code ec;
    fs::path driver = fs::path(root) / DriverFolder;
    fs::directory_iterator it(driver, ec);
    if (ec) return ports;
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        if (!PlainNodeName(name)) continue;
        fs::path portDir = fs::canonical(entry.path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        fs::path interfaceDir = portDir.parent_path();
        fs::path usbDir = interfaceDir.parent_path();

        TFTDISysfsPort port;
        port.NodeName = name;
        port.DevicePath = devDir + "/" + name;
        port.PortDir = portDir.string();
        port.SerialNumber = ReadAttribute(usbDir / "serial");
        port.Description = ReadAttribute(usbDir / "product");
        port.Id = ReadNumber(usbDir / "idVendor", 16) << 16 | ReadNumber(usbDir / "idProduct", 16);
        port.LocId = ReadNumber(usbDir / "busnum", 10) << 8 | ReadNumber(usbDir / "devnum", 10);
        if (ReadNumber(usbDir / "bNumInterfaces", 10) > 1) {
            char letter = static_cast<char>('A' + ReadNumber(interfaceDir / "bInterfaceNumber", 16) % 26);
            port.SerialNumber += letter;
            port.Description += ' ';
            port.Description += letter;
        }
        if (port.SerialNumber.size() > 16) port.SerialNumber.resize(16);
        if (port.Description.size() > 64) port.Description.resize(64);
        ports.push_back(std::move(port));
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
