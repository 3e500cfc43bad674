#pragma once
// A fake sysfs tree of USB serial converters, laid out as the kernel does it, for tests
// of the kernel-driver backend:
//   sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3.1        USB device (1-3 a hub)
//   sys/devices/.../1-3.1/1-3.1:1.0                             interface
//   sys/devices/.../1-3.1:1.0/ttyUSB0                           usb-serial port
//   sys/devices/.../ttyUSB0/tty/ttyUSB0                         tty class device
//   sys/bus/usb-serial/drivers/<driver>/ttyUSB0  -> the port    (links relative, as in sysfs)
//   sys/bus/usb-serial/devices/ttyUSB0           -> the port
//   sys/class/tty/ttyUSB0                        -> the tty class device
// plus a device node in a dev folder of its own that links to a tty of the test's
// choice (a pseudo-terminal slave). Use() points TARVO_FTDI_SYSFS and TARVO_DEV_DIR at
// it until the object goes.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// One USB device. Path is its sysfs name: "1-2" on a root port, "1-3.1" behind a hub.
struct TFakeUsbDevice {
    std::string Path = "1-1";
    std::optional<std::string> Serial = "FT000001";  // nullopt: no serial file at all
    std::string Product = "FT232R USB UART";
    std::string BcdDevice = "0600";  // FT232R
    std::string IdProduct = "6001";
    int Interfaces = 1;
    int DevNum = 2;
};

class TFakeFTDISysfs {
public:
    TFakeFTDISysfs() {
        char pattern[] = "/tmp/tarvo-ftdi-sysfs-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) FRoot = pattern;
        namespace fs = std::filesystem;
        fs::create_directories(Root() + "/bus/usb-serial/drivers/ftdi_sio");
        fs::create_directories(Root() + "/bus/usb-serial/devices");
        fs::create_directories(Root() + "/class/tty");
        fs::create_directories(DevDir());
        // The driver folder's own entries, as in the real one.
        for (const char* name : {"bind", "unbind", "uevent", "new_id"}) Write(DriverDir("ftdi_sio") + "/" + name, "");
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

    // The USB device's folder with its attributes.
    void AddDevice(const TFakeUsbDevice& d) {
        std::string usb = UsbDir(d.Path);
        std::filesystem::create_directories(Root() + "/" + usb);
        if (d.Serial) Write(usb + "/serial", *d.Serial + "\n");
        Write(usb + "/product", d.Product + "\n");
        Write(usb + "/manufacturer", "FTDI\n");
        Write(usb + "/idVendor", "0403\n");
        Write(usb + "/idProduct", d.IdProduct + "\n");
        Write(usb + "/bcdDevice", d.BcdDevice + "\n");
        Write(usb + "/busnum", d.Path.substr(0, d.Path.find('-')) + "\n");
        Write(usb + "/devnum", std::to_string(d.DevNum) + "\n");
        Write(usb + "/bNumInterfaces", (d.Interfaces < 10 ? " " : "") + std::to_string(d.Interfaces) + "\n");
        Write(usb + "/devpath", d.Path.substr(d.Path.find('-') + 1) + "\n");
    }

    // Port Node on interface Interface of the device at UsbPath, bound to Driver, its
    // device node linking to TtyPath (none when empty).
    void AddPortOf(const std::string& usbPath, int interface, const std::string& node, const std::string& ttyPath,
                   const std::string& driver = "ftdi_sio") {
        namespace fs = std::filesystem;
        std::string iface = UsbDir(usbPath) + "/" + usbPath + ":1." + std::to_string(interface);
        std::string port = iface + "/" + node;
        fs::create_directories(Root() + "/" + port + "/tty/" + node);
        Write(iface + "/bInterfaceNumber", "0" + std::to_string(interface) + "\n");
        Write(port + "/latency_timer", "16\n");
        Write(port + "/port_number", "0\n");
        Write(port + "/tty/" + node + "/dev", "188:" + node.substr(node.find_first_of("0123456789")) + "\n");
        fs::create_directories(Root() + "/" + DriverDir(driver));
        Link(port, DriverDir(driver) + "/" + node);
        Link(port, "bus/usb-serial/devices/" + node);
        Link(port + "/tty/" + node, "class/tty/" + node);
        if (!ttyPath.empty()) fs::create_symlink(ttyPath, DevDir() + "/" + node);
    }

    // The short form: a converter of its own on root port 1-Device with one port.
    void AddPort(const std::string& node, const std::string& serial, const std::string& product,
                 const std::string& ttyPath, int device = 1, int interfaces = 1, int interface = 0) {
        TFakeUsbDevice d;
        d.Path = "1-" + std::to_string(device);
        d.Serial = serial;
        d.Product = product;
        d.Interfaces = interfaces;
        d.DevNum = device + 1;
        if (!std::filesystem::exists(Root() + "/" + UsbDir(d.Path))) AddDevice(d);
        AddPortOf(d.Path, interface, node, ttyPath);
    }

    // A driver link whose port folder is gone (a converter pulled out mid-listing).
    void AddDanglingPort(const std::string& node) {
        std::filesystem::create_symlink("../../../../devices/pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0/" + node,
                                        Root() + "/" + DriverDir("ftdi_sio") + "/" + node);
    }

    // Takes the port away as the kernel does: links first, then the folder.
    void RemovePort(const std::string& node) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path port = fs::canonical(Root() + "/bus/usb-serial/devices/" + node, ec);
        for (const std::string& link : {DriverDir("ftdi_sio") + "/" + node, "bus/usb-serial/devices/" + node,
                                        "class/tty/" + node})
            fs::remove(Root() + "/" + link, ec);
        if (!port.empty()) fs::remove_all(port, ec);
    }

    // Removes one attribute of the USB device (a device half gone).
    void RemoveAttribute(const std::string& usbPath, const std::string& name) {
        std::error_code ec;
        std::filesystem::remove(Root() + "/" + UsbDir(usbPath) + "/" + name, ec);
    }

    void MakeLatencyTimerReadOnly(const std::string& node) {
        ::chmod(PortFile(node, "latency_timer").c_str(), 0444);
    }

    std::string LatencyTimer(const std::string& node) const {
        std::ifstream in(PortFile(node, "latency_timer"));
        std::string text;
        std::getline(in, text);
        return text;
    }

private:
    static std::string DriverDir(const std::string& driver) { return "bus/usb-serial/drivers/" + driver; }

    // devices/.../usb<bus>/<hub chain>/<path>: every hub of the path is a folder above.
    static std::string UsbDir(const std::string& path) {
        std::string bus = path.substr(0, path.find('-'));
        std::string dir = "devices/pci0000:00/0000:00:14.0/usb" + bus;
        for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1))
            dir += "/" + path.substr(0, dot);
        return dir + "/" + path;
    }

    std::string PortFile(const std::string& node, const std::string& name) const {
        return Root() + "/bus/usb-serial/devices/" + node + "/" + name;
    }

    // A relative link at Where (below Root) to Target (below Root).
    void Link(const std::string& target, const std::string& where) const {
        namespace fs = std::filesystem;
        fs::path from = fs::path(Root() + "/" + where).parent_path();
        fs::create_symlink(fs::relative(Root() + "/" + target, from), Root() + "/" + where);
    }

    void Write(const std::string& relative, const std::string& text) const {
        std::ofstream(Root() + "/" + relative) << text;
    }

    std::string FRoot;
    bool FInUse = false;
};
