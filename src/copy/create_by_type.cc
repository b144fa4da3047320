#include "copy/create_by_type.h"

#include <sys/stat.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "copy/attributes.h"
#include "copy/copy.h"
#include "copy/copy_entry.h"
#include "copy/copy_tables.h"
#include "copy/directory_contents.h"
#include "copy/regular_data.h"
#include "copy/replacement.h"
#include "copy/replacement_maker.h"
#include "copy/unchanged_destination.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_fd.h"
#include "support/owned_text.h"
#include "support/quote.h"
#include "support/same_inode.h"

namespace {

// A destination made: noted among this run's new files, and given its
// attributes unless it is a link.
int success_continuation(entry_state &state) {
  if (state.is_argument) note_entry(state.co->dest_table, state.to_name, nullptr);
  if (!state.keep_attributes) return 0;
  return keep_attributes_of(state);
}

int make_directory(entry_state &state) {
  const struct stat &source = state.source_status;
  const char *from_name = state.from_name;
  const char *to_name = state.to_name;
  const copy_settings *co = state.co;

  if (among_ancestors(source, state.ancestors)) {
    error(0, 0, _("cannot copy cyclic symbolic link %s"), quote_arg(from_name));
    return failure_ending(state);
  }
  const ancestor_entry self{state.ancestors, source.st_ino, source.st_dev};

  if (state.dest_is_new || !S_ISDIR(state.dest_status.st_mode)) {
    if (mkdir(to_name, source.st_mode) != 0) {
      error(0, errno, _("cannot create directory %s"), quote_arg(to_name));
      return failure_ending(state);
    }
    if (lstat(to_name, &state.dest_status) != 0) {
      error(0, errno, _("cannot stat %s"), quote_arg(to_name));
      state.delayed_failure = true;
    } else if ((state.dest_status.st_mode & S_IRWXU) != S_IRWXU) {
      // The owner must be able to fill it; the attribute step puts the
      // mode it was made with back.
      state.restore_permissions = true;
      state.restore_mode = state.dest_status.st_mode;
      if (chmod(to_name, state.dest_status.st_mode | S_IRWXU) != 0) {
        error(0, errno, _("setting permissions for %s"), quote_arg(to_name));
        return failure_ending(state);
      }
    }
    if (remember_new_directory(to_name) != 0) return failure_ending(state);
    if (co->announce_actions)
      std::printf("%s -> %s\n", quote_arg_n(0, from_name), quote_arg_n(1, to_name));
  }

  if (co->same_device_only && state.parent_device != 0 &&
      state.parent_device != static_cast<std::uint64_t>(source.st_dev))
    return 0;

  if (copy_directory_contents(from_name, to_name, state.dest_is_new, &source, &self, co,
                              state.nested_in_self) != 0)
    state.delayed_failure = true;
  return success_continuation(state);
}

int make_symbolic_link_to_source(entry_state &state) {
  const char *from_name = state.from_name;
  const char *to_name = state.to_name;
  state.keep_attributes = false;

  if (from_name[0] != '/') {
    // A relative link text is read from the link's own directory, so it
    // names the source only when that directory is the working directory.
    owned_text directory(directory_part(to_name));
    bool allowed = std::strcmp(directory.get(), ".") == 0;
    if (!allowed) {
      struct stat dot, there;
      allowed =
          stat(".", &dot) != 0 || stat(directory.get(), &there) != 0 || same_inode(dot, there);
    }
    if (!allowed) {
      error(0, 0, _("%s: can make relative symbolic links only in current directory"),
            quote_arg(to_name));
      return failure_ending(state);
    }
  }
  if (symlink(from_name, to_name) != 0) {
    error(0, errno, _("cannot create symbolic link %s to %s"), quote_arg_n(0, to_name),
          quote_arg_n(1, from_name));
    return failure_ending(state);
  }
  return success_continuation(state);
}

int make_hard_link_to_source(entry_state &state) {
  state.keep_attributes = false;
  if (link(state.from_name, state.to_name) != 0) {
    error(0, errno, _("cannot create link %s"), quote_arg(state.to_name));
    return failure_ending(state);
  }
  return success_continuation(state);
}

// Whether the existing link `name` already holds exactly `target`.
bool link_holds(const char *name, const char *target) {
  std::size_t length = std::strlen(target);
  owned_text buffer(static_cast<char *>(alloc_or_die(length + 1)));
  ssize_t got = readlink(name, buffer.get(), length + 1);
  return got >= 0 && static_cast<std::size_t>(got) == length &&
         std::memcmp(buffer.get(), target, length) == 0;
}

int copy_symbolic_link(entry_state &state) {
  const char *from_name = state.from_name;
  const char *to_name = state.to_name;
  const copy_settings *co = state.co;

  owned_text target(read_link_target(from_name));
  if (target == nullptr) {
    error(0, errno, _("cannot read symbolic link %s"), quote_arg(from_name));
    return failure_ending(state);
  }
  if (symlink(target.get(), to_name) != 0) {
    int saved = errno;
    bool forgiven = co->only_if_newer && !state.dest_is_new && S_ISLNK(state.dest_status.st_mode) &&
                    link_holds(to_name, target.get());
    target.reset();
    if (!forgiven) {
      error(0, saved, _("cannot create symbolic link %s"), quote_arg(to_name));
      return failure_ending(state);
    }
  }
  state.keep_attributes = false;

  if (co->keep_owner &&
      lchown(to_name, state.source_status.st_uid, state.source_status.st_gid) != 0 &&
      !ownership_failure_is_quiet(co, errno)) {
    error(0, errno, _("failed to preserve ownership for %s"), quote_arg(to_name));
    return failure_ending(state);
  }
  return success_continuation(state);
}

// The bits a new file, FIFO or node is made with.  When a fixed mode is
// given to it afterwards anyway, it is made with only the owner's bits of
// the source until then: install runs with umask 0, and the source's own
// bits would open the copy, for as long as its data takes, to users (and as
// a set-user-ID or set-group-ID file of the process's owner) that neither
// the source nor the final mode admits.
mode_t creation_mode(const entry_state &state) {
  const mode_t mode = state.source_status.st_mode;
  if (!state.co->apply_fixed_mode) return mode;
  return (mode & S_IFMT) | (mode & S_IRWXU);
}

// -C before the copy: whether the destination already is the file the
// open source would make.
bool left_unchanged(const entry_state &state, const finished_file &finished, int src,
                    const struct stat &src_status) {
  return state.dest_existed && !state.dest_is_link &&
         destination_is_unchanged(state.directory.fd(), state.last_name, state.dest_status,
                                  finished, to_microseconds(state.source_status.st_mtim), src,
                                  src_status);
}

// The new file made beside the destination in `file`, from the open
// source, with its data and the engine's attributes, and lent to the
// program it is made for; `compare_at_commit`: -C, for then.  0, or 1
// after a reported failure.
int make_beside(entry_state &state, pending_replacement &file, int src,
                const struct stat &src_status, const finished_file *compare_at_commit) {
  const copy_settings *co = state.co;
  const replacement_request *request = state.request;
  const bool for_a_program = request != nullptr && request->for_a_program;
  if (reach_destination_directory(state) != 0) {
    report_unmakeable(state.to_name, state.dest_existed, state.pending_backup != nullptr, errno);
    return 1;
  }
  const replacement_target target{co,
                                  state.from_name,
                                  state.to_name,
                                  state.last_name,
                                  state.is_argument != 0,
                                  state.dest_existed,
                                  state.source_status,
                                  for_a_program,
                                  compare_at_commit,
                                  request != nullptr ? request->facts : nullptr};
  replacement_maker maker(file);
  if (maker.create(target, state.directory, std::move(state.pending_backup),
                   state.backup_numbered) != 0 ||
      copy_file_data(src, src_status, file.fd(), maker.status(), state.from_name, state.to_name,
                     co) != 0)
    return 1;
  // The file is new whatever stood under the destination's name.
  state.dest_is_new = 1;
  state.dest_status = maker.status();
  // Lists of permissions and extended attributes are copied by name; the
  // rest through the descriptor, so that no other file can take the new
  // one's place in between.  Never the destination's own name: a call by
  // name on a file not yet there finds nothing, or the old file.
  char path[PATH_MAX];
  if ((co->xattr_name_pattern != nullptr || co->keep_permissions) &&
      maker.name_for_attributes(path) != 0) {
    error(0, errno, _("cannot create regular file %s"), quote_arg(state.to_name));
    return 1;
  }
  state.work_name = path;
  state.work_fd = file.fd();
  const int kept = keep_attributes_of(state);
  state.work_name = nullptr;
  state.work_fd = -1;
  if (kept != 0) return 1;
  return for_a_program ? maker.lend_to_program() : 0;
}

// make_beside, then the source closed; the failure ending when either
// fails, with nothing left of the file.
int make_and_close_source(entry_state &state, pending_replacement &file, owned_fd &src,
                          const struct stat &src_status, const finished_file *compare_at_commit) {
  int result = make_beside(state, file, src.get(), src_status, compare_at_commit);
  if (close_reporting(src.release(), state.from_name) != 0) result = 1;
  if (result == 0) return 0;
  file.discard();
  return failure_ending(state);
}

// The creation step of an entry replaced by rename: the new file made
// beside the destination, then handed to the caller of
// prepare_replacement, or put in place at once.  A destination the caller
// asked to leave alone when unchanged (-C), that is, is left alone.
int make_replacement(entry_state &state) {
  struct stat src_status;
  owned_fd src(open_examined_source(state.from_name, &state.source_status, &src_status));
  if (!src.valid()) return failure_ending(state);
  const replacement_request *request = state.request;
  // -C: from the source, now; or, for a file a program is to rewrite, from
  // what the program leaves, at commit.
  const finished_file *unchanged = request != nullptr ? request->unchanged_if : nullptr;
  const bool at_commit = request != nullptr && request->for_a_program;
  if (unchanged != nullptr && !at_commit &&
      left_unchanged(state, *unchanged, src.get(), src_status)) {
    // Left alone, it is still the file this run has made of the source: a
    // later source for the same name is refused as after a replacement.
    if (state.is_argument) note_entry(state.co->dest_table, state.to_name, &state.dest_status);
    return close_reporting(src.release(), state.from_name) == 0 ? 0 : 1;
  }

  // The caller of prepare_replacement finishes the file and commits it;
  // for copy() it is put in place at once.
  const finished_file *compare_at_commit = at_commit ? unchanged : nullptr;
  if (state.pending != nullptr)
    return make_and_close_source(state, *state.pending, src, src_status, compare_at_commit);
  pending_replacement file;
  if (make_and_close_source(state, file, src, src_status, compare_at_commit) != 0) return 1;
  return file.commit(false);
}

}  // namespace

