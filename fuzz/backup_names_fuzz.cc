// Backup numbers and names: backup_number_in on any base and entry name,
// append_suffix_within_limit on any name and suffix, both checked against
// a direct reading of their rules, and backup_name_for of every kind run
// among real numbered backups (the results must be the file's name with a
// suffix, or its shortened form, the suffix chosen by the backups present).
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "backup/backup.h"
#include "fuzz/fuzz_input.h"
#include "support/file_names.h"

namespace {

char scratch[] = "/tmp/brindle-fuzz-backup-XXXXXX";
const char *const entries[] = {"f.~1~", "f.~7~", "f.~2147483647~", "d/g.~12~", "d/g.~4294967297~"};

void remove_scratch() {
  for (const char *entry : entries) remove(entry);
  rmdir("d");
  if (chdir("/") == 0) rmdir(scratch);
}

int reference_number(const std::string &base, const std::string &entry, std::size_t base_length) {
  if (entry.size() < base_length + 2 || entry.compare(0, base_length, base, 0, base_length) != 0)
    return 0;
  std::size_t i = base_length;
  if (entry[i] != '.' || entry[i + 1] != '~') return 0;
  i += 2;
  std::uint32_t n = 0;
  for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9'; ++i) n = n * 10 + (entry[i] - '0');
  if (i + 1 != entry.size() || entry[i] != '~') return 0;
  return static_cast<int>(n);
}

std::string reference_append(const std::string &name, const std::string &suffix) {
  // Last component and its length without trailing slashes.
  std::size_t base = 0;
  if (!name.empty() && name.find_first_not_of('/') == std::string::npos) {
    base = name.size() - 1;
  } else {
    for (std::size_t p = 1; p < name.size(); ++p)
      if (name[p - 1] == '/' && name[p] != '/') base = p;
  }
  std::size_t length = name.size() - base;
  while (length > 1 && name[base + length - 1] == '/') --length;
  // Every directory this runs in (or fails to find) answers 255.
  const std::size_t limit = 255;
  if (length + suffix.size() <= limit) return name.substr(0, base + length) + suffix;
  if (length < limit) return name.substr(0, base + length) + "~";
  return name.substr(0, base + limit - 1) + "~";
}

// The suffix backup_name_for is to choose: the numbered one after the
// highest numbered backup in the file's directory, or the simple one.
std::string reference_suffix(const std::string &file, backup_type type) {
  if (type == backup_type::simple) return plain_backup_suffix;
  char *directory = directory_part(file.c_str());
  const std::string base = final_component(file.c_str());
  const std::size_t base_length = length_without_trailing_slashes(base.c_str());
  int highest = 0;
  if (DIR *stream = opendir(directory)) {
    while (const dirent *entry = readdir(stream))
      highest = std::max(highest, reference_number(base, entry->d_name, base_length));
    closedir(stream);
  }
  std::free(directory);
  if (type == backup_type::numbered_existing && highest == 0) return plain_backup_suffix;
  return ".~" + std::to_string(static_cast<int>(static_cast<std::uint32_t>(highest) + 1)) + "~";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) std::abort();
  std::atexit(remove_scratch);
  mkdir("d", 0755);
  for (const char *entry : entries)
    if (FILE *f = std::fopen(entry, "w")) std::fclose(f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::input in(data, size);
  const unsigned what = in.choice(3);
  const std::uint8_t pick = in.byte();
  const std::string first = in.until('\0');
  const std::string second = in.until('\0');

  if (what == 0) {
    // The caller always passes a length within the base.
    const std::size_t base_length = first.empty() ? 0 : pick % (first.size() + 1);
    // The entry in a block of exactly its size, so that overreading shows.
    std::unique_ptr<char[]> entry(new char[second.size() + 1]);
    std::memcpy(entry.get(), second.c_str(), second.size() + 1);
    FUZZ_CHECK(backup_number_in(first.c_str(), entry.get(), base_length) ==
               reference_number(first, second, base_length));
    return 0;
  }

  // Names under the scratch directory only.
  if (first.find("..") != std::string::npos || (!first.empty() && first[0] == '/')) return 0;
  if (what == 1) {
    std::unique_ptr<char[]> name(new char[first.size() + second.size() + 2]);
    std::memcpy(name.get(), first.c_str(), first.size() + 1);
    append_suffix_within_limit(name.get(), second.c_str(), '~');
    FUZZ_CHECK(std::string(name.get()) == reference_append(first, second));
    return 0;
  }

  const char *saved_suffix = plain_backup_suffix;
  if (pick & 4) plain_backup_suffix = second.c_str();
  static const backup_type types[] = {backup_type::simple, backup_type::numbered_existing,
                                      backup_type::numbered};
  const backup_type type = types[pick % 3];
  char *backup = backup_name_for(first.c_str(), type);
  FUZZ_CHECK(backup != nullptr);
  FUZZ_CHECK(std::string(backup) == reference_append(first, reference_suffix(first, type)));
  std::free(backup);
  plain_backup_suffix = saved_suffix;
  return 0;
}
