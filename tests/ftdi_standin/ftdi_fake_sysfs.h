#pragma once
// A fake sysfs tree of converters bound to the kernel's ftdi_sio driver, for tests of
// the kernel-driver backend: each converter is the folder chain the driver creates
// (USB device, interface, port with latency_timer), linked from
// bus/usb-serial/drivers/ftdi_sio, and a device node in a dev folder of its own that
// links to a tty of the test's choice (a pseudo-terminal slave).
// Use() points TARVO_FTDI_SYSFS and TARVO_DEV_DIR at it until the object goes.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class TFakeFTDISysfs {
public:
    TFakeFTDISysfs() {
        char pattern[] = "/tmp/tarvo-ftdi-sysfs-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) FRoot = pattern;
        std::filesystem::create_directories(Root() + "/bus/usb-serial/drivers/ftdi_sio");
        std::filesystem::create_directories(DevDir());
    }
    ~TFakeFTDISysfs() {
        if (FInUse) {
            ::unsetenv("TARVO_FTDI_SYSFS");
            ::unsetenv("TARVO_DEV_DIR");
        }
        std::error_code ec;
        if (!FRoot.empty()) std::filesystem::remove_all(FRoot, ec);
    }
    TFakeFTDISysfs(const TFakeFTDISysfs&) = delete;
    TFakeFTDISysfs& operator=(const TFakeFTDISysfs&) = delete;

    bool Ok() const { return !FRoot.empty(); }
    std::string Root() const { return FRoot + "/sys"; }
    std::string DevDir() const { return FRoot + "/dev"; }

    void Use() {
        ::setenv("TARVO_FTDI_SYSFS", Root().c_str(), 1);
        ::setenv("TARVO_DEV_DIR", DevDir().c_str(), 1);
        FInUse = true;
    }

    // A converter port: Node ("ttyUSB0") of USB device number Device, interface
    // Interface of Interfaces, whose node links to TtyPath.
    void AddPort(const std::string& node, const std::string& serial, const std::string& product,
                 const std::string& ttyPath, int device = 1, int interfaces = 1, int interface = 0) {
        namespace fs = std::filesystem;
        std::string usb = "devices/pci0000:00/usb1/1-" + std::to_string(device);
        std::string iface = usb + "/1-" + std::to_string(device) + ":1." + std::to_string(interface);
        std::string port = iface + "/" + node;
        fs::create_directories(Root() + "/" + port);
        Write(usb + "/serial", serial + "\n");
        Write(usb + "/product", product + "\n");
        Write(usb + "/idVendor", "0403\n");
        Write(usb + "/idProduct", "6001\n");
        Write(usb + "/busnum", "1\n");
        Write(usb + "/devnum", std::to_string(device + 1) + "\n");
        Write(usb + "/bNumInterfaces", " " + std::to_string(interfaces) + "\n");
        Write(iface + "/bInterfaceNumber", "0" + std::to_string(interface) + "\n");
        Write(port + "/latency_timer", "16\n");
        fs::create_symlink("../../../../" + port, Root() + "/bus/usb-serial/drivers/ftdi_sio/" + node);
        if (!ttyPath.empty()) fs::create_symlink(ttyPath, DevDir() + "/" + node);
    }

    void RemovePort(const std::string& node) {
        std::error_code ec;
        std::filesystem::remove(Root() + "/bus/usb-serial/drivers/ftdi_sio/" + node, ec);
    }

    // Any other entry in the driver folder (the real one has bind, uevent, module...).
    void AddDriverEntry(const std::string& name) { Write("bus/usb-serial/drivers/ftdi_sio/" + name, ""); }

    std::string Read(const std::string& relative) const {
        std::ifstream in(Root() + "/" + relative);
        std::string text;
        std::getline(in, text);
        return text;
    }

    std::string LatencyTimer(const std::string& node) const {
        return Read("bus/usb-serial/drivers/ftdi_sio/" + node + "/latency_timer");
    }

private:
    void Write(const std::string& relative, const std::string& text) const {
        std::ofstream(Root() + "/" + relative) << text;
    }

    std::string FRoot;
    bool FInUse = false;
};
