// install never writes into the file it replaces: the new file is made
// under a temporary name beside it (a new destination's, with no name at
// all) and takes the destination's name only when complete.
// A failure at any step leaves the old destination and its backup exactly
// as they were (same file, contents, mode and times) and nothing else in
// the directory; a reader sees the old file whole, then the new one whole;
// a run killed part way leaves at most its temporary file.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/case_names.h"
#include "tests/failio_run.h"
#include "tests/faults_support.h"
#include "tests/file_systems.h"
#include "tests/in_child.h"
#include "tests/locale_fixture.h"

namespace {

using faults::diagnostic;
using install_test::entries;
using install_test::install;
using install_test::write_script;
using testkit::exists;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

const std::string old_contents = "old contents\n";
const std::string old_backup = "older contents\n";

// Everything a failed run must not have changed about a file.
struct file_record {
  ino_t inode;
  mode_t mode;
  timespec modified;
  std::string contents;
};

file_record record_of(const std::string &path) {
  struct stat status = testkit::lstat_of(path);
  // Only a regular file is read: a FIFO left in its place would block.
  return {status.st_ino, status.st_mode, status.st_mtim,
          S_ISREG(status.st_mode) ? read_file(path) : std::string()};
}

void expect_unchanged(const std::string &path, const file_record &before) {
  SCOPED_TRACE(path);
  ASSERT_TRUE(exists(path));
  file_record now = record_of(path);
  EXPECT_EQ(now.inode, before.inode);
  EXPECT_EQ(now.mode, before.mode);
  EXPECT_EQ(now.modified.tv_sec, before.modified.tv_sec);
  EXPECT_EQ(now.modified.tv_nsec, before.modified.tv_nsec);
  EXPECT_EQ(now.contents, before.contents);
}

// The scratch directory of one case: work/ holds the source and the
// destination (with its simple backup when the case asks for backups),
// owned by the unprivileged user when the case runs as that user.
struct scene {
  temp_dir dir;
  std::string work = dir / "work";
  std::string at(const std::string &name) const { return work + "/" + name; }
};

struct failure_case {
  const char *name;
  bool needs_root;    // mounts, or acting as the unprivileged user
  bool unprivileged;  // install runs as uid/gid 65534
  // Makes the failure happen; returns the source operand (relative to
  // work/, or absolute) and adds options; the destination is always dest.
  std::function<std::string(scene &, std::vector<std::string> &options, testkit::run_spec &)>
      prepare;
  // The one message, given the destination's name as it was written.
  std::function<std::string(bool backups)> message;
  // Also run with no destination at all, which must then stay absent.
  bool also_new = false;
  // Runs install under the failure library, with the plan prepare sets.
  bool needs_shim = false;
  // Other files prepare makes in work/ that must stay exactly as they were.
  std::vector<std::string> kept = {};
  // Run with -v: what is put back from a backup is announced.  Without,
  // the same is done, unannounced.
  bool verbose = true;
};

void PrintTo(const failure_case &c, std::ostream *os) {
  *os << c.name;
}

// A stand-in strip that runs `body`, in dir/bin, on the search path of
// `spec`; the source's name, for the cases that install it with -s.
std::string with_stand_in_strip(const temp_dir &dir, testkit::run_spec &spec,
                                const std::string &body) {
  install_test::stand_in_strip(dir / "bin", body);
  spec = install_test::with_strip_dir(spec, dir / "bin");
  return "src";
}

// install under the failure library with `plan`.
void plan_failures(testkit::run_spec &spec, const std::string &plan) {
  failio::arming what;
  what.plan = plan;
  failio::arm(spec, "install", what, "");
}

// Installs the source with the backup option `backup` under the failure
// library with `plan`.
auto backing_up_under(const char *backup, const char *plan) {
  return [=](scene &, std::vector<std::string> &options, testkit::run_spec &spec) {
    options.push_back(backup);
    plan_failures(spec, plan);
    return std::string("src");
  };
}

const failure_case failure_cases[] = {
    {"unreadable_source", true, true,
     [](scene &s, std::vector<std::string> &, testkit::run_spec &) {
       write_file(s.at("secret"), "root's\n", 0600);
       return std::string("secret");
     },
     [](bool) { return diagnostic("cannot open `secret' for reading: Permission denied"); }},
    {"socket_source", false, false,
     [](scene &s, std::vector<std::string> &, testkit::run_spec &) {
       testkit::make_socket(s.at("socket"));
       return std::string("socket");
     },
     [](bool) {
       return diagnostic("cannot open `socket' for reading: No such device or address");
     }},
    {"full_file_system", true, false,
     [](scene &s, std::vector<std::string> &, testkit::run_spec &) {
       write_file(s.dir / "big", std::string(1 << 20, 'x'));
       return s.dir / "big";
     },
     [](bool) { return diagnostic("writing `dest': No space left on device"); }},
    {"strip_fails", false, false,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &spec) {
       options.push_back("-s");
       return with_stand_in_strip(s.dir, spec, "echo garbage > \"$3\"\nexit 1\n");
     },
     [](bool) { return diagnostic("strip failed"); }},
    {"strip_killed", false, false,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &spec) {
       options.push_back("-s");
       return with_stand_in_strip(s.dir, spec, "echo garbage > \"$3\"\nkill -KILL $$\n");
     },
     [](bool) { return diagnostic("strip failed"); }},
    {"owner_change_refused", true, true,
     [](scene &, std::vector<std::string> &options, testkit::run_spec &) {
       options.insert(options.end(), {"-o", "0"});
       return std::string("src");
     },
     [](bool) { return diagnostic("cannot change ownership of `dest': Operation not permitted"); }},
    // A strip that leaves another user's file under the temporary name
    // (a hard link to a file anybody may write): its mode cannot be set,
    // and that file is not put in place either.
    {"mode_change_refused", true, true,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &spec) {
       write_file(s.dir / "roots", "root's\n", 0666);
       options.push_back("-s");
       return with_stand_in_strip(s.dir, spec, "ln -f '" + s.dir / "roots" + "' \"$3\"\n");
     },
     [](bool) {
       return diagnostic("cannot change permissions of `dest': Operation not permitted");
     }},
    {"directory_not_writable", true, true,
     [](scene &s, std::vector<std::string> &, testkit::run_spec &) {
       chmod(s.work.c_str(), 0555);
       return std::string("src");
     },
     [](bool backups) {
       return diagnostic(std::string(backups ? "cannot backup" : "cannot remove") +
                         " `dest': Permission denied");
     }},
    // The destination is a mount point: the new file cannot take its name,
    // nor can the old one go to its backup name.
    {"destination_is_a_mount_point", true, false,
     [](scene &s, std::vector<std::string> &, testkit::run_spec &) {
       write_file(s.dir / "mounted", old_contents, 0640);
       if (mount((s.dir / "mounted").c_str(), s.at("dest").c_str(), nullptr, MS_BIND, nullptr) !=
           0)
         return std::string();
       return std::string("src");
     },
     [](bool backups) {
       return diagnostic(std::string(backups ? "cannot backup" : "cannot remove") +
                         " `dest': Device or resource busy");
     }},
    // A file system mounted read-only: the old file could not have been
    // removed or backed up either, and that is what is said.
    {"read_only_file_system", true, false,
     [](scene &s, std::vector<std::string> &, testkit::run_spec &) {
       if (mount(s.work.c_str(), s.work.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
           mount(nullptr, s.work.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
         return std::string();
       return std::string("src");
     },
     [](bool backups) {
       return diagnostic(std::string(backups ? "cannot backup" : "cannot remove") +
                         " `dest': Read-only file system");
     }},
    // What strip leaves under the file's name is taken back only when it
    // is a regular file: a FIFO, a directory with something in it, a
    // symbolic link (to a file that must then be left alone) are refused
    // as the first change to be made to them would be, and removed with
    // the directory strip worked in.
    {"strip_leaves_a_fifo", false, false,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &spec) {
       options.push_back("-s");
       return with_stand_in_strip(s.dir, spec, "rm -f \"$3\" && mkfifo \"$3\"\n");
     },
     [](bool) { return diagnostic("cannot change ownership of `dest': Invalid argument"); }, true},
    {"strip_leaves_a_directory", false, false,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &spec) {
       options.push_back("-s");
       return with_stand_in_strip(s.dir, spec,
                                  "rm -f \"$3\" && mkdir \"$3\" && echo inside > \"$3/inside\"\n");
     },
     [](bool) { return diagnostic("cannot change ownership of `dest': Invalid argument"); }, true},
    {"strip_leaves_a_symbolic_link", false, false,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &spec) {
       options.push_back("-s");
       write_file(s.at("other"), "another file\n", 0600);
       return with_stand_in_strip(s.dir, spec,
                                  "rm -f \"$3\" && ln -s '" + s.at("other") + "' \"$3\"\n");
     },
     [](bool) {
       return diagnostic("cannot change ownership of `dest': Too many levels of symbolic links");
     },
     true, false, {"other"}},
    // As the unprivileged user, the directory strip leaves is refused the
    // same way, and it is that user's to remove.
    {"strip_leaves_a_directory_unprivileged", true, true,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &spec) {
       options.push_back("-s");
       return with_stand_in_strip(s.dir, spec,
                                  "rm -f \"$3\" && mkdir \"$3\" && echo inside > \"$3/inside\"\n");
     },
     [](bool) { return diagnostic("cannot change ownership of `dest': Invalid argument"); }, true},
    // Where names cannot be exchanged, a numbered backup is a second name
    // of the old file made first, and the new file is renamed over the
    // destination; when that rename fails, the old file still stands there
    // and its second name goes again: nothing was put back, so nothing is
    // announced.
    {"final_rename_fails_after_a_numbered_backup", false, false,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &spec) {
       write_file(s.at("dest.~1~"), "the first backup\n", 0600);
       install_test::set_times(s.at("dest.~1~"), {50, 0}, {60, 0});
       options.push_back("--backup=numbered");
       plan_failures(spec, "renameat2:1+:EINVAL,renameat:1:EIO");
       return std::string("src");
     },
     [](bool) { return diagnostic("cannot remove `dest': Input/output error"); }, false, true,
     {"dest.~1~"}},
    // The same with the exchange refused for another reason, and with the
    // second name that cannot be examined: the second name goes again.
    {"exchange_fails_after_a_numbered_backup", false, false,
     backing_up_under("--backup=numbered", "renameat2:1:EIO"),
     [](bool) { return diagnostic("cannot remove `dest': Input/output error"); }, false, true},
    {"numbered_backup_that_cannot_be_examined", false, false,
     // The destination examined, its backup name looked up, the backup
     // linked and examined.
     backing_up_under("--backup=numbered", "fstatat64:3:EIO"),
     [](bool) { return diagnostic("cannot backup `dest': Input/output error"); }, false, true},
    // A mount point cannot be linked to: the new file takes the backup
    // number, cannot exchange names with the destination, and goes back.
    {"destination_is_a_mount_point_with_numbered_backups", true, false,
     [](scene &s, std::vector<std::string> &options, testkit::run_spec &) {
       options.push_back("--backup=numbered");
       write_file(s.dir / "mounted", old_contents, 0640);
       if (mount((s.dir / "mounted").c_str(), s.at("dest").c_str(), nullptr, MS_BIND, nullptr) !=
           0)
         return std::string();
       return std::string("src");
     },
     [](bool) { return diagnostic("cannot backup `dest': Device or resource busy"); }},
    // Where names cannot be exchanged, a simple backup is a second name of
    // the old file renamed over the previous backup only once the new file
    // is in place: when the new file cannot take its place, the previous
    // backup is as it was and the second name goes; when the previous
    // backup cannot be replaced, the old file takes its name back.
    {"final_rename_fails_after_a_simple_backup_without_exchanges", false, false,
     backing_up_under("--backup=simple", "renameat2:1+:EINVAL,renameat:1:EIO"),
     [](bool) { return diagnostic("cannot remove `dest': Input/output error"); }, false, true},
    {"backup_rename_fails_without_exchanges", false, false,
     backing_up_under("--backup=simple", "renameat2:1+:EINVAL,renameat:2:EIO"),
     [](bool) { return diagnostic("cannot backup `dest': Input/output error"); }, false, true},
    // Where names can neither be exchanged nor linked, the old file moves
    // aside (a simple backup's to a temporary name, a numbered one's to
    // its number) before the new one takes its name, and takes its name
    // back when that fails, announced or not.
    {"final_rename_fails_where_names_can_neither_be_exchanged_nor_linked", false, false,
     backing_up_under("--backup=simple", "renameat2:1+:EINVAL,linkat:1+:EPERM,renameat:2:EIO"),
     [](bool) { return diagnostic("cannot create regular file `dest': Input/output error"); },
     false, true, {}, false},
    {"final_rename_fails_after_a_numbered_backup_where_names_can_neither_be_exchanged_nor_linked",
     false, false,
     backing_up_under("--backup=numbered", "renameat2:1+:EINVAL,linkat:1+:EPERM,renameat:2:EIO"),
     [](bool) { return diagnostic("cannot create regular file `dest': Input/output error"); },
     false, true, {}, false},
    {"backup_rename_fails_where_names_can_neither_be_exchanged_nor_linked", false, false,
     backing_up_under("--backup=simple", "renameat2:1+:EINVAL,linkat:1+:EPERM,renameat:3:EIO"),
     [](bool) { return diagnostic("cannot backup `dest': Input/output error"); }, false, true},
};

