#include "copy/same_file.h"

#include "copy/copy.h"
#include "support/file_names.h"
#include "support/same_inode.h"

namespace {

// The answer when backups are made, from the link-level statuses: the
// backup renames the destination away, so only what that rename would
// destroy is refused.
bool backup_may_go_on(const char *source_name, const struct stat &source_link,
                      const char *dest_name, const struct stat &dest_link, bool same_link,
                      const copy_settings *co) {
  // Two hard links under different names are fine; one directory entry
  // named twice is not.
  if (same_link) return !names_same_entry(source_name, dest_name);
  if (co->move_instead) return true;
  if (co->link_following == FOLLOW_NEVER) return true;
  return !(S_ISLNK(source_link.st_mode) && !S_ISLNK(dest_link.st_mode));
}

// The last test when links are not followed: whether the two names lead,
// through their links, to one file.  A name whose file cannot be examined
// is no danger.
bool followed_may_go_on(const char *source_name, const struct stat &source_link,
                        const char *dest_name, const struct stat &dest_link,
                        const copy_settings *co, bool *already_done) {
  struct stat source_followed_buffer;
  struct stat dest_followed_buffer;
  const struct stat *source_followed = &source_link;
  const struct stat *dest_followed = &dest_link;
  if (S_ISLNK(source_link.st_mode)) {
    if (stat(source_name, &source_followed_buffer) != 0) return true;
    source_followed = &source_followed_buffer;
  }
  if (S_ISLNK(dest_link.st_mode)) {
    if (stat(dest_name, &dest_followed_buffer) != 0) return true;
    dest_followed = &dest_followed_buffer;
  }
  if (!same_inode(*source_followed, *dest_followed)) return true;
  if (co->hard_link_instead) {
    *already_done = true;
    return true;
  }
  return false;
}

}  // namespace

bool check_same_file(const char *source_name, const struct stat *source_status,
                     const char *dest_name, const struct stat *dest_status, const copy_settings *co,
                     bool *already_done, bool *remove_source_name) {
  *already_done = false;
  *remove_source_name = false;

  const bool same = same_inode(*source_status, *dest_status);
  if (same && co->hard_link_instead) {
    *already_done = true;
    return true;
  }

  struct stat source_link_buffer;
  struct stat dest_link_buffer;
  const struct stat *source_link;
  const struct stat *dest_link;
  bool same_link;
  if (co->status_reader == status_nofollow) {
    // The statuses given are link-level already.
    if (S_ISLNK(source_status->st_mode) && S_ISLNK(dest_status->st_mode))
      return !names_same_entry(source_name, dest_name);
    source_link = source_status;
    dest_link = dest_status;
    same_link = same;
  } else {
    if (!same) return true;
    if (lstat(dest_name, &dest_link_buffer) != 0 || lstat(source_name, &source_link_buffer) != 0)
      return true;
    source_link = &source_link_buffer;
    dest_link = &dest_link_buffer;
    same_link = same_inode(*source_link, *dest_link);
    if (S_ISLNK(source_link->st_mode) && S_ISLNK(dest_link->st_mode) && co->remove_dest_first)
      return true;
  }

  if (co->backup_type != backup_type::none)
    return backup_may_go_on(source_name, *source_link, dest_name, *dest_link, same_link, co);

  if (co->move_instead || co->remove_dest_first) {
    // The link itself is removed or replaced; the file it leads to survives.
    if (S_ISLNK(dest_link->st_mode)) return true;
    if (same_link && dest_link->st_nlink > 1 && !names_same_entry(source_name, dest_name)) {
      if (co->move_instead) {
        *remove_source_name = true;
        *already_done = true;
      }
      return true;
    }
  }

  if (!S_ISLNK(source_link->st_mode) && !S_ISLNK(dest_link->st_mode)) {
    if (!same_inode(*source_link, *dest_link)) return true;
    if (co->hard_link_instead) {
      *already_done = true;
      return true;
    }
  }

  if (co->status_reader != status_nofollow) return false;
  return followed_may_go_on(source_name, *source_link, dest_name, *dest_link, co, already_done);
}
