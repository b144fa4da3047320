// The file-name helpers on any two names, checked against a direct
// reading of their rules; names_same_entry runs inside a small tree of
// real directories and links, and its fatal exit is caught.
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "support/diagnostics.h"
#include "support/file_names.h"

namespace {

char scratch[] = "/tmp/brindle-fuzz-names-XXXXXX";

void remove_scratch() {
  for (const char *entry : {"d/e", "d", "l", "dangling", "f"}) remove(entry);
  if (chdir("/") == 0) rmdir(scratch);
}

std::size_t reference_final_component(const std::string &name) {
  if (name.empty()) return 0;
  if (name.find_first_not_of('/') == std::string::npos) return name.size() - 1;
  std::size_t start = 0;
  for (std::size_t p = 1; p < name.size(); ++p)
    if (name[p - 1] == '/' && name[p] != '/') start = p;
  return start;
}

std::size_t reference_without_trailing(const std::string &name) {
  std::size_t length = name.size();
  while (length > 1 && name[length - 1] == '/') --length;
  return length;
}

std::size_t reference_directory_length(const std::string &name) {
  std::size_t length = reference_final_component(name);
  while (length > 0 && name[length - 1] == '/') --length;
  if (length > 0) return length;
  return !name.empty() && name[0] == '/' ? 1 : 0;
}

std::string reference_join(const std::string &directory, const std::string &name) {
  std::string joined = directory;
  if (!directory.empty()) {
    bool directory_slash = directory.back() == '/';
    bool name_slash = !name.empty() && name[0] == '/';
    if (directory_slash && name_slash)
      joined.pop_back();
    else if (!directory_slash && !name_slash)
      joined.push_back('/');
  }
  return joined + name.substr(0, reference_without_trailing(name));
}

void check_one(const std::string &name) {
  const char *text = name.c_str();
  const std::size_t last = reference_final_component(name);
  FUZZ_CHECK(final_component(text) == text + last);
  FUZZ_CHECK(length_without_trailing_slashes(text) == reference_without_trailing(name));
  const std::size_t directory_length = reference_directory_length(name);
  FUZZ_CHECK(directory_part_length(text) == directory_length);
  char *directory = directory_part(text);
  FUZZ_CHECK(std::string(directory) ==
             (directory_length == 0 ? std::string(".") : name.substr(0, directory_length)));
  std::free(directory);

  std::string trimmed = name;
  trim_trailing_slashes(trimmed.data());
  std::string want = name.substr(0, last + reference_without_trailing(name.substr(last)));
  FUZZ_CHECK(std::string(trimmed.c_str()) == want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::silence_diagnostics();
  // A small tree to resolve relative names in: directories, a link to one,
  // a dangling link and a file in place of a directory.
  if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) std::abort();
  std::atexit(remove_scratch);
  mkdir("d", 0755);
  mkdir("d/e", 0755);
  if (symlink("d", "l") != 0 || symlink("missing", "dangling") != 0) std::abort();
  if (FILE *f = std::fopen("f", "w")) std::fclose(f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::input in(data, size);
  const std::string a = in.until('\0');
  const std::string b = in.until('\0');
  check_one(a);
  check_one(b);

  char *joined = join_file_names(a.c_str(), b.c_str());
  FUZZ_CHECK(joined != nullptr);
  FUZZ_CHECK(std::string(joined) == reference_join(a, b));
  std::free(joined);

  // Names under the scratch tree only: absolute ones could reach any
  // directory of the machine, and stat'ing /proc or automounts is slow.
  if (a.find("..") != std::string::npos || b.find("..") != std::string::npos) return 0;
  if ((!a.empty() && a[0] == '/') || (!b.empty() && b[0] == '/')) return 0;
  std::jmp_buf exit_target;
  volatile int ended = 0;
  fuzz_exit_target = &exit_target;
  if (int status = setjmp(exit_target); status != 0) {
    ended = status - 1;
  } else {
    bool same = names_same_entry(a.c_str(), b.c_str());
    std::size_t la = reference_final_component(a), lb = reference_final_component(b);
    std::string last_a = a.substr(la, reference_without_trailing(a.substr(la)));
    std::string last_b = b.substr(lb, reference_without_trailing(b.substr(lb)));
    if (last_a != last_b) FUZZ_CHECK(!same);
    if (a == b) FUZZ_CHECK(same);
  }
  fuzz_exit_target = nullptr;
  // The only way out is the one for a directory that cannot be examined.
  FUZZ_CHECK(ended == 0 || ended == 1);
  return 0;
}
