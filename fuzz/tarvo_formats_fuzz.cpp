// Fuzz target for the identification and value parsers: any bytes a module sends
// are parsed without a crash, and values that parse survive their encoding.

#include "protocol/uTarvo.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Hands the same raw bytes to one parser after another; a broken rule aborts, which the fuzzing
// engine sees as a crash. Bit states and thermostats are also encoded again and compared.
static void Require(bool ok) {
    if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    TKorvelInfo korvel;
    std::vector<std::string> other;
    ParseKorvelInfo(in, korvel, &other);
    std::set<int> formats;
    ParseFormatsItem(in, formats);
    ParseVersionItem(in, korvel);
    TTarvoInfo tarvo;
    ParseTarvoInfo(in, tarvo);

    // Eight states per byte: 3 bytes fill 24 states exactly, while the 25 of tooMany must be
    // refused.
    TTarvoIOArray states(size * 8);
    Require(BitsToIOArray(in, states));
    Require(IOArrayToBits(states) == in);
    TTarvoIOArray tooMany(size * 8 + 1, true);
    Require(!BitsToIOArray(in, tooMany));
    ParseIOBits(in, states, static_cast<int>(size % 130));

    // Gives 0 to 69, and the size test keeps empty input from reading data[0].
    const int index = size ? data[0] % 70 : 0;
    TTarvoCounterValue counter;
    ParseCounterValue(in, index, counter);
    std::uint8_t mode = 0;
    FindCounterMode(in, static_cast<std::uint8_t>(index), mode);

    double temperature = 0;
    ParseTemperature(in, temperature);
    std::string name;
    ParseName(in, name);

    TTarvoThermostat thermostat;
    if (ParseThermostat(in, thermostat)) {
        TTarvoThermostat again;
        Require(ParseThermostat(ThermostatData(thermostat), again));
        // Compares the two encodings, not the input, so input that parses need not be in the
        // encoder's own form.
        Require(ThermostatData(again) == ThermostatData(thermostat));
    }
    bool a = false, b = false;
    std::uint8_t value = 0;
    ParseOutputMode(in, a, b, value);
    return 0;
}