class ReplacementFails : public testkit::table_on_file_systems<failure_case> {};

TEST_P(ReplacementFails, LeavesTheDestinationAndItsBackupAsTheyWere) {
  const failure_case &c = the_case();
  if (c.needs_root && !testkit::running_as_root())
    GTEST_SKIP() << "needs root to mount or to act as the unprivileged user";
  if (c.needs_shim && failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  enum class start { replaced, backed_up, no_destination };
  for (start from : {start::replaced, start::backed_up, start::no_destination}) {
    if (from == start::no_destination && !c.also_new) continue;
    const bool backups = from == start::backed_up;
    const bool dest_exists = from != start::no_destination;
    SCOPED_TRACE(backups ? "with -b" : dest_exists ? "without -b" : "with no destination");
    scene s;
    testkit::make_dir(s.work);
    std::unique_ptr<testkit::scoped_tmpfs> small;
    if (std::string(c.name) == "full_file_system") {
      small = std::make_unique<testkit::scoped_tmpfs>(s.work, "64k");
      ASSERT_TRUE(small->mounted());
    }
    write_file(s.at("src"), "new contents\n");
    if (dest_exists) {
      write_file(s.at("dest"), old_contents, 0640);
      install_test::set_times(s.at("dest"), {100, 0}, {200, 500});
    }
    if (backups) write_file(s.at("dest~"), old_backup, 0600);
    if (c.unprivileged) {
      for (const char *name : {"", "/src", "/dest", "/dest~"})
        if (exists(s.work + name)) testkit::give_to_unprivileged(s.work + name);
    }

    // What was there before the run lies in an overlay's lower layer.
    testkit::settle(s.dir);

    std::vector<std::string> options;
    if (c.verbose) options.push_back("-v");
    if (backups) options.push_back("--backup=simple");
    testkit::run_spec spec = install_test::in_dir(s.work);
    spec.unprivileged = c.unprivileged;
    std::string source = c.prepare(s, options, spec);
    if (source.empty()) GTEST_SKIP() << "this machine refuses a bind mount: " << strerror(errno);
    const std::vector<std::string> before = entries(s.work);
    const file_record dest_before = dest_exists ? record_of(s.at("dest")) : file_record{};
    const file_record backup_before = backups ? record_of(s.at("dest~")) : file_record{};
    std::vector<file_record> kept_before;
    for (const std::string &name : c.kept) kept_before.push_back(record_of(s.at(name)));

    options.insert(options.end(), {source, "dest"});
    auto r = install(options, spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message(backups));
    EXPECT_EQ(r.out, "");  // nothing was put in place, nothing put back
    if (dest_exists)
      expect_unchanged(s.at("dest"), dest_before);
    else
      EXPECT_FALSE(exists(s.at("dest")));
    if (backups) expect_unchanged(s.at("dest~"), backup_before);
    for (std::size_t i = 0; i < c.kept.size(); ++i) expect_unchanged(s.at(c.kept[i]), kept_before[i]);
    EXPECT_EQ(entries(s.work), before) << "left behind or lost";
    if (std::string(c.name) == "mode_change_refused") {
      EXPECT_EQ(read_file(s.dir / "roots"), "root's\n");
      EXPECT_EQ(testkit::mode_of(s.dir / "roots"), 0666u);
    }
    if (std::string(c.name).rfind("destination_is_a_mount_point", 0) == 0)
      umount2(s.at("dest").c_str(), MNT_DETACH);
    if (std::string(c.name) == "read_only_file_system") umount2(s.work.c_str(), MNT_DETACH);
  }
}

INSTANTIATE_TEST_SUITE_P(Install, ReplacementFails,
                         testing::ValuesIn(testkit::on_usual_file_system(failure_cases)),
                         testkit::case_on_file_system_name<failure_case>);

// The steps that put a file in place, or take it back, on each file system
// packages are installed onto.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, ReplacementFails,
    testing::ValuesIn(testkit::on_mounted_file_systems(
        failure_cases,
        {"strip_fails", "strip_killed", "owner_change_refused", "mode_change_refused",
         "directory_not_writable", "destination_is_a_mount_point", "strip_leaves_a_fifo",
         "strip_leaves_a_directory", "strip_leaves_a_symbolic_link",
         "strip_leaves_a_directory_unprivileged", "final_rename_fails_after_a_numbered_backup"})),
    testkit::case_on_file_system_name<failure_case>);

