#include "tests/file_systems.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "tests/harness.h"
#include "tests/locale_fixture.h"

namespace testkit {

const char *name_of(file_system kind) {
  switch (kind) {
    case file_system::usual:
      return "usual";
    case file_system::ext4:
      return "ext4";
    case file_system::xfs:
      return "xfs";
    case file_system::btrfs:
      return "btrfs";
    case file_system::tmpfs:
      return "tmpfs";
    case file_system::overlay:
      return "overlay";
  }
  return "?";
}

namespace {

// How a kind on a loop image is made.
struct image_recipe {
  const char *mkfs;     // the program that makes it
  const char *package;  // Debian's package of that program
  off_t size;           // of the image, which stays sparse
  std::vector<std::string> options;
};

image_recipe image_recipe_of(file_system kind) {
  switch (kind) {
    case file_system::ext4:
      // The usual block and inode sizes of a larger file system, not those
      // mkfs gives a small one.
      return {"mkfs.ext4", "e2fsprogs", off_t{128} << 20, {"-q", "-T", "default"}};
    case file_system::xfs:
      // mkfs.xfs makes nothing smaller.
      return {"mkfs.xfs", "xfsprogs", off_t{300} << 20, {"-q"}};
    case file_system::btrfs:
      // A little more than its default profiles need.
      return {"mkfs.btrfs", "btrfs-progs", off_t{128} << 20, {"-q"}};
    default:
      return {nullptr, nullptr, 0, {}};
  }
}

// What asking for a kind gave this process.
struct mount_outcome {
  std::string root;  // where temp_dir makes its directories; "" when not mounted
  std::string why_not;
  bool impossible_here = false;
};

// Errors that say this machine does not let the tests do it (a container
// without the rights or the devices, a kernel without the file system),
// not that the set-up is wrong.
bool lacking_here(int error) {
  return error == ENOENT || error == ENODEV || error == ENXIO || error == EPERM ||
         error == EACCES || error == ENOTTY || error == ENOSYS;
}

std::string error_text(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

// A descriptor closed when the object dies.
struct closing {
  int fd;
  ~closing() {
    if (fd >= 0) close(fd);
  }
};

// Where the directory of every file system of a process lies: the name
// begins with this.
constexpr const char *area_prefix = "brindle-fs-";

// Removes the directories of file systems that processes killed before
// their clean-up left behind (and detaches whatever is still mounted
// there): those whose lock nobody holds any more.  A process writes its
// lock file only once it holds the lock, so an empty one may be a
// process's that is about to take it, unless it is old.
void remove_left_areas() {
  DIR *tmp = opendir("/tmp");
  if (tmp == nullptr) return;
  std::vector<std::string> left;
  while (const dirent *entry = readdir(tmp))
    if (std::strncmp(entry->d_name, area_prefix, std::strlen(area_prefix)) == 0)
      left.push_back(std::string("/tmp/") + entry->d_name);
  closedir(tmp);
  for (const std::string &area : left) {
    struct stat status;
    if (lstat(area.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0)
      continue;
    const bool old = status.st_mtime < std::time(nullptr) - 3600;
    const int lock = open((area + "/lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0) {
      // Killed between making its directory and its lock, long ago.
      if (errno == ENOENT && old) remove_tree(area);
      continue;
    }
    struct stat held;
    if (flock(lock, LOCK_EX | LOCK_NB) == 0 && fstat(lock, &held) == 0 &&
        (held.st_size > 0 || old)) {
      detach_mounts(area);
      remove_tree(area);
    }
    close(lock);
  }
}

// From here on, mounts this process makes vanish with it however it ends,
// and nobody else sees them: it moves to a mount namespace of its own,
// whose mounts propagate nowhere.  False where that cannot be (a root that
// is no mount point, as in a chroot): the process then stays where it was.
// The threads started later, and the children, go with it.
bool enter_private_mount_namespace() {
  const int original = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (original < 0) return false;
  bool entered = unshare(CLONE_NEWNS) == 0;
  if (entered && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Its mounts would still reach the namespace it came from, and stay
    // there after the process: back to that one.
    entered = false;
    setns(original, CLONE_NEWNS);
  }
  close(original);
  return entered;
}

// An overlay made for one temp_dir: mounted at `merged` (the temp_dir's
// own path), with its layers in `layers`.
struct overlay_directory {
  std::string merged;
  std::string layers;
  int uppers = 0;  // upper-0 .. upper-(uppers - 1); the last is in use
  std::string upper(int n) const { return layers + "/upper-" + std::to_string(n); }
  std::string work(int n) const { return layers + "/work-" + std::to_string(n); }
};

// The file systems of this process, each mounted the first time it is
// asked for, all in one directory under /tmp that the process holds a lock
// on while it lives; unmounted and removed at its exit.
class process_file_systems {
 public:
  static process_file_systems &get() {
    static process_file_systems the_one;
    return the_one;
  }

  const mount_outcome &outcome(file_system kind) {
    auto found = outcomes_.find(kind);
    if (found == outcomes_.end()) found = outcomes_.emplace(kind, mount_kind(kind)).first;
    return found->second;
  }

  // A new directory on the overlay kind, whose root is `root`: an overlay
  // of its own, with an empty lower layer so far.
  std::string make_overlay_directory(const std::string &root);
  // The overlay of the directory `path`, or none.
  overlay_directory *overlay_at(const std::string &path) {
    for (overlay_directory &o : overlays_)
      if (o.merged == path) return &o;
    return nullptr;
  }

  ~process_file_systems() {
    // A forked child that ends through exit() leaves them alone.
    if (getpid() != owner_ || area_.empty()) return;
    detach_mounts(area_);
    remove_tree(area_);
    if (lock_ >= 0) close(lock_);
  }

 private:
  process_file_systems() : owner_(getpid()) {}
  process_file_systems(const process_file_systems &) = delete;
  process_file_systems &operator=(const process_file_systems &) = delete;

  mount_outcome mount_kind(file_system kind);
  std::string make_area();
  std::string mount_image(file_system kind, const std::string &where, mount_outcome &outcome);
  std::string mount_tmpfs(const std::string &where, const char *size);

  pid_t owner_;
  bool started_ = false;  // the left areas removed, the namespace entered
  std::string area_;
  int lock_ = -1;
  std::string images_;  // a tmpfs holding the images while they are made
  std::map<file_system, mount_outcome> outcomes_;
  std::vector<overlay_directory> overlays_;
};

// Makes this process's directory: "" or what failed.
std::string process_file_systems::make_area() {
  if (!area_.empty()) return "";
  if (!started_) {
    remove_left_areas();
    enter_private_mount_namespace();
    started_ = true;
  }
  char pattern[] = "/tmp/brindle-fs-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return error_text("mkdtemp /tmp/brindle-fs-XXXXXX");
  const std::string area = pattern;
  // The unprivileged user reaches the file systems through it.
  if (chmod(area.c_str(), 0755) != 0) return error_text("chmod " + area);
  lock_ = open((area + "/lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string owner = std::to_string(getpid()) + "\n";
  if (lock_ < 0 || flock(lock_, LOCK_EX) != 0 ||
      write(lock_, owner.data(), owner.size()) != static_cast<ssize_t>(owner.size()))
    return error_text("lock in " + area);
  area_ = area;
  return "";
}

std::string process_file_systems::mount_tmpfs(const std::string &where, const char *size) {
  if (mkdir(where.c_str(), 0755) != 0) return error_text("mkdir " + where);
  const std::string options = std::string("size=") + size;
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return error_text("mount tmpfs at " + where);
  if (chmod(where.c_str(), 0755) != 0) return error_text("chmod " + where);
  return "";
}

// Makes the kind's file system on a sparse image, attaches that to a loop
// device that lets it go by itself once unmounted, and mounts it at
// `where`: "" or what failed, with outcome.impossible_here set where this
// machine lacks something.
std::string process_file_systems::mount_image(file_system kind, const std::string &where,
                                              mount_outcome &outcome) {
  const image_recipe recipe = image_recipe_of(kind);
  const std::string mkfs = find_command(recipe.mkfs);
  if (mkfs.empty()) {
    outcome.impossible_here = true;
    return std::string("no ") + recipe.mkfs + " on this machine (Debian's package " +
           recipe.package + " has it)";
  }
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    outcome.impossible_here = lacking_here(errno);
    return error_text("no loop devices here: /dev/loop-control");
  }
  const closing control_closed{control};
  // The images lie in memory: a new xfs writes its whole log, 64 MiB, and
  // the disk need not take that for each test program.
  if (images_.empty()) {
    const std::string failed = mount_tmpfs(area_ + "/images", "2g");
    if (!failed.empty()) return failed;
    images_ = area_ + "/images";
  }
  const std::string image = images_ + "/" + name_of(kind) + ".img";
  const int image_fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (image_fd < 0) return error_text("open " + image);
  const closing image_closed{image_fd};
  if (ftruncate(image_fd, recipe.size) != 0) return error_text("ftruncate " + image);

  run_spec spec;
  spec.argv = {mkfs};
  spec.argv.insert(spec.argv.end(), recipe.options.begin(), recipe.options.end());
  spec.argv.push_back(image);
  spec.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  const run_result made = run(mkfs, spec);
  if (made.status != 0)
    return mkfs + " failed (status " + std::to_string(made.status) + "): " + made.err;

  // Another process may take the free device first: then the next one.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      outcome.impossible_here = lacking_here(errno);
      return error_text("no loop devices here: LOOP_CTL_GET_FREE");
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      outcome.impossible_here = lacking_here(errno);
      return error_text("open " + device);
    }
    const closing loop_closed{loop};
    loop_config config{};
    config.fd = static_cast<__u32>(image_fd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    int attached = ioctl(loop, LOOP_CONFIGURE, &config);
    if (attached != 0 && (errno == EINVAL || errno == ENOTTY)) {
      // A kernel older than LOOP_CONFIGURE.
      attached = ioctl(loop, LOOP_SET_FD, image_fd);
      if (attached == 0) {
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        attached = ioctl(loop, LOOP_SET_STATUS64, &info);
        if (attached != 0) ioctl(loop, LOOP_CLR_FD, 0);
      }
    }
    if (attached != 0 && errno == EBUSY) continue;
    if (attached != 0) {
      outcome.impossible_here = lacking_here(errno);
      return error_text("attaching " + image + " to " + device);
    }
    if (mkdir(where.c_str(), 0755) != 0) return error_text("mkdir " + where);
    // The device lets the image go when the file system is unmounted,
    // once this descriptor is closed as well.
    if (mount(device.c_str(), where.c_str(), name_of(kind), 0, nullptr) != 0) {
      outcome.impossible_here = errno == ENODEV;
      return error_text(std::string("mount ") + name_of(kind) + " at " + where);
    }
    // The device holds the image now.
    unlink(image.c_str());
    if (chmod(where.c_str(), 0755) != 0) return error_text("chmod " + where);
    return "";
  }
  return "every free loop device was taken by others first";
}

mount_outcome process_file_systems::mount_kind(file_system kind) {
  mount_outcome outcome;
  if (!running_as_root()) {
    outcome.why_not = std::string(name_of(kind)) + ": mounting a file system needs root";
    outcome.impossible_here = true;
    return outcome;
  }
  std::string failed = make_area();
  const std::string where = area_ + "/" + name_of(kind);
  if (!failed.empty()) {
    // Nothing mounted.
  } else if (kind == file_system::tmpfs || kind == file_system::overlay) {
    failed = mount_tmpfs(where, "1g");
    if (failed.empty() && kind == file_system::overlay) {
      // Whether the kernel makes overlays at all.
      const std::string probe = where + "/.probe";
      for (const std::string &name : {probe, probe + "/lower", probe + "/upper", probe + "/work"})
        mkdir(name.c_str(), 0755);
      const std::string options =
          "lowerdir=" + probe + "/lower,upperdir=" + probe + "/upper,workdir=" + probe + "/work";
      if (mount("overlay", (probe + "/lower").c_str(), "overlay", 0, options.c_str()) != 0) {
        outcome.impossible_here = errno == ENODEV;
        failed = error_text("mount overlay");
      } else {
        umount2((probe + "/lower").c_str(), MNT_DETACH);
      }
      remove_tree(probe);
    }
  } else {
    failed = mount_image(kind, where, outcome);
  }
  if (failed.empty()) {
    outcome.root = where;
  } else {
    outcome.why_not = std::string(name_of(kind)) + ": " + failed;
  }
  return outcome;
}

std::string process_file_systems::make_overlay_directory(const std::string &root) {
  // The layers of the overlays of temp_dirs gone since.
  for (auto o = overlays_.begin(); o != overlays_.end();) {
    if (exists(o->merged)) {
      ++o;
      continue;
    }
    remove_tree(o->layers);
    o = overlays_.erase(o);
  }
  std::string pattern = root + "/brindle-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(error_text("mkdtemp " + pattern));
  overlay_directory o;
  o.merged = pattern;
  o.layers = root + "/.layers/" + o.merged.substr(root.size() + 1);
  for (const std::string &name : {root + "/.layers", o.layers, o.upper(0), o.work(0)})
    if (mkdir(name.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error(error_text("mkdir " + name));
  // The root of the overlay is the upper layer's.
  if (chmod(o.upper(0).c_str(), 0755) != 0)
    throw std::runtime_error(error_text("chmod " + o.upper(0)));
  const std::string options =
      "lowerdir=" + o.merged + ",upperdir=" + o.upper(0) + ",workdir=" + o.work(0);
  if (mount("overlay", o.merged.c_str(), "overlay", 0, options.c_str()) != 0)
    throw std::runtime_error(error_text("mount overlay at " + o.merged));
  o.uppers = 1;
  overlays_.push_back(o);
  return o.merged;
}

// Where temp_dir makes its directories now.
struct scratch_place {
  file_system kind = file_system::usual;
  std::string root = "/tmp";
};

scratch_place &current_place() {
  static scratch_place place;
  return place;
}

}  // namespace

scratch_on::scratch_on(file_system kind) {
  if (current_place().kind != file_system::usual)
    throw std::logic_error("scratch directories are on one file system at a time");
  if (kind == file_system::usual) return;
  const mount_outcome &m = process_file_systems::get().outcome(kind);
  if (m.root.empty()) {
    why_not_ = m.why_not;
    impossible_here_ = m.impossible_here;
    return;
  }
  current_place() = {kind, m.root};
}

scratch_on::~scratch_on() {
  current_place() = {};
}

std::string make_scratch_directory() {
  const scratch_place &place = current_place();
  if (place.kind == file_system::overlay)
    return process_file_systems::get().make_overlay_directory(place.root);
  std::string pattern = place.root + "/brindle-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(error_text("mkdtemp " + pattern));
  if (chmod(pattern.c_str(), 0755) != 0) throw std::runtime_error(error_text("chmod " + pattern));
  return pattern;
}

void settle(const temp_dir &dir) {
  overlay_directory *o = process_file_systems::get().overlay_at(dir.path());
  if (o == nullptr) return;
  if (umount2(o->merged.c_str(), 0) != 0)
    throw std::runtime_error(error_text("settle: umount " + o->merged));
  // Every upper layer so far lies below the new one, the latest on top.
  std::string lower;
  for (int n = o->uppers - 1; n >= 0; --n) lower += (lower.empty() ? "" : ":") + o->upper(n);
  const int top = o->uppers;
  struct stat root;
  if (stat(o->upper(top - 1).c_str(), &root) != 0 || mkdir(o->upper(top).c_str(), 0700) != 0 ||
      mkdir(o->work(top).c_str(), 0700) != 0 ||
      chown(o->upper(top).c_str(), root.st_uid, root.st_gid) != 0 ||
      chmod(o->upper(top).c_str(), root.st_mode & 07777) != 0)
    throw std::runtime_error(error_text("settle: layer " + o->upper(top)));
  const std::string options =
      "lowerdir=" + lower + ",upperdir=" + o->upper(top) + ",workdir=" + o->work(top);
  if (mount("overlay", o->merged.c_str(), "overlay", 0, options.c_str()) != 0)
    throw std::runtime_error(error_text("settle: mount overlay at " + o->merged));
  ++o->uppers;
}

}  // namespace testkit
