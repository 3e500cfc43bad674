// Fuzz target for the code-page helper: any bytes convert without a crash, never
// lose characters, and what converts exactly converts back.

#include "foundation/uCodePage.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

static void Require(bool ok) {
    if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (auto cp : {TCodePage::Windows1250, TCodePage::Iso8859_2}) {
        // Single-byte code page -> UTF-8: one character per byte, every one kept.
        bool exact = true;
        const std::string utf8 = CodePageToUtf8(in, cp, &exact);
        Require(utf8.size() >= in.size());
        if (exact) {
            bool back = true;
            Require(Utf8ToCodePage(utf8, cp, &back) == in);
            Require(back);
        }
        // UTF-8 (possibly malformed) -> code page: never longer than the input.
        bool exact2 = true;
        const std::string bytes = Utf8ToCodePage(in, cp, &exact2);
        Require(bytes.size() <= in.size());
        if (exact2) Require(CodePageToUtf8(bytes, cp) == in);
    }
    return 0;
}