// ---- ACLs and extended attributes. ----

// The extended attribute `name` of `path`; "(none)" when it has none.
std::string attribute_of(const std::string &path, const char *name) {
  char value[256];
  const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return errno == ENODATA ? "(none)" : std::string("error: ") + strerror(errno);
  return std::string(value, static_cast<std::size_t>(size));
}

// A way install puts its file in place.
struct attribute_road {
  const char *name;
  std::vector<std::string> options;
  std::string backup;         // the name the old file must have after the run
  const char *plan = "";      // failures that send the run down this road
  bool stand_in_strip = false;
};

void PrintTo(const attribute_road &road, std::ostream *os) {
  *os << road.name;
}

const attribute_road attribute_roads[] = {
    {"SimpleBackup", {"-b"}, "dest~"},
    {"NumberedBackup", {"--backup=numbered"}, "dest.~1~"},
    // The copy is stripped in a directory install makes for it beside
    // the destination.
    {"Strip", {"-s", "-b"}, "dest~", "", true},
    // Made under a temporary name from the start.
    {"NoUnnamedFiles", {"-b"}, "dest~", "O_TMPFILE:1:EOPNOTSUPP"},
    // The backup a second name of the old file, the new file renamed over it.
    {"NoExchange", {"--backup=numbered"}, "dest.~1~", "renameat2:1+:EINVAL"},
};

