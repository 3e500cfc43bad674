/*
 * Unwraps a communication link down to its serial or FTDI transport and copies that transport's
 * last open failure out to the caller.
 */
#include "comm/transports/uPortOpenFailure.h"

#include "comm/transports/uCI_FTDIInterface.h"
#include "comm/transports/uCI_SerialPortInterface.h"
#include "comm/uCI_Wrapper.h"

namespace tarvo::comm {

bool LinkOpenFailure(ICommunicationInterface* link, TPortOpenError& error) {
  // A null link casts to null too, so it also ends here.
  auto* wrapper = dynamic_cast<TCommunicationWrapperInterface*>(link);
  if (!wrapper) return false;
  const TTransportRef transport = wrapper->GetTransport();
  // Collected in a local, so error stays untouched when false is returned.
  TPortOpenError found;
  if (auto* serial = dynamic_cast<TCommunicationSerialPortInterface*>(transport.get()))
    found = serial->GetLastOpenFailure();
  else if (auto* usb = dynamic_cast<TCommunicationFTDIInterface*>(transport.get()))
    found = usb->GetLastOpenFailure();
  if (found.Cause == TPortOpenCause::None) return false;
  error = found;
  return true;
}

}  // namespace tarvo::comm
