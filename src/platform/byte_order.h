// Integers of the variable file and of the wire are little-endian; the
// conversion lives with the rest of the encoding in common/wire_format.h.
#ifndef VARSTORE_PLATFORM_BYTE_ORDER_H
#define VARSTORE_PLATFORM_BYTE_ORDER_H

#include "common/wire_format.h"

using varstore::common::little_endian;

#endif
