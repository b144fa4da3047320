/*
 * Turns the text of a file mode into a linked list of steps and replays that list over a starting
 * mode. compile_mode_spec first tries the text as an octal number and hands whatever does not
 * parse to compile_symbolic, which gathers steps in a step_builder. The umask is read during
 * compilation and worked into the scopes where the options ask for it, so a finished list no
 * longer depends on it. apply_mode_steps walks the list in order, each step acting on what the
 * earlier ones left.
 */
#include "modes/mode_spec.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "support/xstrtoul.h"

namespace {

constexpr mode_t all_bits = 07777;
constexpr mode_t user_class = 0700;
constexpr mode_t group_class = 0070;
constexpr mode_t other_class = 0007;
constexpr mode_t read_bits = 0444;
constexpr mode_t write_bits = 0222;
constexpr mode_t exec_bits = 0111;

mode_step *new_step(char action, mode_t scope) {
  auto *step = static_cast<mode_step *>(std::malloc(sizeof(mode_step)));
  if (step == nullptr) return nullptr;
  step->action = action;
  step->modifiers = 0;
  step->scope = scope;
  step->bits = 0;
  step->link = nullptr;
  return step;
}

bool is_operator(char c) {
  return c == '+' || c == '-' || c == '=';
}

int umask_option_of(char op) {
  switch (op) {
    case '=':
      return UMASK_ON_SET;
    case '+':
      return UMASK_ON_ADD;
    default:
      return UMASK_ON_REMOVE;
  }
}

// The umask without changing it: umask() can only be read by setting it.
mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A list under construction, released unless handed out.
class step_builder {
 public:
  step_builder() = default;
  step_builder(const step_builder &) = delete;
  step_builder &operator=(const step_builder &) = delete;
  // Frees the partial list on the early returns of compile_symbolic; after take() the head is null
  // and nothing is freed.
  ~step_builder() { release_mode_steps(head_); }

  // false when the step could not be allocated.
  bool add(mode_step *step) {
    if (step == nullptr) return false;
    append_step(&head_, &tail_, step);
    return true;
  }
  mode_step *tail() const { return tail_; }
  mode_step *take() {
    mode_step *list = head_;
    head_ = tail_ = nullptr;
    return list;
  }

 private:
  mode_step *head_ = nullptr;
  mode_step *tail_ = nullptr;
};

enum class letters_result { ok, invalid };

// Permission letters after an operator, each changing `step`; *p ends at
// the first character that is not one.
letters_result read_permission_letters(const char *&p, mode_step *step) {
  // In the switch, continue moves on to the next letter, while break leads to the copy handling
  // below it.
  for (;; ++p) {
    mode_t copy_class;
    switch (*p) {
      case 'r':
        step->bits |= step->scope & read_bits;
        continue;
      case 'w':
        step->bits |= step->scope & write_bits;
        continue;
      case 'x':
        step->bits |= step->scope & exec_bits;
        continue;
      case 'X':
        step->modifiers |= CONDITIONAL_EXEC;
        step->bits |= step->scope & exec_bits;
        continue;
      case 's':
        step->bits |= step->scope & 06000;
        continue;
      case 't':
        step->bits |= step->scope & 01000;
        continue;
      case 'u':
        copy_class = user_class;
        break;
      case 'g':
        copy_class = group_class;
        break;
      case 'o':
        copy_class = other_class;
        break;
      default:
        return letters_result::ok;
    }
    // A copy letter names the whole source of the step's bits, so it can
    // only come first.
    if (step->bits != 0) return letters_result::invalid;
    // Not cut to the scope here, since the source may lie outside it, as in g=u; copied_value
    // applies the scope.
    step->bits = copy_class;
    step->modifiers |= COPY_CLASS;
  }
}

mode_step *compile_symbolic(const char *text, int options) {
  const mode_t mask = current_umask();
  step_builder list;
  const char *p = text;

  for (;;) {
    // Each class brings its own special bit, so u+s yields 04000 while o+s yields nothing: 01007 &
    // 06000 is 0.
    mode_t who = 0;
    for (;; ++p) {
      if (*p == 'u')
        who |= 04700;
      else if (*p == 'g')
        who |= 02070;
      else if (*p == 'o')
        who |= 01007;
      else if (*p == 'a')
        who |= 07777;
      else
        break;
    }
    const bool options_apply = who == 0;
    const mode_t base_scope = options_apply ? all_bits : who;

    while (is_operator(*p)) {
      const char op = *p++;
      // The masked step added below spares the umask bits, so they are cleared first. With umask
      // 022, =rw on 0777 would otherwise give 0022 | 0644 = 0666 instead of 0644.
      if (options_apply && op == '=' && (options & UMASK_ON_SET) != 0) {
        if (!list.add(new_set_step(0))) return SPEC_NO_MEMORY;
      }
      mode_t scope = base_scope;
      // With umask 027 and UMASK_ON_ADD, +rwx gets scope 07750 and so bits 0750.
      if (options_apply && (options & umask_option_of(op)) != 0) scope &= ~mask;
      if (!list.add(new_step(op, scope))) return SPEC_NO_MEMORY;
      if (read_permission_letters(p, list.tail()) != letters_result::ok) return SPEC_INVALID;
    }

    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != '\0') return SPEC_INVALID;
    break;
  }
  return list.take();  // null, i.e. SPEC_INVALID, when nothing was built
}

