/*
 * Checks the fixed mapping between COM port numbers and Linux device nodes in both directions, and
 * the environment variable that moves the device folder. TDevDirScope sets that variable for each
 * test that depends on the folder and restores it afterwards.
 */
#include "comm/transports/uComPortTable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tarvo::comm {
namespace {

// Sets or clears TARVO_DEV_DIR for one test and puts the old value back.
class TDevDirScope {
 public:
  // A null value clears the variable for the scope.
  explicit TDevDirScope(const char* value) {
    const char* old = ::getenv(ComPortDevDirVariable);
    FHad = old != nullptr;
    // Copied, because the pointer from getenv may not survive the next setenv.
    if (FHad) FOld = old;
    if (value)
      ::setenv(ComPortDevDirVariable, value, 1);
    else
      ::unsetenv(ComPortDevDirVariable);
  }
  ~TDevDirScope() {
    if (FHad)
      ::setenv(ComPortDevDirVariable, FOld.c_str(), 1);
    else
      ::unsetenv(ComPortDevDirVariable);
  }

 private:
  bool FHad = false;
  std::string FOld;
};

TEST(ComPortTable, MapsNumbersToNodesAtTheRangeEdges) {
  TDevDirScope env(nullptr);
  // The blocks hold 32, 64, 64 and 16 ports, 176 in total. Both ends of each are listed, with the
  // numbers just outside the table.
  const struct {
    int Number;
    const char* Path;
  } rows[] = {
      {0, ""},
      {-3, ""},
      {1, "/dev/ttyS0"},
      {32, "/dev/ttyS31"},
      {33, "/dev/ttyUSB0"},
      {96, "/dev/ttyUSB63"},
      {97, "/dev/ttyACM0"},
      {160, "/dev/ttyACM63"},
      {161, "/dev/ttyAMA0"},
      {176, "/dev/ttyAMA15"},
      {177, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ComPortDevicePath(r.Number), r.Path) << r.Number;
    if (*r.Path) {
      EXPECT_EQ(ComPortNumberOfDevice(r.Path), r.Number) << r.Path;
    }
  }
  EXPECT_EQ(ComPortLast, 176);
}

TEST(ComPortTable, ReverseLookupRejectsNamesOutsideTheTable) {
  // Covers an index past its block, a missing or non-numeric index, a leading zero and foreign
  // names.
  for (const char* name : {"ttyS32", "ttyUSB64", "ttyACM", "ttyS01", "ttyUSBx", "pts/3",
                           "/dev/ttyUSB1000", ""})
    EXPECT_EQ(ComPortNumberOfDevice(name), 0) << name;
  // A bare name works too: 97 + 2 = 99.
  EXPECT_EQ(ComPortNumberOfDevice("ttyACM2"), 99);
}

TEST(ComPortTable, DeviceFolderComesFromTheEnvironment) {
  {
    TDevDirScope env("/tmp/tarvo-devs/");
    // The trailing slash is dropped, so joined paths have just one.
    EXPECT_EQ(ComPortDevDir(), "/tmp/tarvo-devs");
    EXPECT_EQ(ComPortDevicePath(34), "/tmp/tarvo-devs/ttyUSB1");
  }
  {
    TDevDirScope env("");  // empty means unset
    EXPECT_EQ(ComPortDevicePath(2), "/dev/ttyS1");
  }
}

}  // namespace
}  // namespace tarvo::comm
