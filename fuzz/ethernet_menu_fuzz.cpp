// Fuzz target for the Ethernet module's setup-menu page parser: any text a module
// (or anything listening on its setup port) sends is read without a crash, and an
// address that parses prints back as the same four numbers.

#include "core/uCore_EthernetConfiguration.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tarvo::core;

static void Require(bool ok) {
    if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string page(reinterpret_cast<const char*>(data), size);
    TEthernetConfiguration config;
    std::string mac;
    const int count = ParseEthernetMenuPage(page, config, mac);
    Require(count >= 0);
    Require(mac.empty() || mac.size() == 17);

    TIPv4 ip{};
    if (ParseIPv4(page, ip)) {
        TIPv4 again{};
        Require(ParseIPv4(IPv4ToText(ip), again) && again == ip);
    }
    const int bits = MaskHostBits(ip);
    Require(bits >= 0 && bits <= 32);
    return 0;
}
