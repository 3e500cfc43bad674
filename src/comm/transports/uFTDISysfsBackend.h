#pragma once
// The kernel-driver backend of the FTDI binding: the D2XX entry points the program
// calls, served from sysfs (listing, uFTDISysfsList) and the converter's tty node
// (opened through uSerialTty with low latency, and the driver's latency timer set to
// 1 ms where sysfs lets us). A watcher thread per open converter moves received bytes
// into a receive queue of our own, as the library's driver does, and signals the
// notification event on received bytes and on modem-line changes. A converter that
// goes away (read or poll reports a hang-up) fails every later call with FT_IO_ERROR.
//
// Differences from the library that callers may notice: FT_Read returns what is
// queued without waiting for the full length, and a port without modem lines (a pty)
// reports all lines off.
//
// Thread rules: every entry point may be called from any thread; one internal lock per
// open converter plus one for the table of open converters.

#include "comm/transports/uFTDILibrary.h"

namespace tarvo::comm {

// The entries of this backend, for the binding.
const TFTDIFunctions& FTDISysfsFunctions();

}  // namespace tarvo::comm
