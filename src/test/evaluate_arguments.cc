#include "test/evaluate_arguments.h"

#include <cstddef>

#include "support/diagnostics.h"
#include "support/i18n.h"
#include "test/deep_stack.h"
#include "test/grammar.h"
#include "test/parse_state.h"

namespace {

// Parentheses nest the grammar once per "(" token, so the stack an
// expression needs grows with its token count.  Measured on the deepest
// form, one "(" per level: under 128 bytes a token optimised, about 260
// unoptimised, more with sanitizers.  These bounds leave fourfold room.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRINDLE_SANITIZED_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(BRINDLE_SANITIZED_FRAMES)
constexpr std::size_t stack_bytes_per_token = 2048;
#elif defined(__OPTIMIZE__)
constexpr std::size_t stack_bytes_per_token = 512;
#else
constexpr std::size_t stack_bytes_per_token = 1024;
#endif

int evaluate_whole_expression() {
  bool value = evaluate_by_count(arg_count - 1);
  if (arg_pos != arg_count) syntax_error("%s", _("too many arguments"));
  return value ? 0 : 1;
}

}  // namespace

int evaluate_arguments(int argc, char **argv) {
  arg_vector = argv;
  arg_count = argc;
  arg_pos = 1;
  if (arg_count < 2) return 1;
  return run_with_stack(static_cast<std::size_t>(arg_count) * stack_bytes_per_token,
                        evaluate_whole_expression);
}
