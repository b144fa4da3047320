// The whole evaluator of test on an argument vector decoded from the
// input: the tokens are the input's zero-separated pieces.  File tests
// look at a small tree of real files.  A run must answer 0 or 1, or end
// with a syntax error (status 2), never crash, leak or hang; a syntax
// error's exit is caught so that one process runs many inputs.
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/diagnostics.h"
#include "test/grammar.h"

namespace {

char scratch[] = "/tmp/brindle-fuzz-test-XXXXXX";

void remove_scratch() {
  for (const char *entry : {"f", "e", "d", "l", "dangling", "p", "x"}) remove(entry);
  if (chdir("/") == 0) rmdir(scratch);
}

void make_file(const char *name, const char *content, mode_t mode) {
  if (FILE *f = std::fopen(name, "w")) {
    std::fputs(content, f);
    std::fclose(f);
  }
  chmod(name, mode);
}

// One evaluation; the status it ended with.
int evaluate(std::vector<char *> &argv) {
  std::jmp_buf exit_target;
  fuzz_exit_target = &exit_target;
  volatile int status;
  if (int ended = setjmp(exit_target); ended != 0)
    status = ended - 1;
  else
    status = evaluate_arguments(static_cast<int>(argv.size()) - 1, argv.data());
  fuzz_exit_target = nullptr;
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::silence_diagnostics();
  program_invocation_name = const_cast<char *>("test");
  failure_exit_status = 2;
  if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) std::abort();
  std::atexit(remove_scratch);
  make_file("f", "data\n", 0644);
  make_file("e", "", 0600);
  make_file("x", "#!/bin/sh\n", 04755);
  mkdir("d", 01777);
  if (symlink("f", "l") != 0 || symlink("missing", "dangling") != 0) std::abort();
  mkfifo("p", 0644);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::input in(data, size);
  std::vector<std::string> tokens;
  while (!in.empty()) tokens.push_back(in.until('\0'));

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("test"));
  for (std::string &token : tokens) argv.push_back(token.data());
  argv.push_back(nullptr);

  const int status = evaluate(argv);
  FUZZ_CHECK(status == 0 || status == 1 || status == 2);
  if (tokens.empty()) FUZZ_CHECK(status == 1);
  // One token: true exactly when it is not empty, whatever it says.
  if (tokens.size() == 1) FUZZ_CHECK(status == (tokens[0].empty() ? 1 : 0));
  // The evaluator keeps no state between runs.
  FUZZ_CHECK(evaluate(argv) == status);
  return 0;
}
