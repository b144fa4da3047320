// Test-only control over the allocator: counts malloc, calloc, realloc and
// operator new calls and makes a chosen one fail, so that the "out of
// memory" paths of the support library run for real, and so that code
// promised not to allocate can be shown not to.  Sanitizer builds own the allocator themselves;
// there the scope is unavailable and the tests that need it skip.
#pragma once

namespace allocation_faults {

bool available();

// While a scope is open, allocations are counted and the fail_at-th one
// (1-based; 0: none) returns null.  Only one scope at a time.  Nothing but
// the code under test should run while it is open: test assertions
// allocate too.
class scope {
 public:
  explicit scope(long fail_at = 0);
  ~scope() { stop(); }
  scope(const scope &) = delete;
  scope &operator=(const scope &) = delete;
  // Stops counting and failing; the results stay readable.
  void stop();
  long calls() const { return calls_; }
  // Of those, the calls made from this program's own code (not from inside
  // the C library, whose caches allocate on their own account).
  long own_calls() const { return own_calls_; }
  // Whether the allocation chosen to fail was reached.
  bool failed() const { return failed_; }

 private:
  bool open_ = true;
  long calls_ = 0;
  long own_calls_ = 0;
  bool failed_ = false;
};

}  // namespace allocation_faults
