/*
 * Both conversions run through one iconv loop that works in pieces of up to 256 output bytes, puts
 * a question mark where a sequence cannot be converted and goes on behind it; they differ only in
 * direction and in how many bytes a failure skips.
 */
#include "core/uCore_ModuleText.h"

#include <iconv.h>

#include <cerrno>

namespace tarvo::core {

namespace {

// Converts with iconv; an input sequence that cannot be converted is replaced by
// `bad` and skipped (one byte, or one UTF-8 character).
std::string Convert(const char* to, const char* from, const std::string& in, bool fromUtf8) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out;
  out.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char buf[256];
  while (srcLeft > 0) {
    char* dst = buf;
    std::size_t dstLeft = sizeof buf;
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    // E2BIG only means that buf is full: iconv has moved src on, so the next round continues
    // there.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += '?';
      std::size_t skip = 1;
      if (fromUtf8) {
        unsigned char c = static_cast<unsigned char>(*src);
        skip = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A character cut off at the end has fewer bytes than its lead byte announces; without
        // this clamp the unsigned srcLeft would wrap.
        if (skip > srcLeft) skip = srcLeft;
      }
      src += skip;
      srcLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string ModuleTextToUtf8(const std::string& bytes) { return Convert("UTF-8", "WINDOWS-1250", bytes, false); }

std::string Utf8ToModuleText(const std::string& text) { return Convert("WINDOWS-1250", "UTF-8", text, true); }

}  // namespace tarvo::core