bool among_ancestors(const struct stat &source_status, const ancestor_entry *ancestors) {
  for (const ancestor_entry *a = ancestors; a != nullptr; a = a->parent)
    if (a->inode == static_cast<std::uint64_t>(source_status.st_ino) &&
        a->device == static_cast<std::uint64_t>(source_status.st_dev))
      return true;
  return false;
}

char *read_link_target(const char *name) {
  std::size_t size = 128;
  for (;;) {
    auto *buffer = static_cast<char *>(alloc_or_die(size));
    ssize_t got = readlink(name, buffer, size);
    if (got < 0) {
      int saved = errno;
      std::free(buffer);
      errno = saved;
      return nullptr;
    }
    if (static_cast<std::size_t>(got) < size) {
      buffer[got] = '\0';
      return buffer;
    }
    std::free(buffer);
    // The last size tried is 2^30 bytes.
    if (size > static_cast<std::size_t>(INT32_MAX) / 2) memory_exhausted();
    size *= 2;
  }
}

int create_destination(entry_state &state) {
  const struct stat &source = state.source_status;
  const copy_settings *co = state.co;
  const char *to_name = state.to_name;
  const mode_t mode = source.st_mode;
  state.keep_attributes = true;
  state.delayed_failure = false;
  state.restore_permissions = false;

  if (S_ISDIR(mode)) return make_directory(state);
  if (co->symlink_instead) return make_symbolic_link_to_source(state);
  if (co->hard_link_instead) return make_hard_link_to_source(state);

  if (state.replacing) return make_replacement(state);
  if (S_ISREG(mode) || (co->special_as_regular && !S_ISLNK(mode))) {
    if (copy_regular_data(state.from_name, to_name, co, creation_mode(state), &state.dest_is_new,
                          &source) != 0)
      return failure_ending(state);
  } else if (S_ISFIFO(mode)) {
    if (mkfifo(to_name, creation_mode(state)) != 0) {
      error(0, errno, _("cannot create fifo %s"), quote_arg(to_name));
      return failure_ending(state);
    }
  } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISSOCK(mode)) {
    if (mknod(to_name, creation_mode(state), source.st_rdev) != 0) {
      error(0, errno, _("cannot create special file %s"), quote_arg(to_name));
      return failure_ending(state);
    }
  } else if (S_ISLNK(mode)) {
    return copy_symbolic_link(state);
  } else {
    error(0, 0, _("%s has unknown file type"), quote_arg(state.from_name));
    return failure_ending(state);
  }
  return success_continuation(state);
}