// The old file keeps its ACL and extended attributes, since the backup is
// that file itself; the new one has nothing of them, only what its
// directory gives every file made there with its mode: here a default ACL
// that grants another user everything, masked by the mode.  Nor does that
// ACL let the other user into the directory where strip works on the copy.
class ReplacementAttributes : public testkit::table_on_file_systems<attribute_road> {
 protected:
  void SetUp() override {
    if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
    if (*the_case().plan != '\0' && failio::library == nullptr) GTEST_SKIP() << failio::no_library;
    if (the_case().stand_in_strip && testkit::find_command("setpriv").empty())
      GTEST_SKIP() << "setpriv is not installed (Debian's package util-linux has it)";
    table_on_file_systems::SetUp();
  }
};

TEST_P(ReplacementAttributes, TheOldFileKeepsThemAndTheNewOneGetsWhatItsDirectoryGives) {
  const attribute_road &road = the_case();
  temp_dir dir;
  const std::string d = dir / "d";
  testkit::make_dir(d);
  write_file(dir / "src", "new contents\n");
  write_file(d + "/dest", old_contents, 0640);
  write_file(d + "/readable", "anybody named may read this\n", 0600);
  if (setxattr((d + "/dest").c_str(), "user.origin", "old", 3, 0) != 0) {
    if (errno == ENOTSUP) GTEST_SKIP() << "no extended attributes of users on this file system";
    FAIL() << "setxattr: " << strerror(errno);
  }
  const std::string nobody = std::to_string(testkit::unprivileged_uid);
  // Another user named in the files' ACLs, and given everything by the
  // directory's default ACL.
  try {
    testkit::set_acl(d + "/dest", ("u::rw-,u:" + nobody + ":r--,g::r--,m::r--,o::---").c_str());
    testkit::set_acl(d + "/readable", ("u::rw-,u:" + nobody + ":r--,g::---,m::r--,o::---").c_str());
    testkit::set_acl(d, ("u::rwx,u:" + nobody + ":rwx,g::r-x,m::rwx,o::r-x").c_str(),
                     ACL_TYPE_DEFAULT);
  } catch (const std::exception &e) {
    if (errno == ENOTSUP) GTEST_SKIP() << "no ACLs on this file system";
    throw;
  }
  testkit::run_spec spec = install_test::in_dir(dir.path());
  if (road.stand_in_strip) {
    // Tries, as the other user, to read the copy through the directory it
    // lies in, and a file beside the destination that the user may read.
    const std::string as_nobody = testkit::find_command("setpriv") + " --reuid=" + nobody +
                                  " --regid=" + nobody + " --clear-groups -- cat";
    with_stand_in_strip(dir, spec,
                        "for last; do :; done\n"
                        "private=$(readlink \"${last%/*}\")\n"
                        "for f in \"$private/${last##*/}\" '" + d + "/readable'; do\n"
                        "  if " + as_nobody + " \"$f\" >/dev/null 2>&1; then echo reached; "
                        "else echo refused; fi\n"
                        "done > '" + dir / "reached" + "'\n"
                        "printf 'stripped\\n' >> \"$last\"\n");
  }
  testkit::settle(dir);
  const ino_t old_inode = testkit::lstat_of(d + "/dest").st_ino;
  const std::string old_acl = testkit::acl_text(d + "/dest");
  if (*road.plan != '\0') plan_failures(spec, road.plan);

  std::vector<std::string> args = road.options;
  args.insert(args.end(), {"-m", "640", "src", "d/dest"});
  const testkit::run_result r = install(args, spec);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string backup = d + "/" + road.backup;
  ASSERT_TRUE(exists(backup));
  EXPECT_EQ(testkit::lstat_of(backup).st_ino, old_inode);
  EXPECT_EQ(read_file(backup), old_contents);
  EXPECT_EQ(attribute_of(backup, "user.origin"), "old");
  EXPECT_EQ(testkit::acl_text(backup), old_acl);

  EXPECT_EQ(read_file(d + "/dest"),
            road.stand_in_strip ? "new contents\nstripped\n" : "new contents\n");
  EXPECT_EQ(testkit::mode_of(d + "/dest"), 0640u);
  EXPECT_EQ(attribute_of(d + "/dest", "user.origin"), "(none)");
  // What the directory gives a file made there with install's mode.
  const std::string reference = d + "/reference";
  const int fd = open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(fchmod(fd, 0640), 0);
  close(fd);
  std::string expected_acl = testkit::acl_text(reference);
  ASSERT_EQ(unlink(reference.c_str()), 0);
  EXPECT_NE(expected_acl.find("u:" + nobody + ":rwx"), std::string::npos) << expected_acl;
  EXPECT_EQ(testkit::acl_text(d + "/dest"), expected_acl);
  if (road.stand_in_strip) {
    EXPECT_EQ(read_file(dir / "reached"), "refused\nreached\n");
  }
  EXPECT_EQ(entries(d), (std::vector<std::string>{"dest", road.backup, "readable"}));
}

