/*
 * Counts the process's malloc and calloc calls while a scope is open and makes one chosen call
 * return null, so that tests can reach out-of-memory paths. The counters are shared by the whole
 * process, and each new scope restarts them.
 */
#include "support/allocation_faults_test.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATION_FAULTS_REPLACE_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define ALLOCATION_FAULTS_REPLACE_MALLOC 0
#endif
#endif
#ifndef ALLOCATION_FAULTS_REPLACE_MALLOC
#define ALLOCATION_FAULTS_REPLACE_MALLOC 1
#endif

namespace {

bool counting = false;
long calls_so_far = 0;
long fail_at_call = 0;

[[maybe_unused]] bool allocation_fails() {
  if (!counting) return false;
  // Only the call whose number equals the target fails: with 2, the first succeeds, the second
  // returns null and the third succeeds again. A target of 0 never matches, since the first call
  // counts as 1.
  return ++calls_so_far == fail_at_call;
}

}  // namespace

#if ALLOCATION_FAULTS_REPLACE_MALLOC
extern "C" {
// glibc's own entry points, called so that the replacements below do not call themselves.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);

// The whole test binary allocates through these; outside a scope they only
// forward to the C library's allocator, whose free() serves the blocks as
// usual.
void *malloc(std::size_t size) noexcept {
  if (allocation_fails()) return nullptr;
  return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept {
  if (allocation_fails()) return nullptr;
  return __libc_calloc(count, size);
}
}
#endif

namespace allocation_faults {

bool available() {
  return ALLOCATION_FAULTS_REPLACE_MALLOC != 0;
}

scope::scope(long fail_at) {
  calls_so_far = 0;
  fail_at_call = fail_at;
  counting = true;
}

void scope::stop() {
  if (!open_) return;
  counting = false;
  open_ = false;
  calls_ = calls_so_far;
  failed_ = fail_at_call != 0 && calls_so_far >= fail_at_call;
  fail_at_call = 0;
}

}  // namespace allocation_faults
