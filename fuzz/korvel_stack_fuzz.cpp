// Fuzz target for the stack's assembly step: arbitrary bytes delivered in arbitrary
// chunks. Every packet handed to a device must pass the packet check, and the
// receive buffer must stay within its limit.

#include "protocol/uKorvel97.h"
#include "protocol/uKorvelStack.h"
#include "protocol/uKorvelStackDevice.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

// Listens at the universal address, so it is handed every packet.
class TCheckingDevice : public TKorvelStackDevice {
public:
    TCheckingDevice() : TKorvelStackDevice(KorvelAdrUniversal) {}
    int ReceivePacket(const TKorvelFormat97& packet) override {
        Require(packet.Adr != KorvelAdrSpecial);
        Require(CheckPacket97(BuildPacket97(packet.Adr, packet.Sig, packet.Inst, packet.Data)) == Korvel97Ok);
        Require(packet.Len == packet.Data.size() + Korvel97MinLen);
        ++Received;
        return TKorvelStackDevice::ReceivePacket(packet);
    }
    int Received = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the chunk size; the rest is the stream.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    auto stack = MakeRef<TKorvelStack>();
    auto device = MakeRef<TCheckingDevice>();
    stack->AddDevice(device);
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
        try {
            stack->ProcessReceived(stream.substr(pos, chunk));
        } catch (const EKorvelStackError&) {
            // a packet addressed $FF: reported to whoever delivered the bytes
        }
        Require(stack->RxBufferSize() <= TKorvelStack::RxBufferLimit);
    }
    stack->ReleaseTree();
    return 0;
}
