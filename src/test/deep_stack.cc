#include "test/deep_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/diagnostics.h"

namespace {

// What the ordinary stack is trusted with: far below the usual 8 MiB limit,
// so that a smaller limit set by the user still suffices.
constexpr std::size_t ordinary_stack_bytes = 256 * 1024;
// Room for the C library's frames below the deepest one of `work`, and for
// the thread's own descriptor and thread-local storage, which the C library
// places at the top of a stack it is given.
constexpr std::size_t library_reserve_bytes = 256 * 1024;

struct stack_job {
  int (*work)(void *context);
  void *context;
  int result = 0;
  int end_status = 0;  // fuzzing builds: status + 1 given to end_process inside work
};

void *run_job(void *argument) {
  auto *job = static_cast<stack_job *>(argument);
#ifdef BRINDLE_FUZZING
  // A jump from this thread to the caller's target would cross threads;
  // catch it here and raise it again on the calling thread.
  std::jmp_buf *outer = fuzz_exit_target;
  std::jmp_buf here;
  if (outer != nullptr) {
    if (int status = setjmp(here)) {
      job->end_status = status;
      fuzz_exit_target = outer;
      return nullptr;
    }
    fuzz_exit_target = &here;
  }
  job->result = job->work(job->context);
  fuzz_exit_target = outer;
#else
  job->result = job->work(job->context);
#endif
  return nullptr;
}

// An anonymous mapping with an inaccessible guard page below it.  It is
// reserved, not committed: only the pages a deep expression touches cost
// memory, so a generous size is cheap.
struct stack_mapping {
  void *base = MAP_FAILED;
  std::size_t length = 0;
  std::size_t guard = 0;

  explicit stack_mapping(std::size_t usable) {
    guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    usable = (usable + guard - 1) / guard * guard;
    length = usable + guard;
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base != MAP_FAILED && mprotect(base, guard, PROT_NONE) != 0) {
      munmap(base, length);
      base = MAP_FAILED;
    }
  }
  ~stack_mapping() {
    if (base != MAP_FAILED) munmap(base, length);
  }
  stack_mapping(const stack_mapping &) = delete;
  stack_mapping &operator=(const stack_mapping &) = delete;

  bool ok() const { return base != MAP_FAILED; }
  void *usable_base() const { return static_cast<char *>(base) + guard; }
  std::size_t usable_length() const { return length - guard; }
};

}  // namespace

int run_with_stack(std::size_t stack_bytes, int (*work)(void *context), void *context) {
  if (stack_bytes <= ordinary_stack_bytes) return work(context);

  // A thread is the one portable way to run on a stack of our choosing that
  // the sanitizers also understand.  The process stays single-threaded in
  // effect: the caller only waits.
  stack_job job{work, context};
  {
    stack_mapping stack(stack_bytes + library_reserve_bytes);
    if (!stack.ok()) memory_exhausted();
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0) memory_exhausted();
    if (pthread_attr_setstack(&attributes, stack.usable_base(), stack.usable_length()) != 0 ||
        pthread_create(&thread, &attributes, run_job, &job) != 0)
      memory_exhausted();
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
  }
#ifdef BRINDLE_FUZZING
  // Only now that the stack is unmapped: the jump skips every destructor of
  // this frame, and one process runs many inputs.
  if (job.end_status != 0) end_process(job.end_status - 1);
#endif
  return job.result;
}
