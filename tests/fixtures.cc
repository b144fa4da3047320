/*
 * Sets up files, directories, mounts and terminals for tests on the real system and takes them
 * down again. The set-up helpers report a failed call by throwing with errno's text, while the
 * clean-up ones ignore failures so that destructors can run them. A scratch directory gets its
 * path from make_scratch_directory(), and at its end its mounts are detached before its tree is
 * deleted. The root built for a program rests on the same pieces: it copies files into a scratch
 * directory and mounts a proc inside it, which has to go before the directory does.
 */
#include "tests/fixtures.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/file_systems.h"
#include "tests/harness.h"

namespace testkit {
namespace {

// Reads errno, so it must be called before anything else can overwrite the value the failed call
// left.
[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void detach_mounts(const std::string &root) {
  // Read from the kernel's table, where later mounts come later.
  std::vector<std::string> found;
  // The table is read to its end before the first unmount, since each unmount changes it.
  std::ifstream table("/proc/self/mounts");
  std::string device, where, rest;
  // Comparing with root plus a slash keeps siblings out: for /tmp/a, /tmp/a/b matches but /tmp/ab
  // does not. Inserting at the front reverses the table, so a mount made inside another is
  // detached before the one it lies on.
  while (table >> device >> where && std::getline(table, rest))
    if (where == root || where.compare(0, root.size() + 1, root + "/") == 0)
      found.insert(found.begin(), where);
  for (const std::string &m : found) umount2(m.c_str(), MNT_DETACH);
}

temp_dir::temp_dir() : path_(make_scratch_directory()) {}

temp_dir::~temp_dir() {
  // Has to come first: remove_tree skips whatever lies on another device, and a directory that is
  // still a mount point cannot be removed.
  detach_mounts(path_);
  remove_tree(path_);
}

std::string temp_dir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void write_file(const std::string &path, std::string_view content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  std::size_t done = 0;
  // write may take only part of the content, so the loop goes on from what is done; a signal that
  // interrupts it before any byte is written just means another try.
  while (done < content.size()) {
    ssize_t w = write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      close(fd);
      fail("write " + path);
    }
    done += static_cast<std::size_t>(w);
  }
  close(fd);
  // The mode given to open is cut by the umask and ignored for a file that already exists; chmod
  // sets it exactly in both cases.
  if (chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct stat lstat_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) fail("lstat " + path);
  return st;
}

struct stat stat_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) fail("stat " + path);
  return st;
}

// Masks off the file type: a regular file's 0100644 gives 0644.
mode_t mode_of(const std::string &path) { return lstat_of(path).st_mode & 07777; }

void set_times(const std::string &path, const timespec &access, const timespec &modification) {
  const timespec times[2] = {access, modification};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("utimensat " + path);
}

void set_acl(const std::string &path, const char *text, acl_type_t type) {
  acl_t acl = acl_from_text(text);
  if (acl == nullptr) fail(std::string("acl_from_text ") + text);
  const int result = acl_set_file(path.c_str(), type, acl);
  const int failure = errno;
  acl_free(acl);
  // acl_free may change errno, so the value acl_set_file left is put back for fail to report.
  errno = failure;
  if (result != 0) fail("acl_set_file " + path);
}

std::string acl_text(const std::string &path, acl_type_t type) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return std::string("error: ") + std::strerror(errno);
  char *text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  std::string result = text != nullptr ? text : "error: text";
  acl_free(text);
  acl_free(acl);
  return result;
}

