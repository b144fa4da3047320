// Small fixtures on the real file system: a scratch directory removed at the
// end, file helpers, a mounted tmpfs (root only) and a pseudo-terminal.
#pragma once

#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// A fresh directory under /tmp (or on the file system a test has chosen,
// see tests/file_systems.h), searchable by everybody so that runs as the
// unprivileged user can reach what the test puts inside; removed with its
// contents (mounts on it and below it are detached first) when the object
// dies.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

void write_file(const std::string &path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);       // lstat succeeds
struct stat lstat_of(const std::string &path);  // aborts the test on failure
struct stat stat_of(const std::string &path);
mode_t mode_of(const std::string &path);    // permission bits (07777) of lstat
void make_dir(const std::string &path, mode_t mode = 0755);
void make_symlink(const std::string &target, const std::string &path);
// A socket node bound at path (the socket itself is closed again).
void make_socket(const std::string &path);
void remove_tree(const std::string &path);
// Detaches every mount at `root` or below it, deepest first.
void detach_mounts(const std::string &root);
// Gives a path to the unprivileged test user.
void give_to_unprivileged(const std::string &path);
// The path with every symbolic link in it resolved, or as given when it
// cannot be.
std::string real_path(const std::string &path);
// Sets the access and modification times of `path` to the nanosecond.
void set_times(const std::string &path, const timespec &access, const timespec &modification);
// Whether two time stamps are the same to the nanosecond.
inline bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An entry below a directory: its name relative to the directory ("a",
// "a/b") and its status, as lstat gives it.
struct tree_entry {
  std::string name;
  struct stat status;
};
// Every entry below `root` (not root itself), each directory's entries in
// name order right after it, symbolic links not followed.  A directory
// that cannot be read is listed without its entries; an entry that cannot
// be examined aborts the test.
std::vector<tree_entry> tree_below(const std::string &root);

// Sets the access (or default) ACL of `path` from its short text
// ("u::rw-,u:65534:r--,g::r--,m::r--,o::---").
void set_acl(const std::string &path, const char *text, acl_type_t type = ACL_TYPE_ACCESS);
// The access (or default) ACL of `path` in that short form, with numeric
// ids; "" for an empty default ACL, "error: " and the system's text when
// it cannot be read.
std::string acl_text(const std::string &path, acl_type_t type = ACL_TYPE_ACCESS);

// The options of the mount at `where` ("rw,nosuid,..."), from the kernel's
// table; "" when nothing is mounted there.
std::string mount_options(const std::string &where);

// Opens the FIFO at `path` for writing once a reader has opened it, waiting
// `seconds` at most (a blocking open would wait for ever for a reader that
// never comes): the descriptor, blocking, or -1.
int open_fifo_for_writing(const std::string &path, int seconds = 10);

// A tmpfs of the given size (or a file system of another type that needs
// no device) mounted at `where` (which must exist) for the object's life.
// Only root can mount; check mounted() and skip otherwise.  error() says
// why it is not mounted: the failed call and its error.
class scoped_tmpfs {
 public:
  scoped_tmpfs(const std::string &where, std::string_view size = "1m",
               std::string_view type = "tmpfs");
  ~scoped_tmpfs();
  scoped_tmpfs(const scoped_tmpfs &) = delete;
  scoped_tmpfs &operator=(const scoped_tmpfs &) = delete;
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  std::string where_;
  bool mounted_ = false;
  std::string error_;
};

// A directory made the root of a small system of its own for one program,
// to be entered with chroot(): a copy of the program and of every shared
// library the dynamic loader finds for it, at the paths it found them, and
// whatever else the test puts there (its own /etc/passwd, say).  Nothing
// is mounted, so it works where the mount tree cannot be made private (a
// chroot whose / is not a mount point).  Only root may enter it.  Throws
// when the copy cannot be made.
class program_root {
 public:
  explicit program_root(const std::string &program);
  program_root(const program_root &) = delete;
  program_root &operator=(const program_root &) = delete;

  // The root as seen from outside, and a name below it.
  const std::string &path() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }
  // The program's name inside the root.
  const std::string &program() const { return program_; }
  // Directories of the copied libraries, for LD_LIBRARY_PATH: the root has
  // no cache of the loader's own.
  const std::string &library_path() const { return library_path_; }
  // The root's /proc, where a sanitizer's run-time reads its options and
  // the program's memory map.
  const scoped_tmpfs &proc() const { return *proc_; }

 private:
  temp_dir dir_;
  std::string program_;
  std::string library_path_;
  std::unique_ptr<scoped_tmpfs> proc_;
};

// A pseudo-terminal pair, both ends open for the object's life.
class pseudo_terminal {
 public:
  pseudo_terminal();
  ~pseudo_terminal();
  pseudo_terminal(const pseudo_terminal &) = delete;
  pseudo_terminal &operator=(const pseudo_terminal &) = delete;
  int controller() const { return controller_; }
  int terminal() const { return terminal_; }
  bool ok() const { return terminal_ >= 0; }

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

}  // namespace testkit
