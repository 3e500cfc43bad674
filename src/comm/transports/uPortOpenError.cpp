/*
 * Turns the reason a serial port or USB converter failed to open into a record with a cause and a
 * message in English and Czech. An errno is mapped to a cause, completed with a group name or
 * system text where the message needs one, and passed to PortOpenErrorOf, which writes both texts;
 * causes that no errno maps to are given to that function directly. PortOpenNoticeArgs and
 * PortOpenErrorOfNotice are the two halves of a round trip through a notice and must agree on the
 * order of the arguments. No state is kept between calls.
 */
#include "comm/transports/uPortOpenError.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tarvo::comm {

// Yields only the causes an errno can show. The COM table, serial number and USB backend causes
// never come from here.
TPortOpenCause PortOpenCauseOfErrno(int errorCode) {
  switch (errorCode) {
    case 0: return TPortOpenCause::None;
    case ENOENT:
    case ENODEV:
    case ENXIO: return TPortOpenCause::DeviceMissing;
    case EBUSY:
    case EWOULDBLOCK: return TPortOpenCause::Busy;
    case EACCES:
    case EPERM: return TPortOpenCause::NoPermission;
    case ENOTTY: return TPortOpenCause::NotSerial;
    default: return TPortOpenCause::Other;
  }
}

// stat follows symbolic links, so a /dev/serial/by-id name gives the group of the device node it
// points to. Any failure gives an empty string, which PortOpenErrorOf answers with its general
// advice.
std::string DeviceGroupName(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  group g {};
  group* found = nullptr;
  char buffer[4096];
  // getgrgid_r returns 0 even when no group has this id and reports that through a null result, so
  // both are tested. An entry too large for the buffer also ends as empty.
  if (::getgrgid_r(st.st_gid, &g, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  // The name points into the local buffer; the conversion to std::string copies it before the
  // buffer goes away.
  return found->gr_name;
}

TPortOpenError PortOpenErrorOfErrno(const std::string& path, int errorCode) {
  TPortOpenCause cause = PortOpenCauseOfErrno(errorCode);
  std::string detail;
  // Only these two causes get a detail here. EACCES on a node owned by group dialout gives
  // "dialout"; EIO maps to Other and gives the system's text for it.
  if (cause == TPortOpenCause::NoPermission) detail = DeviceGroupName(path);
  if (cause == TPortOpenCause::Other) detail = std::strerror(errorCode);
  return PortOpenErrorOf(cause, path, detail);
}

// Each case fills both languages, so a change to one text needs the same change in the other. The
// switch has no default: None, or a value outside the enumeration, returns with both texts empty.
TPortOpenError PortOpenErrorOf(TPortOpenCause cause, const std::string& device, const std::string& detail) {
  TPortOpenError e;
  e.Cause = cause;
  e.Device = device;
  const std::string& d = device;
  switch (cause) {
    case TPortOpenCause::None:
      break;
    case TPortOpenCause::DeviceMissing:
      e.English = "serial device " + d + " does not exist; check that the converter or cable is plugged in "
                  "and that the name is right (ls /dev/serial/by-id lists the connected ones)";
      e.Czech = "sériové zařízení " + d + " neexistuje; zkontrolujte, že je převodník nebo kabel připojen "
                "a že je název správný (ls /dev/serial/by-id vypíše připojená zařízení)";
      break;
    case TPortOpenCause::Busy:
      // The first character decides the wording: "/dev/ttyUSB0" gets the fuser hint, which needs a
      // path, while a serial number or an empty name gets the USB text.
      if (d.empty() || d[0] != '/') {  // a USB converter named by its serial number
        e.English = "USB converter " + d + " is in use by another program; close that program and connect again";
        e.Czech = "převodník USB " + d + " používá jiný program; ukončete ho a připojte se znovu";
        break;
      }
      e.English = "serial device " + d + " is in use by another program; close that program "
                  "(fuser " + d + " shows which) and connect again";
      e.Czech = "sériové zařízení " + d + " používá jiný program; ukončete ho "
                "(fuser " + d + " ukáže který) a připojte se znovu";
      break;
    case TPortOpenCause::NoPermission:
      // The -a in the suggested command matters: without it usermod -G would replace the user's
      // other supplementary groups. The new login is needed because a running session keeps its
      // old groups.
      if (!detail.empty()) {
        e.English = "no permission to open serial device " + d + " (it belongs to group " + detail +
                    "); add the user to group " + detail + " (usermod -aG " + detail +
                    " <user>) and log in again";
        e.Czech = "nemáte oprávnění otevřít sériové zařízení " + d + " (patří skupině " + detail +
                  "); přidejte uživatele do skupiny " + detail + " (usermod -aG " + detail +
                  " <uživatel>) a znovu se přihlaste";
      } else {
        e.English = "no permission to open serial device " + d +
                    "; add the user to the group that owns the device (usually dialout: "
                    "usermod -aG dialout <user>) and log in again";
        e.Czech = "nemáte oprávnění otevřít sériové zařízení " + d +
                  "; přidejte uživatele do skupiny, které zařízení patří (obvykle dialout: "
                  "usermod -aG dialout <uživatel>), a znovu se přihlaste";
      }
      break;
    case TPortOpenCause::NotSerial:
      e.English = d + " is not a serial device; choose a serial port (/dev/ttyUSB0, /dev/serial/by-id/...)";
      e.Czech = d + " není sériové zařízení; zvolte sériový port (/dev/ttyUSB0, /dev/serial/by-id/...)";
      break;
    case TPortOpenCause::NotInTable:
      e.English = "COM port " + d + " is not in the port table; choose COM 1 to 176 or name the device "
                  "(device=/dev/...)";
      e.Czech = "port COM " + d + " není v tabulce portů; zvolte COM 1 až 176 nebo zadejte zařízení "
                "(device=/dev/...)";
      break;
    // The text leaves the device out, as there is no number to show; e.Device still carries
    // whatever was passed.
    case TPortOpenCause::NoSerialNumber:
      e.English = "no converter serial number given; choose the converter in the list. A converter "
                  "without a serial number is reached as a serial port "
                  "(provider=SERIAL_PORT;device=/dev/serial/by-path/...)";
      e.Czech = "není zadáno sériové číslo převodníku; vyberte převodník ze seznamu. Převodník bez "
                "sériového čísla se připojí jako sériový port "
                "(provider=SERIAL_PORT;device=/dev/serial/by-path/...)";
      break;
    case TPortOpenCause::AmbiguousSerialNumber:
      // With detail "2" this reads "2 converters carry ..."; without one it reads "several
      // converters". The Czech text puts the count in brackets, so its sentence stays the same for
      // every number.
      e.English = (detail.empty() ? std::string("several") : detail) + " converters carry the serial number " + d +
                  "; connect only one of them, or reach it as a serial port "
                  "(provider=SERIAL_PORT;device=/dev/serial/by-path/...)";
      e.Czech = "sériové číslo " + d + " má více převodníků" + (detail.empty() ? "" : " (" + detail + ")") +
                "; připojte jen jeden z nich, nebo ho připojte jako sériový port "
                "(provider=SERIAL_PORT;device=/dev/serial/by-path/...)";
      break;
    case TPortOpenCause::ConverterMissing:
      e.English = "no USB converter with serial number " + d +
                  " is connected; check the cable and choose the converter in the list";
      e.Czech = "žádný převodník USB se sériovým číslem " + d +
                " není připojen; zkontrolujte kabel a vyberte převodník ze seznamu";
      break;
    case TPortOpenCause::NoUsbBackend:
      e.English = "USB converters are not available: the library libftd2xx.so is not loaded and the kernel "
                  "driver ftdi_sio is not used (see TARVO_FTDI_BACKEND)";
      e.Czech = "převodníky USB nejsou k dispozici: knihovna libftd2xx.so není načtena a ovladač jádra "
                "ftdi_sio se nepoužívá (viz TARVO_FTDI_BACKEND)";
      break;
    case TPortOpenCause::Other:
      // The colon is added only together with a detail, so an empty one leaves no dangling
      // punctuation.
      e.English = "cannot open " + d + (detail.empty() ? "" : ": " + detail);
      e.Czech = d + " nelze otevřít" + (detail.empty() ? "" : ": " + detail);
      break;
  }
  return e;
}

// The cause is not among the arguments: the sender must pass it as the notice code, or
// PortOpenErrorOfNotice cannot restore it.
std::vector<std::string> PortOpenNoticeArgs(const TPortOpenError& error) {
  return {error.English, error.Czech, error.Device};
}

bool PortOpenErrorOfNotice(const std::string& name, const std::vector<std::string>& args, std::int32_t code,
                           TPortOpenError& error) {
  // Checked before the cast, so only declared causes get through: 3 becomes NoPermission, while 0
  // (None) and 11 are refused. Other is the upper bound, so a cause numbered above it would be
  // rejected until this test changes. On false, the caller's record is untouched.
  if (name != PortOpenNoticeName || args.size() != 3 || code <= 0 ||
      code > static_cast<std::int32_t>(TPortOpenCause::Other))
    return false;
  error.Cause = static_cast<TPortOpenCause>(code);
  error.English = args[0];
  error.Czech = args[1];
  error.Device = args[2];
  return true;
}

}  // namespace tarvo::comm
