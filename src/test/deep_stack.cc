#include "test/deep_stack.h"

#include <pthread.h>

#include "support/diagnostics.h"

namespace {

// What the ordinary stack is trusted with: far below the usual 8 MiB limit,
// so that a smaller limit set by the user still suffices.
constexpr std::size_t ordinary_stack_bytes = 256 * 1024;
// Room for the C library's own frames below the deepest one of `work`.
constexpr std::size_t library_reserve_bytes = 256 * 1024;

struct stack_job {
  int (*work)();
  int result;
#ifdef BRINDLE_FUZZING
  int end_status;  // status + 1 given to end_process inside work, or 0
#endif
};

void *run_job(void *argument) {
  auto *job = static_cast<stack_job *>(argument);
#ifdef BRINDLE_FUZZING
  // A jump from this thread to the caller's target would cross threads;
  // catch it here and re-raise it on the calling thread.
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
  job->result = job->work();
  fuzz_exit_target = outer;
#else
  job->result = job->work();
#endif
  return nullptr;
}

}  // namespace

int run_with_stack(std::size_t stack_bytes, int (*work)()) {
  if (stack_bytes <= ordinary_stack_bytes) return work();

  // A thread is the one portable way to run on a stack of our choosing that
  // the sanitizers also understand.  The process stays single-threaded in
  // effect: the caller only waits.
  stack_job job{work, 0
#ifdef BRINDLE_FUZZING
                ,
                0
#endif
  };
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0) memory_exhausted();
  if (pthread_attr_setstacksize(&attributes, stack_bytes + library_reserve_bytes) != 0 ||
      pthread_create(&thread, &attributes, run_job, &job) != 0)
    memory_exhausted();
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
#ifdef BRINDLE_FUZZING
  if (job.end_status != 0) end_process(job.end_status - 1);
#endif
  return job.result;
}
