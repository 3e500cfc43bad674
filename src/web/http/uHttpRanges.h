#pragma once
// Range requests on static files: one byte range gives a partial answer (206 with its
// Content-Range), an unsatisfiable one 416; several ranges, another unit or a
// malformed header give the whole file, so no request can ask for more bytes than the
// file has.
//
// Usage:
//   TByteRange r;
//   switch (EvaluateRange(request.Range, body.size(), r)) { ... }
//   header("Content-Range", ContentRangeValue(r, size));
//
// Thread rules: pure functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::web {

struct TByteRange {
  std::uint64_t First = 0;  // both inclusive
  std::uint64_t Last = 0;
};

enum class TRangeVerdict {
  Whole,          // no range, several, another unit or malformed: 200 with the file
  Partial,        // 206 with range
  Unsatisfiable,  // 416
};

TRangeVerdict EvaluateRange(std::string_view header, std::uint64_t size, TByteRange& range);

// "bytes 0-99/1000" for a range, "bytes */1000" after an unsatisfiable one.
std::string ContentRangeValue(const TByteRange& range, std::uint64_t size);
std::string UnsatisfiedRangeValue(std::uint64_t size);

}  // namespace tarvo::web
