// Text that nobody can guess ahead, from the kernel's random source: the
// names of files that another user must not be able to plant anything
// under, and secrets such as the web face's tokens.
#ifndef VARSTORE_PLATFORM_RANDOM_TEXT_H
#define VARSTORE_PLATFORM_RANDOM_TEXT_H

#include <cstddef>
#include <string>

namespace varstore::platform {

// 2 * bytes lowercase hex digits of fresh random bytes; "" with errno set
// when the kernel gives none.
std::string random_hex(std::size_t bytes);

}  // namespace varstore::platform

#endif