std::string real_path(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

namespace {

void list_below(const std::string &root, const std::string &relative,
                std::vector<tree_entry> &entries) {
  // The names are collected and the stream closed before descending, so only one directory is open
  // at a time however deep the tree. Each directory is entered right after its own entry is added,
  // giving for example a, a/b, b.
  std::vector<std::string> names;
  if (DIR *stream = opendir((relative.empty() ? root : root + "/" + relative).c_str())) {
    while (const dirent *entry = readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string inner = relative.empty() ? name : relative + "/" + name;
    entries.push_back({inner, lstat_of(root + "/" + inner)});
    if (S_ISDIR(entries.back().status.st_mode)) list_below(root, inner, entries);
  }
}

}  // namespace

std::vector<tree_entry> tree_below(const std::string &root) {
  std::vector<tree_entry> entries;
  list_below(root, "", entries);
  return entries;
}

void make_dir(const std::string &path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0) fail("mkdir " + path);
  // mkdir applies the umask: under 077 a requested 0755 would come out as 0700.
  if (chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

void make_symlink(const std::string &target, const std::string &path) {
  if (symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path);
}

void make_socket(const std::string &path) {
  sockaddr_un address{};
  // A name as long as sun_path is refused too, because the copy below includes the terminating
  // null.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket name too long: " + path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  close(fd);
  if (bound != 0) fail("bind " + path);
}

namespace {

// Removes everything in the directory open at `fd`, and closes it.  Names
// are taken relative to their own directory, so a tree deeper than the
// limit on whole names goes as well; directories a test made unreadable or
// unwritable are opened up first; another file system mounted below is
// left alone.
void empty_directory(int fd) {
  struct stat own;
  DIR *stream = fstat(fd, &own) == 0 ? fdopendir(fd) : nullptr;
  if (stream == nullptr) {
    close(fd);
    return;
  }
  while (const dirent *entry = readdir(stream)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    // A differing device number marks a mount point, which is passed over with all it holds.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != own.st_dev) continue;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(fd, name, 0);
      continue;
    }
    // Adds the owner's rights to the present ones, so 0555 becomes 0755, and the directory can be
    // listed and its entries unlinked.
    fchmodat(fd, name, (st.st_mode & 07777) | 0700, 0);
    int inner = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The callee closes the descriptor, and the now empty directory can then be removed by name.
    if (inner >= 0) empty_directory(inner);
    unlinkat(fd, name, AT_REMOVEDIR);
  }
  // Closes fd as well, which the stream took over from fdopendir.
  closedir(stream);
}

}  // namespace

void remove_tree(const std::string &path) {
  struct stat st;
  // lstat keeps a symbolic link from being followed: the link itself is removed and its target
  // stays. A missing path is no error.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), (st.st_mode & 07777) | 0700);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) empty_directory(fd);
  }
  remove(path.c_str());
}

void give_to_unprivileged(const std::string &path) {
  if (lchown(path.c_str(), unprivileged_uid, unprivileged_gid) != 0) fail("lchown " + path);
}

namespace {

// Copies the file `from` (links followed) to the same path below `root`,
// making the missing directories.
void copy_below(const std::string &root, const std::string &from, mode_t mode) {
  // The search starts after the leading slash, so /lib/x/libc.so creates /lib and then /lib/x
  // below root, parents first.
  for (std::size_t slash = from.find('/', 1); slash != std::string::npos;
       slash = from.find('/', slash + 1)) {
    std::string parent = root + from.substr(0, slash);
    if (!exists(parent)) make_dir(parent, 0755);
  }
  write_file(root + from, read_file(from), mode);
}

}  // namespace

program_root::program_root(const std::string &program) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string is the name.
  const std::string name = program.substr(program.rfind('/') + 1);
  program_ = "/" + name;
  write_file(dir_ / name, read_file(program), 0755);
  // The loader itself lists what it loads for the program, and starts
  // nothing of it.
  run_spec spec;
  spec.argv = {name};
  spec.env = {"LD_TRACE_LOADED_OBJECTS=1"};
  run_result listed = run(program, spec);
  if (listed.status != 0)
    throw std::runtime_error("listing the libraries of " + program + " failed: " + listed.err);
  std::istringstream words(listed.out);
  std::string word;
  std::vector<std::string> directories;
  while (words >> word) {
    // In a line such as "libc.so.6 => /lib/libc.so.6 (0x7f00)" only the third word starts with a
    // slash; the loader's own absolute path is picked up the same way.
    if (word[0] != '/') continue;
    copy_below(path(), word, 0755);
    std::string directory = word.substr(0, word.rfind('/'));
    // Each directory enters the search path once, in the order first seen, and they are joined
    // with colons.
    if (std::find(directories.begin(), directories.end(), directory) == directories.end())
      directories.push_back(directory);
  }
  for (const std::string &directory : directories)
    library_path_ += (library_path_.empty() ? "" : ":") + directory;
  make_dir(dir_ / "proc", 0555);
  // proc_ is declared after dir_ and so destroyed before it, which unmounts proc before the
  // directory is removed. The empty size goes unused, as only a tmpfs is given one.
  proc_ = std::make_unique<scoped_tmpfs>(dir_ / "proc", "", "proc");
}

scoped_tmpfs::scoped_tmpfs(const std::string &where, std::string_view size, std::string_view type)
    : where_(where) {
  const std::string kind(type);
  if (!running_as_root()) {
    error_ = "only root can mount " + kind;
    return;
  }
  std::string options = kind == "tmpfs" ? "size=" + std::string(size) : "";
  mounted_ = mount(kind.c_str(), where.c_str(), kind.c_str(), 0,
                   options.empty() ? nullptr : options.c_str()) == 0;
  if (!mounted_) {
    error_ = "mount " + kind + " at " + where + ": " + std::strerror(errno);
    return;
  }
  // Lets the unprivileged user create files in the new file system; proc keeps its own mode.
  if (kind != "proc") chmod(where.c_str(), 0777);
}

scoped_tmpfs::~scoped_tmpfs() {
  if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

pseudo_terminal::pseudo_terminal() {
  // O_NOCTTY keeps the test process from acquiring the terminal as its controlling one. Any early
  // return below leaves terminal_ at -1, so ok() is false, and the destructor closes only what was
  // opened.
  controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller_ < 0) return;
  if (grantpt(controller_) != 0 || unlockpt(controller_) != 0) return;
  const char *name = ptsname(controller_);
  if (name == nullptr) return;
  terminal_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

pseudo_terminal::~pseudo_terminal() {
  if (terminal_ >= 0) close(terminal_);
  if (controller_ >= 0) close(controller_);
}

}  // namespace testkit

int testkit::open_fifo_for_writing(const std::string &path, int seconds) {
  // Without a reader, a non-blocking open for writing fails with ENXIO.
  for (int tries = seconds * 200; tries > 0; --tries) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // O_NONBLOCK served only to make the open return at once; it is cleared so that the caller's
      // writes block.
      const int flags = fcntl(fd, F_GETFL);
      if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
      close(fd);
      return -1;
    }
    if (errno != ENXIO) return -1;
    // 5 ms a try at 200 tries a second adds up to the requested wait: 10 seconds make 2000 tries.
    usleep(5000);
  }
  return -1;
}

std::string testkit::mount_options(const std::string &where) {
  std::ifstream table("/proc/self/mounts");
  std::string device, point, type, options, rest;
  while (table >> device >> point >> type >> options && std::getline(table, rest))
    if (point == where) return options;
  return "";
}
