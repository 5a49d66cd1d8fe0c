// A database handle that a tool deliberately never closes: the end of the
// process releases it, whichever way the process ends. To the leak checker
// of a sanitizer build such a handle is a leak (an optimiser may keep the
// pointer nowhere but in main's frame), and the report would turn every run
// into a failure. This tells the checker that the handle, and what hangs off
// it, is meant to outlive main; any other leak is still reported.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KEPT_OPEN_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KEPT_OPEN_LSAN 1
#endif

#ifdef KEPT_OPEN_LSAN
#include <sanitizer/lsan_interface.h>
#endif

template <class Handle>
Handle* kept_open(Handle* handle) {
#ifdef KEPT_OPEN_LSAN
  if (handle != nullptr) __lsan_ignore_object(handle);
#endif
  return handle;
}
