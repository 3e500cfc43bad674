#include "core/uDataArrayTypes.h"

// The element types the program uses, compiled once here.
template class TArrayT<bool>;
template class TArrayT<std::uint32_t>;
template class TArrayT<double>;
