#pragma once
// The kernel-driver backend of the FTDI binding: a converter port that the kernel's
// ftdi_sio driver owns (listed by uFTDISysfsList) opened as its tty node through
// uSerialTty, with the serial driver's low-latency flag, and the D2XX calls on an open
// handle served from it. A watcher thread per open port moves received bytes into a
// receive queue of our own, as the library's driver does, and signals the notification
// event on received bytes and on modem-line changes. A port that goes away (read or
// poll reports a hang-up) fails every later call with FT_IO_ERROR. Listing and the
// choice between this backend and the library are the router's (uFTDIRouter).
//
// Differences from the library that callers may notice: FT_Read returns what is
// queued without waiting for the full length, and a port without modem lines (a pty)
// reports all lines off.
//
// Thread rules: every entry point may be called from any thread; one internal lock per
// open port plus one for the table of open ports.

#include "comm/transports/uFTDILibrary.h"
#include "comm/transports/uFTDISysfsList.h"
#include "comm/transports/uPortOpenError.h"

namespace tarvo::comm {

// Opens Port; on failure the status (FT_DEVICE_NOT_FOUND for a missing node,
// FT_DEVICE_NOT_OPENED otherwise) and in Why the cause and texts.
FT_STATUS FTDISysfsOpenPort(const TFTDISysfsPort& port, FT_HANDLE& handle, TPortOpenError& why);

// The calls on an open handle (FT_Close .. FT_GetStatus); the open and listing entries
// are empty.
const TFTDIFunctions& FTDISysfsFunctions();

}  // namespace tarvo::comm
