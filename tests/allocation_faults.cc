/*
 * Puts counting wrappers in front of the C library's allocator and lets one chosen call return
 * null. Opening a scope resets the shared counters and turns counting on; each allocation then
 * asks allocation_fails() first, and stop() copies the totals into the scope. The counters are
 * plain globals without locking.
 */
#include "tests/allocation_faults.h"

#include <cstddef>
#include <new>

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
long own_calls_so_far = 0;
long fail_at_call = 0;

}  // namespace

extern "C" {
// Symbols the linker supplies; only their addresses matter, as the bounds of the program's own
// code.
extern const char __executable_start[];
extern const char etext[];
}

namespace {

[[maybe_unused]] bool allocation_fails(const void *caller) {
  if (!counting) return false;
  const char *at = static_cast<const char *>(caller);
  if (at >= __executable_start && at < etext) ++own_calls_so_far;
  // Counts before comparing, so with fail_at_call 3 the third call fails and the fourth succeeds;
  // 0 never matches.
  return ++calls_so_far == fail_at_call;
}

}  // namespace

#if ALLOCATION_FAULTS_REPLACE_MALLOC
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void __libc_free(void *block);

// The whole test binary allocates through these; outside a scope they only
// forward to the C library's allocator, whose free() serves the blocks as
// usual.
void *malloc(std::size_t size) noexcept {
  if (allocation_fails(__builtin_return_address(0))) return nullptr;
  return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept {
  if (allocation_fails(__builtin_return_address(0))) return nullptr;
  return __libc_calloc(count, size);
}

void *realloc(void *block, std::size_t size) noexcept {
  // Returns before the block is touched, so the caller still owns it, as after a real failure.
  if (allocation_fails(__builtin_return_address(0))) return nullptr;
  return __libc_realloc(block, size);
}
}

void *operator new(std::size_t size) {
  // Goes past malloc() above, which would count the same allocation twice. Size 0 becomes 1
  // because a null result here means failure.
  void *block = allocation_fails(__builtin_return_address(0)) ? nullptr
                                                              : __libc_malloc(size ? size : 1);
  if (block == nullptr) {
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
  return block;
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *block) noexcept { __libc_free(block); }
void operator delete[](void *block) noexcept { __libc_free(block); }
void operator delete(void *block, std::size_t) noexcept { __libc_free(block); }
void operator delete[](void *block, std::size_t) noexcept { __libc_free(block); }
#endif

namespace allocation_faults {

bool available() {
  return ALLOCATION_FAULTS_REPLACE_MALLOC != 0;
}

scope::scope(long fail_at) {
  calls_so_far = 0;
  own_calls_so_far = 0;
  fail_at_call = fail_at;
  counting = true;
}

void scope::stop() {
  // The destructor calls this again after an explicit stop(); the first results must stand.
  if (!open_) return;
  counting = false;
  open_ = false;
  calls_ = calls_so_far;
  own_calls_ = own_calls_so_far;
  // With fail_at_call 3, two calls give false and five give true.
  failed_ = fail_at_call != 0 && calls_so_far >= fail_at_call;
  fail_at_call = 0;
}

}  // namespace allocation_faults
