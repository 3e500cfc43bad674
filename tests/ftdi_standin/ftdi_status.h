#pragma once
// For tests of the FTDI device core: the status and the reason a failing call raises.

#include "comm/transports/uFTDICore.h"

struct TFTDIFailure {
    tarvo::comm::FT_STATUS Status = 0;  // 0 when nothing was raised
    tarvo::comm::TPortOpenError Why;
};

// The FTDI_Exception that f raises, as a value.
template <typename F>
TFTDIFailure FTDIFailureOf(F f) {
    try {
        f();
    } catch (const tarvo::comm::FTDI_Exception& e) {
        return {e.Status(), e.Why()};
    }
    return {};
}

// Status of the FTDI_Exception that f raises; 0 when it raises none.
template <typename F>
tarvo::comm::FT_STATUS FTDIStatusOf(F f) {
    return FTDIFailureOf(f).Status;
}
