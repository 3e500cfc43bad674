// Fuzz target for the connection-string readers: any text, any key.

#include "comm/uCI_ConnectionString.h"

#include <cstdint>
#include <string>

using namespace tarvo::comm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first line break (if any) separates a key from the text it is looked up in.
    const auto nl = text.find('\n');
    const std::string key = nl == std::string::npos ? std::string("provider") : text.substr(0, nl);
    const std::string body = nl == std::string::npos ? text : text.substr(nl + 1);

    for (const auto& k : {key, std::string("baudrate"), std::string("host")}) {
        std::string value;
        GetConnectionValue(body, k, "default", value);
        (void)GetConnectionIntValue(body, k, -1);
        GetStringValue(body, k, value);
        int32_t n = 0;
        GetIntegerValue(body, k, n);
        bool b = false;
        GetBooleanValue(body, k, b);
    }
    int32_t n = 0;
    TryParseInt32(body, n);
    return 0;
}
