// Fuzz target for the packet functions: checking, parsing and cutting packets out of
// arbitrary bytes, and the build -> extract -> parse round trip.

#include "protocol/uKorvel97.h"

#include <cstdint>
#include <cstdlib>
#include <string>

static void Require(bool ok) {
    if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // Checking and parsing never crash; a packet that checks out parses consistently.
    const auto code = CheckPacket97(input);
    Require(code <= Korvel97BadCr);
    try {
        const auto f = ParsePacket97(input);
        if (code == Korvel97Ok) {
            Require(f.Len + 4u == input.size());
            Require(f.Data.size() + Korvel97MinPacketSize == input.size());
            Require(BuildPacket97(f.Adr, f.Sig, f.Inst, f.Data) == input);
        }
    } catch (const EKorvel97Error&) {
        Require(input.size() < Korvel97MinPacketSize);
    }

    // Extraction only ever takes bytes from the front, and never more than it has.
    std::string buffer = input;
    const auto packet = ExtractPacket97(buffer, true);
    Require(packet.size() + buffer.size() == input.size());
    Require(input.compare(0, packet.size(), packet) == 0);

    // Round trip: the input's first bytes as header fields, the rest as data.
    if (size >= 3) {
        const std::string payload = input.substr(3);
        const std::string built = BuildPacket97(data[0], data[1], data[2], payload);
        Require(CheckPacket97(built) == Korvel97Ok);
        std::string stream = built + input;
        const auto cut = ExtractPacket97(stream, true);
        Require(cut == built);
        const auto f = ParsePacket97(cut);
        Require(f.Adr == data[0] && f.Sig == data[1] && f.Inst == data[2] && f.Data == payload);
    }
    return 0;
}
