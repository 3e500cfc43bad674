/*
 * Converts COM numbers to Linux tty paths and back over one table of number ranges, with the
 * folder taken from the environment or /dev; what the table does not cover gives an empty string
 * or 0.
 */
#include "comm/transports/uComPortTable.h"

#include <cstdlib>

namespace tarvo::comm {

namespace {

struct TRange {
  int First;       // first COM number of the range
  int Count;       // numbers in the range
  const char* Prefix;
};

// The ranges must not overlap, since a lookup stops at the first match: 1..32, 33..96, 97..160,
// 161..176.
constexpr TRange Ranges[] = {
    {1, 32, "ttyS"},
    {33, 64, "ttyUSB"},
    {97, 64, "ttyACM"},
    {161, 16, "ttyAMA"},
};

}  // namespace

std::string ComPortDevDir() {
  const char* dir = std::getenv(ComPortDevDirVariable);
  std::string result = (dir && *dir) ? dir : "/dev";
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string ComPortNodeName(int number) {
  for (const auto& r : Ranges)
    if (number >= r.First && number < r.First + r.Count)
      return r.Prefix + std::to_string(number - r.First);
  return {};
}

std::string ComPortDevicePath(int number) {
  std::string node = ComPortNodeName(number);
  if (node.empty()) return {};
  std::string dir = ComPortDevDir();
  return dir == "/" ? "/" + node : dir + "/" + node;
}

int ComPortNumberOfDevice(const std::string& pathOrName) {
  // Without a slash, npos + 1 wraps to 0 and the whole text is the name.
  std::string name = pathOrName.substr(pathOrName.find_last_of('/') + 1);
  for (const auto& r : Ranges) {
    std::string prefix = r.Prefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = name.substr(prefix.size());
    // At most three digits keeps stoi from overflowing; "ttyUSB5" gives 33 + 5 = 38.
    if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (digits.size() > 1 && digits[0] == '0') continue;
    int index = std::stoi(digits);
    if (index < r.Count) return r.First + index;
  }
  return 0;
}

}  // namespace tarvo::comm
