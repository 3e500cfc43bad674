/*
 * Converts text between UTF-8 and two single-byte code pages through iconv. Both public functions
 * end in Convert, which writes '?' for what it cannot carry over and clears exact when that
 * happens. Each call opens and closes its own converter, so calls share no conversion state.
 */
#include "foundation/uCodePage.h"

#include <iconv.h>

#include <cerrno>

#include "foundation/uLog.h"

namespace {

const char* IconvName(TCodePage cp) { return cp == TCodePage::Windows1250 ? "WINDOWS-1250" : "ISO-8859-2"; }

// Length of the UTF-8 sequence at p when it is well formed as to its length, else 1.
std::size_t Utf8SkipLength(const unsigned char* p, std::size_t left) {
  std::size_t n = 1;
  if (p[0] >= 0xC2 && p[0] <= 0xDF)
    n = 2;
  else if (p[0] >= 0xE0 && p[0] <= 0xEF)
    n = 3;
  else if (p[0] >= 0xF0 && p[0] <= 0xF4)
    n = 4;
  // A sequence cut off by the end of the input counts as one byte, so the caller cannot step past
  // the end.
  if (n > left) return 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 1;
  return n;
}

std::string Convert(std::string_view input, const char* from, const char* to, bool fromUtf8, bool* exact) {
  bool isExact = true;
  std::string out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Without the converter only ASCII is certain.
    LogError("CodePage", std::string("no converter from ") + from + " to " + to);
    for (unsigned char c : input) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Counted per byte: a two-byte UTF-8 character gives two marks on this path.
        out += '?';
        isExact = false;
      }
    }
    if (exact) *exact = false;
    return out;
  }

  out.resize(input.size() * 2 + 16);
  char* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  std::size_t used = 0;
  auto put = [&](char c) {
    // Growing may move the buffer, so used is an index and dst is worked out anew on each round.
    if (used == out.size()) out.resize(out.size() * 2);
    out[used++] = c;
  };
  while (inLeft > 0) {
    char* dst = out.data() + used;
    std::size_t outLeft = out.size() - used;
    // iconv advances in, inLeft and dst even when it stops early, so the next round resumes where
    // this one ended.
    const std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
    used = static_cast<std::size_t>(dst - out.data());
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ) {
      // One '?' per character: for UTF-8 input the three bytes E2 82 AC are skipped together,
      // while code page input moves on by one byte.
      const std::size_t skip =
          fromUtf8 ? Utf8SkipLength(reinterpret_cast<const unsigned char*>(in), inLeft) : std::size_t(1);
      put('?');
      in += skip;
      inLeft -= skip;
      isExact = false;
    } else {
      // EINVAL: an incomplete sequence ends the input; each of its bytes is one '?'.
      for (std::size_t i = 0; i < inLeft; ++i) put('?');
      inLeft = 0;
      isExact = false;
    }
  }
  iconv_close(cd);
  out.resize(used);
  if (exact) *exact = isExact;
  return out;
}

}  // namespace

std::string CodePageToUtf8(std::string_view bytes, TCodePage codePage, bool* exact) {
  return Convert(bytes, IconvName(codePage), "UTF-8", false, exact);
}

std::string Utf8ToCodePage(std::string_view text, TCodePage codePage, bool* exact) {
  return Convert(text, "UTF-8", IconvName(codePage), true, exact);
}
