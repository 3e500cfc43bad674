#pragma once
// Why a link's last Open failed, read from the serial or USB transport behind it, so
// that whoever asked to connect can tell the person the cause and the fix.
//
// Thread rules: any thread; the transports guard the record themselves.

#include "comm/transports/uPortOpenError.h"
#include "comm/uci_ICommunicationInterface.h"

namespace tarvo::comm {

// True and Error filled when Link wraps a serial port or an FTDI converter whose last
// open failed; false for other links, a successful open, or no link.
bool LinkOpenFailure(ICommunicationInterface* link, TPortOpenError& error);

}  // namespace tarvo::comm