INSTANTIATE_TEST_SUITE_P(Install, ReplacementAttributes,
                         testing::ValuesIn(testkit::on_usual_file_system(attribute_roads)),
                         testkit::case_on_file_system_name<attribute_road>);

INSTANTIATE_TEST_SUITE_P(FileSystems, ReplacementAttributes,
                         testing::ValuesIn(testkit::on_mounted_file_systems(
                             attribute_roads, {"SimpleBackup", "NumberedBackup", "Strip",
                                               "NoUnnamedFiles", "NoExchange"})),
                         testkit::case_on_file_system_name<attribute_road>);

// A destination that is a symbolic link is replaced by the new file, with
// or without a backup (the backup is the link itself, also where names
// cannot be exchanged, or links made either); the file it leads to is
// never opened, nor given another name.
TEST(ReplacementOfLinks, TheLinkIsReplacedAndWhatItLeadsToLeftAlone) {
  struct link_case {
    const char *name;
    const char *target;  // relative to the directory
  };
  const link_case cases[] = {{"to_another_file", "precious"}, {"dangling", "never-made"}};
  struct road {
    bool backups;
    const char *refused;  // the failure library's plan for another file system's road
  };
  const road roads[] = {{false, ""},
                        {true, ""},
                        {true, "renameat2:1+:EINVAL"},
                        {true, "renameat2:1+:EINVAL,linkat:1+:EPERM"}};
  for (const link_case &c : cases) {
    for (const auto &[backups, refused] : roads) {
      if (*refused != '\0' && failio::library == nullptr) continue;
      SCOPED_TRACE(std::string(c.name) + (backups ? " with -b " : " ") + refused);
      temp_dir dir;
      write_file(dir / "src", "new contents\n");
      write_file(dir / "precious", "must not change\n", 0600);
      testkit::make_symlink(c.target, dir / "dest");
      std::vector<std::string> args = {"-m", "644", "src", "dest"};
      if (backups) args.insert(args.begin(), "-b");
      testkit::run_spec spec = install_test::in_dir(dir.path());
      if (*refused != '\0') plan_failures(spec, refused);
      auto r = install(args, spec);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / "dest").st_mode));
      EXPECT_EQ(read_file(dir / "dest"), "new contents\n");
      EXPECT_EQ(read_file(dir / "precious"), "must not change\n");
      EXPECT_EQ(testkit::mode_of(dir / "precious"), 0600u);
      EXPECT_EQ(testkit::lstat_of(dir / "precious").st_nlink, 1u);
      EXPECT_FALSE(exists(dir / "never-made"));
      std::vector<std::string> expected = {"dest", "precious", "src"};
      if (backups) {
        expected.insert(expected.begin() + 1, "dest~");
        char target[64] = {};
        ASSERT_GT(readlink((dir / "dest~").c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, c.target);
      }
      EXPECT_EQ(entries(dir.path()), expected);
    }
  }
}