// The class a copy step copies from: the first class its mask touches.
mode_t source_class(mode_t bits) {
  if ((bits & user_class) != 0) return user_class;
  if ((bits & group_class) != 0) return group_class;
  if ((bits & other_class) != 0) return other_class;
  return 0;
}

// Spreads each permission found in the source class over all three classes, then keeps what the
// scope allows. For g=u on 0750, taken is 0700, value grows to 0777, and scope 02070 leaves 0070.
mode_t copied_value(mode_t current, const mode_step &step) {
  mode_t taken = current & step.bits;
  mode_t from = source_class(step.bits);
  mode_t value = taken;
  if ((taken & from & read_bits) != 0) value |= read_bits;
  if ((taken & from & write_bits) != 0) value |= write_bits;
  if ((taken & from & exec_bits) != 0) value |= exec_bits;
  return value & step.scope;
}

}  // namespace

mode_step *new_set_step(mode_t value) {
  mode_step *step = new_step('=', all_bits);
  if (step != nullptr) step->bits = value;
  return step;
}

// An empty list is recognised by *head alone, and *tail is not read then. The step must be single
// with a null link, because it becomes the tail as it is.
void append_step(mode_step **head, mode_step **tail, mode_step *step) {
  if (*head == nullptr)
    *head = step;
  else
    (*tail)->link = step;
  *tail = step;
}

void release_mode_steps(mode_step *list) {
  // The marker is not null, so the loop would follow it as a pointer.
  if (list == SPEC_NO_MEMORY) return;
  while (list != nullptr) {
    mode_step *next = list->link;
    std::free(list);
    list = next;
  }
}

mode_step *compile_mode_spec(const char *text, int options) {
  std::uint32_t value;
  if (xstrtoul(text, nullptr, 8, &value, "") == PARSE_OK) {
    if ((value & ~all_bits) != 0) return SPEC_INVALID;
    mode_step *step = new_set_step(value);
    // A plain null would read as SPEC_INVALID.
    return step != nullptr ? step : SPEC_NO_MEMORY;
  }
  return compile_symbolic(text, options);
}

mode_t apply_mode_steps(mode_t old_mode, const mode_step *list) {
  const bool directory = S_ISDIR(old_mode);
  mode_t current = old_mode & all_bits;
  for (const mode_step *step = list; step != nullptr; step = step->link) {
    mode_t value;
    if ((step->modifiers & COPY_CLASS) != 0) {
      value = copied_value(current, *step);
    } else {
      value = step->bits;
      // X looks at the current bits, not old_mode: u+x,a+X on a file of 0644 gives 0744, then
      // 0755.
      if ((step->modifiers & CONDITIONAL_EXEC) != 0 && !directory && (current & exec_bits) == 0)
        value &= ~exec_bits;
    }
    switch (step->action) {
      case '+':
        current |= value;
        break;
      case '-':
        current &= ~value;
        break;
      case '=':
        // Clears the whole scope, special bits included: u= on 07777 leaves 03077.
        current = (current & ~step->scope) | value;
        break;
      default:
        break;
    }
  }
  return current & all_bits;
}
