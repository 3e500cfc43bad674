#pragma once
// For tests of the FTDI device core: the status a failing call raises.

#include "comm/transports/uFTDICore.h"

// Status of the FTDI_Exception that f raises; 0 when it raises none.
template <typename F>
tarvo::comm::FT_STATUS FTDIStatusOf(F f) {
    try {
        f();
    } catch (const tarvo::comm::FTDI_Exception& e) {
        return e.Status();
    }
    return 0;
}