// Runs install in the background with a FIFO as its source; the test
// feeds the FIFO.
class SlowSource : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "dest", old_contents, 0644);
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  void start(testkit::run_spec spec = {}) {
    spec.cwd = dir_.path();
    int pid_pipe[2];
    ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
    spec.in_child = [write_end = pid_pipe[1]] {
      pid_t self = getpid();
      if (write(write_end, &self, sizeof self) != sizeof self) _exit(125);
    };
    runner_ = std::thread([this, spec] { result_ = install({"-m", "644", "fifo", "dest"}, spec); });
    ASSERT_EQ(read(pid_pipe[0], &pid_, sizeof pid_), static_cast<ssize_t>(sizeof pid_));
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    feed_ = testkit::open_fifo_for_writing(fifo_);
    ASSERT_GE(feed_, 0);
  }
  void feed(const std::string &text) {
    ASSERT_EQ(write(feed_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Long enough for install to have written what it read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void finish() {
    if (feed_ >= 0) close(feed_);
    feed_ = -1;
    if (runner_.joinable()) runner_.join();
  }
  void TearDown() override { finish(); }

  temp_dir dir_;
  std::string fifo_ = dir_ / "fifo";
  std::thread runner_;
  testkit::run_result result_;
  pid_t pid_ = -1;
  int feed_ = -1;
};

TEST_F(SlowSource, AReaderSeesTheOldFileWholeThenTheNewOneWhole) {
  start();
  std::string expected_new;
  for (int i = 0; i < 5; ++i) {
    std::string part = "part " + std::to_string(i) + " of the new file\n";
    feed(part);
    expected_new += part;
    EXPECT_EQ(read_file(dir_ / "dest"), old_contents) << "after " << i + 1 << " parts";
  }
  finish();
  EXPECT_EQ(result_.status, 0) << result_.err;
  EXPECT_EQ(read_file(dir_ / "dest"), expected_new);
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest", "fifo"}));
}

TEST_F(SlowSource, ARunKilledPartWayLeavesAtMostItsTemporaryFile) {
  start();
  feed("the first part of the new file\n");
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  finish();
  EXPECT_EQ(result_.signal, SIGKILL);
  EXPECT_EQ(read_file(dir_ / "dest"), old_contents);
  std::vector<std::string> left = entries(dir_.path());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[2], "fifo");
  EXPECT_EQ(left[1], "dest");
  EXPECT_EQ(install_test::mark_temporary_names(left[0]), ".brindle-*");
  // What it holds is never more open than its owner.
  EXPECT_EQ(testkit::mode_of(dir_ / left[0]), 0600u);
}

// A new destination's file has no name until it is complete: killed part
// way, the run leaves nothing at all.
TEST_F(SlowSource, ANewFileKilledPartWayLeavesNothing) {
  ASSERT_EQ(unlink((dir_ / "dest").c_str()), 0);
  start();
  feed("the first part of the new file\n");
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  finish();
  EXPECT_EQ(result_.signal, SIGKILL);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"fifo"});
}

