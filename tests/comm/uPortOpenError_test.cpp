// Why a port could not be opened: errno to cause, the texts in both languages naming
// cause and fix, and the round trip through the error notice.
#include "comm/transports/uPortOpenError.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

using namespace tarvo::comm;

namespace {

// The rows are a sample of each group: three codes for a device that is not there, two each for
// busy and no permission, one for a node that is no terminal. Zero must stay None, so that success
// never reads as a failure, and EIO shows that a code without a group of its own falls to Other.
TEST(PortOpenError, ErrnoGivesTheCause) {
  struct {
    int Errno;
    TPortOpenCause Cause;
  } rows[] = {
      {0, TPortOpenCause::None},           {ENOENT, TPortOpenCause::DeviceMissing},
      {ENODEV, TPortOpenCause::DeviceMissing}, {ENXIO, TPortOpenCause::DeviceMissing},
      {EBUSY, TPortOpenCause::Busy},       {EWOULDBLOCK, TPortOpenCause::Busy},
      {EACCES, TPortOpenCause::NoPermission}, {EPERM, TPortOpenCause::NoPermission},
      {ENOTTY, TPortOpenCause::NotSerial}, {EIO, TPortOpenCause::Other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Errno);
    EXPECT_EQ(row.Cause, PortOpenCauseOfErrno(row.Errno));
  }
}

// Each message names the device and the fix, in both languages.
TEST(PortOpenError, EveryCauseNamesItsFixInBothLanguages) {
  // One cause can have several texts. Busy with "/dev/ttyUSB3" must suggest fuser on that path,
  // while Busy with "FT1234" must speak of a USB converter, so the form of Device decides the
  // wording.
  struct {
    TPortOpenCause Cause;
    const char* Device;
    // Its meaning depends on the cause: a group name for NoPermission, the number of converters
    // for AmbiguousSerialNumber, the system's error text for Other. Left empty for NoPermission,
    // the text falls back to "usually dialout".
    const char* Detail;
    const char* English;  // parts the text must hold
    const char* Czech;
  } rows[] = {
      {TPortOpenCause::DeviceMissing, "/dev/ttyUSB3", "", "/dev/serial/by-id", "neexistuje"},
      {TPortOpenCause::Busy, "/dev/ttyUSB3", "", "fuser /dev/ttyUSB3", "jiný program"},
      {TPortOpenCause::Busy, "FT1234", "", "USB converter FT1234 is in use", "převodník USB"},
      {TPortOpenCause::NoPermission, "/dev/ttyUSB3", "dialout", "usermod -aG dialout", "skupiny dialout"},
      {TPortOpenCause::NoPermission, "/dev/ttyUSB3", "", "usually dialout", "obvykle dialout"},
      {TPortOpenCause::NotSerial, "/tmp/x", "", "is not a serial device", "není sériové zařízení"},
      {TPortOpenCause::NotInTable, "200", "", "COM 1 to 176", "COM 1 až 176"},
      {TPortOpenCause::NoSerialNumber, "", "", "choose the converter in the list", "vyberte převodník"},
      {TPortOpenCause::AmbiguousSerialNumber, "A50285BI", "2", "2 converters", "připojte jen jeden"},
      {TPortOpenCause::ConverterMissing, "FT1234", "", "check the cable", "zkontrolujte kabel"},
      {TPortOpenCause::NoUsbBackend, "", "", "libftd2xx.so", "ftdi_sio"},
      {TPortOpenCause::Other, "/dev/ttyS0", "Input/output error", "Input/output error", "nelze otevřít"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.Cause));
    TPortOpenError e = PortOpenErrorOf(row.Cause, row.Device, row.Detail);
    EXPECT_EQ(row.Cause, e.Cause);
    EXPECT_EQ(row.Device, e.Device);
    EXPECT_NE(e.English.find(row.English), std::string::npos) << e.English;
    EXPECT_NE(e.Czech.find(row.Czech), std::string::npos) << e.Czech;
    // Rows with an empty Device pass here whatever the text, since an empty string is found at
    // position 0.
    EXPECT_NE(e.English.find(row.Device), std::string::npos) << e.English;
    EXPECT_NE(e.Czech.find(row.Device), std::string::npos) << e.Czech;
    EXPECT_EQ(e.Czech, e.Text('c'));
    EXPECT_EQ(e.English, e.Text('e'));
  }
}

TEST(PortOpenError, APermissionErrorNamesTheGroupOfTheNode) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/tarvo-port-open-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  std::string node = std::string(dir) + "/ttyUSB0";
  // The temporary stream creates an empty file and closes it at the end of the statement.
  std::ofstream(node) << "";
  // Some group other than the primary one; "dialout" itself where the system has it.
  gid_t gid = 0;
  std::string name = "root";
  // The name is copied at once: getgrnam returns static storage that a later group lookup may
  // overwrite.
  if (group* g = ::getgrnam("dialout")) {
    gid = g->gr_gid;
    name = g->gr_name;
  }
  // Giving a file to a group takes membership in it or the privilege to change owners, so the test
  // depends on the account it runs under.
  ASSERT_EQ(0, ::chown(node.c_str(), ::getuid(), gid));
  EXPECT_EQ(name, DeviceGroupName(node));
  // Only path and errno go in, so the group in the text has to be looked up from the node itself.
  TPortOpenError e = PortOpenErrorOfErrno(node, EACCES);
  EXPECT_EQ(TPortOpenCause::NoPermission, e.Cause);
  EXPECT_NE(e.English.find("(it belongs to group " + name + ")"), std::string::npos) << e.English;
  EXPECT_NE(e.English.find("usermod -aG " + name), std::string::npos) << e.English;
  // A node that does not exist yields an empty name, not an error.
  EXPECT_EQ("", DeviceGroupName(std::string(dir) + "/none"));
  ::unlink(node.c_str());
  ::rmdir(dir);
}

TEST(PortOpenError, TheNoticeCarriesTheRecordThroughALink) {
  TPortOpenError sent = PortOpenErrorOf(TPortOpenCause::Busy, "/dev/ttyUSB0");
  TPortOpenError got;
  // The cause travels as the notice's number, apart from the arguments, and both are needed to
  // rebuild the record.
  ASSERT_TRUE(PortOpenErrorOfNotice(PortOpenNoticeName, PortOpenNoticeArgs(sent),
                                    static_cast<std::int32_t>(sent.Cause), got));
  EXPECT_EQ(sent, got);
  // Other notices are not taken for one.
  EXPECT_FALSE(PortOpenErrorOfNotice("Open", PortOpenNoticeArgs(sent), 2, got));
  // Right name, but too few arguments.
  EXPECT_FALSE(PortOpenErrorOfNotice(PortOpenNoticeName, {"only one"}, 2, got));
  EXPECT_FALSE(PortOpenErrorOfNotice(PortOpenNoticeName, PortOpenNoticeArgs(sent), 0, got));
  // A number outside the known causes is refused instead of being cast to one.
  EXPECT_FALSE(PortOpenErrorOfNotice(PortOpenNoticeName, PortOpenNoticeArgs(sent), 99, got));
}

}  // namespace
