#pragma once
// The device side of an end-to-end test: a link made from a connection string by the
// provider registry, a protocol stack and a Tarvo device at address $31 on it; taken
// apart at the end. Tests derive from it to add what they read through it.

#include <gtest/gtest.h>

#include <string>

#include "comm/uCI_Registry.h"
#include "protocol/uKorvelStack.h"
#include "protocol/ussTarvo.h"

class TCoreDeviceSide {
 public:
  explicit TCoreDeviceSide(const std::string& connectionString) {
    EXPECT_TRUE(tarvo::comm::CreateCommunicationInterface(connectionString, Link)) << connectionString;
    if (!Link) return;
    Tarvo = MakeRef<TTarvo>(0x31);
    Tarvo->SetTimeout(2000);
    Stack->AddDevice(Tarvo);
    Stack->SetCommunicationInterface(Link);
  }
  ~TCoreDeviceSide() {
    Stack->SetCommunicationInterface(nullptr);
    Stack->ReleaseTree();
    if (Link) Link->Close(true);
  }
  TCoreDeviceSide(const TCoreDeviceSide&) = delete;
  TCoreDeviceSide& operator=(const TCoreDeviceSide&) = delete;

  TRef<tarvo::comm::ICommunicationInterface> Link;
  TRef<TKorvelStack> Stack = MakeRef<TKorvelStack>();
  TRef<TTarvo> Tarvo;
};
