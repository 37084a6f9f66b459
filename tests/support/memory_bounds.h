// What a test of resident memory may hold a process to under each build.
#ifndef VARSTORE_TESTS_SUPPORT_MEMORY_BOUNDS_H
#define VARSTORE_TESTS_SUPPORT_MEMORY_BOUNDS_H

namespace memory_bounds {

// Under ThreadSanitizer the resident memory is mostly the sanitizer's own
// (shadow memory and the history of every synchronisation it has seen),
// which grows with the work done, not with what the server keeps: there the
// rounds still run and their figures are printed, but not held to a bound.
// The normal build and AddressSanitizer (with its leak check) hold it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsTheServers = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kMemoryIsTheServers = false;
#else
inline constexpr bool kMemoryIsTheServers = true;
#endif
#else
inline constexpr bool kMemoryIsTheServers = true;
#endif

// AddressSanitizer pads every block and keeps freed memory in its
// quarantine: resident memory is held to bounds with twice the margin there,
// and is not expected to go back when clients leave.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
inline constexpr bool kFreedMemoryGoesBack = kMemoryIsTheServers && !kUnderAddressSanitizer;
inline constexpr long kMarginFactor = kUnderAddressSanitizer ? 2 : 1;

}  // namespace memory_bounds

#endif
