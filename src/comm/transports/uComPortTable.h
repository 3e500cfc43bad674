#pragma once
// COM port numbers on Linux: a fixed table maps each number to a device node, so
// configuration texts and the port scanner speak of "COM n" as on other systems.
//
//     1 ..  32   ttyS0   .. ttyS31     (on-board and PCI UARTs)
//    33 ..  96   ttyUSB0 .. ttyUSB63   (USB serial converters)
//    97 .. 160   ttyACM0 .. ttyACM63   (USB modem-class devices)
//   161 .. 176   ttyAMA0 .. ttyAMA15   (ARM board UARTs)
//
// The nodes live in /dev, or in the folder named by the environment variable
// TARVO_DEV_DIR when it is set and not empty (tests point it at pseudo-terminals).
//
// Thread rules: pure functions; the environment is read on every call.

#include <string>

namespace tarvo::comm {

inline constexpr int ComPortFirst = 1;
inline constexpr int ComPortLast = 176;
inline constexpr const char* ComPortDevDirVariable = "TARVO_DEV_DIR";

// The folder that holds the device nodes ("/dev" unless TARVO_DEV_DIR says otherwise).
std::string ComPortDevDir();

// Node name of COM Number ("ttyUSB0" for 33); empty outside the table.
std::string ComPortNodeName(int number);

// Full path of COM Number in ComPortDevDir(); empty outside the table.
std::string ComPortDevicePath(int number);

// The COM number of a node name or path whose last part is in the table
// ("/dev/ttyACM2" -> 99); 0 when it is not.
int ComPortNumberOfDevice(const std::string& pathOrName);

}  // namespace tarvo::comm