// Without /proc (a bare chroot), a new destination's file is still made
// without a name where the kernel links a file through its descriptor
// alone, as it does for root: while its data comes in, and after a kill
// part way, the directory holds no name of it.  The unprivileged user,
// whom older kernels refuse such a link, gets the same where this kernel
// allows it, else a temporary name from the start.
TEST(ReplacementWithoutProc, ANewFileHasNoNameUntilComplete) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to enter a root of its own";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's run-time cannot start without /proc";
#endif
  const testkit::program_root root(testkit::program_path("install"));
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "as the unprivileged user" : "as root");
    const std::string work = root / "into";
    testkit::remove_tree(work);
    testkit::make_dir(work, 0755);
    ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0644), 0);
    if (unprivileged) testkit::give_to_unprivileged(work);
    // Whether this kernel lets that user link a file through its
    // descriptor alone.
    const testkit::child_result probe = testkit::run_in_child(
        [&] {
          const int fd = open(work.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
          return fd >= 0 && linkat(fd, "", AT_FDCWD, work.c_str(), AT_EMPTY_PATH) != 0 &&
                         errno == EEXIST
                     ? 0
                     : 1;
        },
        unprivileged);
    const bool unnamed = probe.status == 0;

    int pid_pipe[2];
    ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
    testkit::run_spec spec;
    spec.argv = {"install", "-m", "644", "fifo", "dest"};
    spec.cwd = root.path();
    spec.env.push_back("LD_LIBRARY_PATH=" + root.library_path());
    spec.in_child = [write_end = pid_pipe[1], unprivileged] {
      const pid_t self = getpid();
      if (write(write_end, &self, sizeof self) != sizeof self) testkit::child_setup_failed("write");
      // /proc hidden in a mount namespace of the child's own.
      if (unshare(CLONE_NEWNS) != 0) testkit::child_setup_failed("unshare");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        testkit::child_setup_failed("mount");
      if (umount2("proc", MNT_DETACH) != 0) testkit::child_setup_failed("umount2", "proc");
      if (chroot(".") != 0 || chdir("/into") != 0) testkit::child_setup_failed("chroot");
      if (unprivileged && !testkit::drop_privileges()) testkit::child_setup_failed("setuid");
    };
    spec.timeout_seconds = 20;
    testkit::run_result result;
    std::thread runner([&] { result = testkit::run(root.program(), spec); });
    pid_t pid = -1;
    pollfd started = {pid_pipe[0], POLLIN, 0};
    if (poll(&started, 1, 10000) == 1 && read(pid_pipe[0], &pid, sizeof pid) != sizeof pid)
      pid = -1;
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    // The run opens the FIFO for reading; a writer may open it then.
    int feed = -1;
    for (int i = 0; i < 1000 && feed < 0 && pid > 0; ++i) {
      feed = open((work + "/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (feed < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> while_copying;
    if (feed >= 0) {
      const std::string part = "the first part of the new file\n";
      EXPECT_EQ(write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      // Long enough for install to have written what it read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while_copying = entries(work);
    }
    if (pid > 0) kill(pid, SIGKILL);
    runner.join();
    if (feed >= 0) close(feed);
    ASSERT_GE(feed, 0) << "install never opened its source: " << result.err;
    EXPECT_EQ(result.signal, SIGKILL) << result.setup_failure << result.err;
    const std::vector<std::string> fifo_only = {"fifo"};
    if (unprivileged && !unnamed) {
      ASSERT_EQ(while_copying.size(), 2u);
      EXPECT_EQ(install_test::mark_temporary_names(while_copying[0]), ".brindle-*");
      EXPECT_EQ(entries(work), while_copying);
    } else {
      EXPECT_EQ(while_copying, fifo_only);
      EXPECT_EQ(entries(work), fifo_only);
    }
  }
}

// Where names cannot be exchanged, a numbered backup is made as a second
// name of the old file, and the new file is then renamed over it: a
// reader finds a file under the destination's name at every moment, the
// old one while that rename is held, the new one after.
TEST(ReplacementReaders, SeeTheDestinationWhileTheRenameAfterANumberedBackupIsHeld) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  temp_dir dir, scratch;
  write_file(dir / "src", "new contents\n");
  write_file(dir / "dest", old_contents, 0640);
  write_file(dir / "dest.~1~", old_backup, 0600);
  failio::arming what;
  what.plan = "renameat2:1+:EINVAL,renameat:1:pause";
  what.pause_ms = 20000;
  what.release = scratch / "release";
  failio::held_run run("install", {"--backup=numbered", "src", "dest"},
                       install_test::in_dir(dir.path()), what, scratch / "report");
  // Until the rename is held (the exchange refused before it is reported
  // too) or the run ends without it.
  const bool held = run.wait_until_held("renameat");
  struct stat dest_held {}, backup_held {};
  const bool dest_there = lstat((dir / "dest").c_str(), &dest_held) == 0;
  const bool backup_there = lstat((dir / "dest.~2~").c_str(), &backup_held) == 0;
  run.let_go();
  long looks = 0, missing = 0;
  while (!run.done()) {
    ++looks;
    if (!exists(dir / "dest")) ++missing;
  }
  const testkit::run_result &result = run.finish();
  ASSERT_TRUE(held) << "the rename was never held: " << result.err;
  EXPECT_TRUE(dest_there) << "while the rename is held";
  EXPECT_TRUE(backup_there) << "while the rename is held";
  EXPECT_EQ(dest_held.st_ino, backup_held.st_ino) << "the backup is not a second name of the old file";
  EXPECT_EQ(missing, 0) << "of " << looks << " looks";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir / "dest"), "new contents\n");
  EXPECT_EQ(read_file(dir / "dest.~2~"), old_contents);
  EXPECT_EQ(read_file(dir / "dest.~1~"), old_backup);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dest", "dest.~1~", "dest.~2~", "src"}));
}

}  // namespace
