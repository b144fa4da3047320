// Input and output failing at every file-system call a run makes.  A
// preloaded library (tests/failio) first counts the calls of a
// representative run that can fail in a given way, then the run is repeated
// once for every N up to that count with the Nth such call failing (and, for
// some ways, once more with every call from the Nth on failing).  After each
// run only its outcome is judged, never which calls it made or in what
// order:
//
// - it never crashes or hangs;
// - install: status 1 with exactly one message naming the error whenever
//   the installation did not complete; status 0 only with every file
//   complete and correct, and a message then only where a failure is a
//   warning (the copy's interim permissions and times, which install sets
//   again itself); an interrupted or short transfer must not be noticed at
//   all (a destination -C finds unchanged stays the very file it was);
// - a destination is the old file whole or the new file whole, never
//   partial; the old contents stay, in place or in the backup asked for,
//   unless the new file replaced them; a destination that was not there
//   is not there either, unless the run announced it or reported that it
//   could not remove it; older backups, the source and every other file
//   stay as they were, and the directory holds no other names (but one
//   whose removal failed too and was reported);
// - test: a status that cannot be read is a missing file, nothing else.
//
// Besides the walks: refusals install has another road for, each made
// once with the road checked, and temporary names found taken, made
// foreseeable so that a file can be put under the name a run tries
// first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/case_names.h"
#include "tests/failio_run.h"
#include "tests/file_systems.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/install_fixtures.h"

namespace {

using testkit::run_result;
using testkit::same_time;
using testkit::temp_dir;

// ---- Running a program under the library. ----

// A way of failing: an error name the library knows, or "short".
struct failure_way {
  const char *name;
  bool persist_too;  // also walk "every call from the Nth on"
  bool must_succeed;  // the program must absorb it completely
};

// The call a walk made fail: the one at the walk's place, else the first
// failed (a case's plan may refuse others before it), or null.
const failio::reported_call *walked_call(const failio::arming &request,
                                         const std::vector<failio::reported_call> &failed) {
  for (const failio::reported_call &call : failed)
    if (call.number == request.fail_at) return &call;
  return failed.empty() ? nullptr : &failed[0];
}

std::string describe(const failio::arming &request,
                     const std::vector<failio::reported_call> &failed) {
  std::string text = request.way + " at call " + std::to_string(request.fail_at) +
                     (request.persist ? " and every later one" : " alone");
  if (const failio::reported_call *call = walked_call(request, failed))
    text += " (" + call->function + " " + call->detail + " from " + call->from + ")";
  return text;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The lines of `text` that `baseline` does not have as often.
std::vector<std::string> new_lines(const std::string &text, const std::string &baseline) {
  std::multiset<std::string> known;
  for (const std::string &line : lines_of(baseline)) known.insert(line);
  std::vector<std::string> added;
  for (const std::string &line : lines_of(text)) {
    auto at = known.find(line);
    if (at != known.end()) {
      known.erase(at);
    } else {
      added.push_back(line);
    }
  }
  return added;
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string error_text(const char *way) {
  static const std::map<std::string, int> numbers = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES}};
  auto at = numbers.find(way);
  return at == numbers.end() ? "" : std::strerror(at->second);
}

// ---- The install walk: what a run starts from and must end with. ----

struct file_snapshot {
  ino_t inode = 0;
  mode_t type_and_mode = 0;
  std::string data;  // not read for FIFOs
  timespec modified{};
};

file_snapshot snapshot(const std::string &path) {
  file_snapshot s;
  struct stat st = testkit::lstat_of(path);
  s.inode = st.st_ino;
  s.type_and_mode = st.st_mode;
  // Writing into a FIFO changes its times; only a regular file's count.
  if (S_ISREG(st.st_mode)) {
    s.data = testkit::read_file(path);
    s.modified = st.st_mtim;
  } else if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length > 0) s.data.assign(target, static_cast<std::size_t>(length));
  }
  return s;
}

bool same_snapshot(const file_snapshot &a, const file_snapshot &b) {
  return a.type_and_mode == b.type_and_mode && a.data == b.data &&
         same_time(a.modified, b.modified);
}

// A file the run installs.
struct target_file {
  std::string name;                        // relative to the fixture directory
  std::string data;                        // its complete new contents
  std::optional<std::string> unstripped;   // with -s: the copy before strip, also whole
  mode_t mode = 0755;                      // its final permission bits
  std::optional<file_snapshot> old;        // the file it replaces
  std::string backup;                      // where the old one goes, "" for nowhere
  // A simple backup made before, which the old file replaces under the
  // backup name before the new one takes the destination's name.
  std::optional<file_snapshot> older_backup;
  std::optional<timespec> times_of;        // with -p: the source's modification time
  std::optional<uid_t> owner;              // with -o: the owner it gets
  std::optional<gid_t> group;              // with -g: the group it gets
  // With -C: the old file already is the new one, and stays in place
  // (the very file, times and all) unless a failure kept it from being
  // read; an interrupted or short read changes nothing.
  bool left_alone = false;
};

struct made_directory {
  std::string name;
  mode_t mode;
};

// What a prepared fixture must end with.
struct expectation {
  std::vector<std::string> args;
  std::vector<std::string> sources;  // must stay exactly as they were
  std::vector<std::string> kept;     // other files that must stay as they were
  std::vector<target_file> targets;
  std::vector<made_directory> directories;
  // Filled in from the fixture once it is made.
  std::map<std::string, file_snapshot> before;
};

// Every name below `root`, relative to it.
std::set<std::string> names_below(const std::string &root) {
  std::set<std::string> names;
  for (const testkit::tree_entry &entry : testkit::tree_below(root)) names.insert(entry.name);
  return names;
}

// The parents of a relative name, outermost first.
std::vector<std::string> parents_of(const std::string &name) {
  std::vector<std::string> parents;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1))
    parents.push_back(name.substr(0, slash));
  return parents;
}

// A writer for a FIFO source: a child that opens it, writes the data once a
// reader has opened it too, and ends.  Killed when the run is over, whether
// or not install ever opened the FIFO.
class fifo_writer {
 public:
  fifo_writer(const std::string &path, const std::string &data) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) _exit(1);
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
  }
  ~fifo_writer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  fifo_writer(const fifo_writer &) = delete;
  fifo_writer &operator=(const fifo_writer &) = delete;

 private:
  pid_t pid_ = -1;
};

struct install_run {
  const char *name;
  // Makes the fixture in `dir` and says what the run must end with.
  std::function<expectation(const temp_dir &dir)> prepare;
  bool stand_in_strip = false;
  // For a FIFO source: its name and what its writer sends.
  const char *fifo = nullptr;
  const char *fifo_data = nullptr;
  bool needs_root = false;  // gives files to another user
  // With stand_in_strip: the stand-in rewrites the file as a new one
  // renamed over it, as a real strip does, instead of in place.
  bool strip_renames = false;
  // Calls refused in every run (the failure library's plan), for the
  // roads of file systems that cannot exchange names or make links.
  const char *refused = nullptr;
};

void PrintTo(const install_run &r, std::ostream *os) {
  *os << r.name;
}

// What the checks of one run found wrong, by kind.
enum class fault_kind {
  crash_or_hang,
  status,
  messages,
  output,
  partial,    // a destination that is neither the old file nor the new one, whole
  old_lost,   // the old contents are nowhere
  damaged,    // a backup or another file changed
  stray,      // a name that should not be there
  source,     // the source changed
  incomplete  // status 0 but the installation is not what it should be
};

const char *kind_name(fault_kind kind) {
  switch (kind) {
    case fault_kind::crash_or_hang:
      return "crash or hang";
    case fault_kind::status:
      return "status";
    case fault_kind::messages:
      return "messages";
    case fault_kind::output:
      return "output";
    case fault_kind::partial:
      return "partial destination";
    case fault_kind::old_lost:
      return "old contents lost";
    case fault_kind::damaged:
      return "backup or other file damaged";
    case fault_kind::stray:
      return "stray name";
    case fault_kind::source:
      return "source changed";
    case fault_kind::incomplete:
      return "incomplete installation";
  }
  return "?";
}

struct finding {
  fault_kind kind;
  std::string text;
  bool backed_up = false;  // about a destination whose old file was to be backed up
};

class findings {
 public:
  void add(fault_kind kind, const std::string &text, bool backed_up = false) {
    list_.push_back({kind, text, backed_up});
  }
  const std::vector<finding> &list() const { return list_; }

 private:
  std::vector<finding> list_;
};

std::string octal(mode_t mode) {
  std::ostringstream s;
  s << std::oct << (mode & 07777);
  return s.str();
}

// A file's contents as a short description for messages.
std::string sketch(const std::string &data) {
  if (data.size() <= 40) return "\"" + data + "\"";
  return std::to_string(data.size()) + " bytes";
}

// What is wrong with `data` where `wanted` was due.
std::string difference(const std::string &data, const std::string &wanted) {
  std::size_t at = std::mismatch(data.begin(), data.end(), wanted.begin(), wanted.end()).first -
                   data.begin();
  return sketch(data) + " instead of " + sketch(wanted) + ", from byte " + std::to_string(at) +
         " on";
}

void check_unchanged(const std::string &dir, const std::string &name, const file_snapshot &before,
                     fault_kind kind, findings &found) {
  const std::string path = dir + "/" + name;
  if (!testkit::exists(path)) {
    found.add(kind, name + " is gone");
    return;
  }
  if (!same_snapshot(snapshot(path), before)) found.add(kind, name + " changed");
}

// A target after a run that ended with status 0.
void check_installed(const std::string &dir, const target_file &t, findings &found) {
  const std::string path = dir + "/" + t.name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    found.add(fault_kind::incomplete, t.name + " is not installed");
    return;
  }
  std::string data = testkit::read_file(path);
  if (data != t.data)
    found.add(fault_kind::incomplete, t.name + " holds " + difference(data, t.data));
  if ((st.st_mode & 07777) != t.mode)
    found.add(fault_kind::incomplete, t.name + " has mode " + octal(st.st_mode) + " instead of " +
                                          octal(t.mode));
  if (t.times_of && (st.st_mtim.tv_sec != t.times_of->tv_sec ||
                     st.st_mtim.tv_nsec / 1000 != t.times_of->tv_nsec / 1000))
    found.add(fault_kind::incomplete, t.name + " lacks the source's modification time");
  if ((t.owner && st.st_uid != *t.owner) || (t.group && st.st_gid != *t.group))
    found.add(fault_kind::incomplete, t.name + " is owned by " + std::to_string(st.st_uid) + ":" +
                                          std::to_string(st.st_gid));
  if (t.old && !t.backup.empty()) {
    if (!testkit::exists(dir + "/" + t.backup))
      found.add(fault_kind::incomplete, "no backup " + t.backup);
    else
      check_unchanged(dir, t.backup, *t.old, fault_kind::damaged, found);
  }
}

// After a run that must not have noticed its failure (or had none): each
// target to be left alone is still the file that was there.
void check_left_alone(const std::string &dir, const expectation &e, findings &found) {
  for (const target_file &t : e.targets) {
    if (!t.left_alone || !t.old) continue;
    const std::string path = dir + "/" + t.name;
    struct stat now;
    if (lstat(path.c_str(), &now) != 0 || now.st_ino != t.old->inode ||
        !same_snapshot(snapshot(path), *t.old))
      found.add(fault_kind::incomplete, t.name + " was replaced though it was the same file");
  }
}

// Whether standard output announced the installation of `name`, as -v
// does once the file has taken its name.
bool announced(const std::string &out, const std::string &name) {
  for (const std::string &line : lines_of(out))
    if (line.find(" -> " + testkit::q(name)) != std::string::npos) return true;
  return false;
}

bool named_in(const std::string &err, const std::string &name);

// A target after a run that ended with status 1: the old file whole or the
// new one whole at its name.  The old contents are kept, in place or in
// the backup, unless the new file replaced them without a backup asked for.
// A file where there was none is there only when the run announced it
// (another target failed after it) or reported that it could not remove
// it: else the failure was this one's, and the name stays free.
void check_not_broken(const std::string &dir, const target_file &t, const run_result &r,
                      findings &found) {
  const std::string path = dir + "/" + t.name;
  const bool backed_up = t.old && !t.backup.empty();
  bool old_kept = false;
  bool replaced = false;
  if (!t.old && testkit::exists(path) && !announced(r.out, t.name) &&
      r.err.find("cannot remove " + testkit::q(t.name)) == std::string::npos) {
    found.add(fault_kind::stray, t.name + " is there, new, though its installation failed");
  } else if (testkit::exists(path)) {
    file_snapshot now = snapshot(path);
    bool regular = S_ISREG(now.type_and_mode);
    if (t.old && (now.type_and_mode & S_IFMT) == (t.old->type_and_mode & S_IFMT) &&
        now.data == t.old->data) {
      old_kept = true;
      if (now.type_and_mode != t.old->type_and_mode)
        found.add(fault_kind::partial,
                  t.name + " holds the old contents with mode " + octal(now.type_and_mode),
                  backed_up);
    } else if (regular && (now.data == t.data || (t.unstripped && now.data == *t.unstripped))) {
      replaced = true;
    } else {
      found.add(fault_kind::partial, t.name + " is left holding " + sketch(now.data), backed_up);
    }
  }
  if (t.older_backup && !testkit::exists(dir + "/" + t.backup))
    found.add(fault_kind::damaged, t.backup + " is gone: neither the older backup nor the old file",
              backed_up);
  if (!t.backup.empty() && testkit::exists(dir + "/" + t.backup)) {
    if (!t.old) {
      found.add(fault_kind::stray, "a backup " + t.backup + " of nothing");
    } else if (t.older_backup &&
               same_snapshot(snapshot(dir + "/" + t.backup), *t.older_backup)) {
      // Not yet replaced by the old file.
    } else if (named_in(r.err, t.backup) && snapshot(dir + "/" + t.backup).data == t.data) {
      // The new file, which had taken the backup's name first and could
      // then go neither on nor back: left there, and reported by name.
    } else {
      std::size_t before = found.list().size();
      check_unchanged(dir, t.backup, *t.old, fault_kind::damaged, found);
      old_kept |= found.list().size() == before;
    }
  }
  // Where the file system refused even to undo a step, the old file may
  // be left whole under a name the run reported it could not remove.
  if (t.old && !old_kept)
    for (const std::string &name : names_below(dir))
      if (named_in(r.err, name) && snapshot(dir + "/" + name).data == t.old->data) old_kept = true;
  if (t.old && !old_kept && !(replaced && t.backup.empty()))
    found.add(fault_kind::old_lost, t.name + " lost its old contents", backed_up);
}

// Whether a message names `name` (as the runs give names: relative to the
// fixture directory), or a directory it lies in: a directory whose removal
// failed is reported as a whole.
bool named_in(const std::string &err, const std::string &name) {
  for (std::size_t end = name.size(); end != std::string::npos && end > 0;
       end = name.rfind('/', end - 1))
    if (err.find(testkit::q(name.substr(0, end))) != std::string::npos) return true;
  return false;
}

// `err` is what the run reported: after a failure a name that is there
// too many is accepted when a message names it (its removal failed too).
void check_files(const std::string &dir, const expectation &e, bool succeeded,
                 const run_result &r, findings &found) {
  const std::string &err = r.err;
  for (const std::string &name : e.sources)
    check_unchanged(dir, name, e.before.at(name), fault_kind::source, found);
  for (const std::string &name : e.kept)
    check_unchanged(dir, name, e.before.at(name), fault_kind::damaged, found);
  for (const target_file &t : e.targets) {
    if (succeeded)
      check_installed(dir, t, found);
    else
      check_not_broken(dir, t, r, found);
  }
  for (const made_directory &d : e.directories) {
    if (!succeeded) continue;
    struct stat st;
    if (lstat((dir + "/" + d.name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      found.add(fault_kind::incomplete, "no directory " + d.name);
    else if ((st.st_mode & 07777) != d.mode)
      found.add(fault_kind::incomplete,
                "directory " + d.name + " has mode " + octal(st.st_mode));
  }

  // The names there may be: after success exactly these, after a failure
  // some of them.
  std::set<std::string> allowed;
  std::set<std::string> required;
  auto add_with_parents = [&](const std::string &name, bool needed) {
    for (const std::string &parent : parents_of(name)) {
      allowed.insert(parent);
      if (needed) required.insert(parent);
    }
    allowed.insert(name);
    if (needed) required.insert(name);
  };
  for (const std::string &name : e.sources) add_with_parents(name, true);
  for (const std::string &name : e.kept) add_with_parents(name, true);
  for (const target_file &t : e.targets) {
    add_with_parents(t.name, true);
    if (!t.backup.empty()) add_with_parents(t.backup, t.old.has_value());
  }
  for (const made_directory &d : e.directories) add_with_parents(d.name, true);
  const std::set<std::string> there = names_below(dir);
  for (const std::string &name : there)
    if (allowed.count(name) == 0 && (succeeded || !named_in(err, name)))
      found.add(fault_kind::stray, "the directory holds " + name);
  if (succeeded)
    for (const std::string &name : required)
      if (there.count(name) == 0) found.add(fault_kind::incomplete, name + " is missing");
}

// Messages whose error text is not that of the failing call, by design:
// a directory operand whose status cannot be read is not a directory (no
// error text), and a directory that mkdir finds existing but whose status
// cannot be read is reported with mkdir's error.
bool error_text_by_design(const std::string &line) {
  return line.find("installing multiple files, but last argument") != std::string::npos ||
         line + "\n" == install_test::usage_hint ||
         (line.rfind("install: cannot create directory ", 0) == 0 &&
          ends_with(line, std::string(": ") + std::strerror(EEXIST)));
}

// Failures install reports and still succeeds: the copy engine's interim
// mode and times, which install then sets itself.
bool is_warning(const std::string &line) {
  return line.rfind("install: preserving permissions for ", 0) == 0 ||
         line.rfind("install: preserving times for ", 0) == 0;
}

void check_messages(const failio::armed_run &run, const run_result &normal, const failure_way &way,
                    const failio::arming &request, findings &found) {
  const run_result &r = run.result;
  const std::vector<std::string> added = new_lines(r.err, normal.err);
  const std::string error = error_text(way.name);
  if (r.status != 0 && r.status != 1) {
    found.add(fault_kind::status, "exit status " + std::to_string(r.status));
    return;
  }
  for (const std::string &line : new_lines(r.out, normal.out))
    if (!ends_with(line, " (unbackup)"))
      found.add(fault_kind::output, "standard output has \"" + line + "\"");
  if (way.must_succeed) {
    if (r.status != 0 || !added.empty())
      found.add(fault_kind::status, std::string(way.name) + " was not absorbed: status " +
                                        std::to_string(r.status) + "\n" + r.err);
    return;
  }
  if (r.status == 0) {
    for (const std::string &line : added)
      if (!is_warning(line))
        found.add(fault_kind::messages, "status 0 after reporting \"" + line + "\"");
    return;
  }
  std::size_t messages = 0;
  for (const std::string &line : added) {
    if (line + "\n" == install_test::usage_hint) continue;
    ++messages;
    if (line.rfind("install: ", 0) != 0)
      found.add(fault_kind::messages, "not a diagnostic: \"" + line + "\"");
    else if (!error.empty() && !ends_with(line, ": " + error) && !error_text_by_design(line))
      found.add(fault_kind::messages, "\"" + line + "\" does not name the error (" + error + ")");
  }
  if (messages == 0) found.add(fault_kind::messages, "status 1 without a message");
  if (!request.persist && messages > 1)
    found.add(fault_kind::messages, "one failure reported " + std::to_string(messages) +
                                        " times:\n" + r.err);
}

// A fault the walk finds that is still to be fixed: counted, not failed,
// for as long as it is seen.  Each entry names the
// run, the kinds of finding and the failing functions that show it; an
// entry no run matches any more fails the walk, so that it is removed once
// the fault is gone.
struct known_fault {
  const char *run;
  std::vector<fault_kind> kinds;
  std::vector<std::string> functions;
  const char *what;
};

const std::vector<known_fault> known_faults = {
};

const known_fault *known_fault_for(const install_run &run, const finding &f,
                                   const failio::arming &request,
                                   const std::vector<failio::reported_call> &failed) {
  const failio::reported_call *call = walked_call(request, failed);
  if (call == nullptr) return nullptr;
  for (const known_fault &k : known_faults) {
    if (std::strcmp(k.run, run.name) != 0 ||
        std::find(k.kinds.begin(), k.kinds.end(), f.kind) == k.kinds.end())
      continue;
    if (std::find(k.functions.begin(), k.functions.end(), call->function) != k.functions.end())
      return &k;
  }
  return nullptr;
}

struct walk_totals {
  long calls = 0;
  long runs = 0;
  long reported = 0;      // ended with status 1 and a message
  long absorbed = 0;      // ended with status 0, files correct
  long not_reached = 0;   // took another road and never made the call
  std::map<const known_fault *, long> known;
};

// Each run is walked on two kinds of file system: one whose close may
// report a lost write (statfs says NFS), where every call may fail, and a
// local one (statfs says what it is), whose close cannot, and whose closes
// are then never failed.
struct file_system_view {
  const char *name;
  const char *fs_type;
  const char *spare;
  void arm(failio::arming &a) const {
    a.fs_type = fs_type;
    a.spare = spare;
  }
};

const file_system_view file_system_views[] = {
    {"a file system whose close reports lost writes", "0x6969", ""},
    {"the file system it is on", "", "close"},
};

const failure_way install_ways[] = {
    {"EIO", true, false},   {"ENOSPC", true, false}, {"EDQUOT", false, false},
    {"EINTR", false, true}, {"short", true, true},
};

// The cases of a walk or a table that needs the failure library, which a
// sanitizer build does not have, each on a file system.
template <typename kind>
class under_failure_library : public testkit::table_on_file_systems<kind> {
 protected:
  void SetUp() override {
    if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
    testkit::table_on_file_systems<kind>::SetUp();
  }
};

class InstallWalk : public under_failure_library<install_run> {};

// One run of the case in a fresh fixture.
struct prepared_run {
  temp_dir dir;
  expectation expected;
  failio::armed_run run;
};

void run_install_case(const install_run &c, const std::string &strip_dir,
                      const failio::arming &request, prepared_run &out,
                      const std::function<void(prepared_run &)> &before_run = nullptr) {
  out.expected = c.prepare(out.dir);
  // What the run starts from lies in an overlay's lower layer.
  testkit::settle(out.dir);
  for (const std::string &name : out.expected.sources)
    out.expected.before[name] = snapshot(out.dir / name);
  for (const std::string &name : out.expected.kept)
    out.expected.before[name] = snapshot(out.dir / name);
  // Last, so that what it adds is looked at by nobody else.
  if (before_run) before_run(out);
  testkit::run_spec spec;
  spec.cwd = out.dir.path();
  std::string path = "/usr/bin:/bin";
  if (c.stand_in_strip) path = strip_dir + ":" + path;
  spec.env = {"PATH=" + path, "LC_ALL=C"};
  const std::string report = strip_dir + "/report";
  std::optional<fifo_writer> writer;
  if (c.fifo != nullptr) writer.emplace(out.dir / c.fifo, c.fifo_data);
  spec.timeout_seconds = 20;
  failio::arming armed = request;
  if (c.refused != nullptr) armed.plan = c.refused;
  out.run = failio::run_program("install", out.expected.args, spec, armed, report);
}

// The stand-in strip of a case, in `tools`.
void write_stand_in_strip(const install_run &c, const temp_dir &tools) {
  if (c.strip_renames)
    install_test::stand_in_strip(tools.path(),
                                 "# Writes a marked copy beside the file it is given and\n"
                                 "# renames it over that file.\n"
                                 "for last; do :; done\n"
                                 "cat \"$last\" > \"$last.new\" &&\n"
                                 "  printf 'stripped\\n' >> \"$last.new\" &&\n"
                                 "  mv -f \"$last.new\" \"$last\"\n");
  else
    install_test::stand_in_strip(tools.path(),
                                 "# Marks the file it is given, in place.\n"
                                 "for last; do :; done\n"
                                 "printf 'stripped\\n' >> \"$last\"\n");
}

TEST_P(InstallWalk, EveryFailingCall) {
  const install_run &c = this->the_case();
  if (c.needs_root && !testkit::running_as_root()) GTEST_SKIP() << "needs root to give files away";
  temp_dir tools;
  write_stand_in_strip(c, tools);
  walk_totals totals;

  prepared_run normal;
  run_install_case(c, tools.path(), {}, normal);
  ASSERT_FALSE(normal.run.result.timed_out);
  ASSERT_EQ(normal.run.result.status, 0) << normal.run.result.err;
  {
    findings found;
    check_files(normal.dir.path(), normal.expected, true, run_result{}, found);
    check_left_alone(normal.dir.path(), normal.expected, found);
    for (const finding &f : found.list()) ADD_FAILURE() << "undisturbed run: " << f.text;
    if (!found.list().empty()) return;
  }

  for (const file_system_view &view : file_system_views) {
    for (const failure_way &way : install_ways) {
      failio::arming counting{.way = way.name};
      view.arm(counting);
      prepared_run counted;
      run_install_case(c, tools.path(), counting, counted);
      ASSERT_GE(counted.run.reported.calls, 0) << "the library reported no count";
      totals.calls += counted.run.reported.calls;
      for (long n = 1; n <= counted.run.reported.calls; ++n) {
        for (bool persist : {false, true}) {
          if (persist && !way.persist_too) continue;
          failio::arming request{.way = way.name, .fail_at = n, .persist = persist};
          view.arm(request);
          prepared_run one;
          run_install_case(c, tools.path(), request, one);
          ++totals.runs;
          const run_result &r = one.run.result;
          const std::string where = std::string(c.name) + " on " + view.name + ", " +
                                    describe(request, one.run.reported.failed);
          if (r.timed_out || r.signal != 0) {
            ADD_FAILURE() << where << ": " << (r.timed_out ? "hung" : "crashed with signal ")
                          << (r.timed_out ? 0 : r.signal) << "\n" << r.err;
            continue;
          }
          findings found;
          // A run that ended before the call never met the failure.
          const bool reached = one.run.reported.calls >= n;
          if (!reached) {
            // Another road that never made the call (a FIFO's data may come
            // in fewer reads): then it must be the undisturbed run.
            ++totals.not_reached;
            if (r.status != 0 || r.out != normal.run.result.out || r.err != normal.run.result.err)
              found.add(fault_kind::status, "an undisturbed run ended otherwise: " + r.err);
            check_files(one.dir.path(), one.expected, true, r, found);
          } else {
            check_messages(one.run, normal.run.result, way, request, found);
            check_files(one.dir.path(), one.expected, r.status == 0, r, found);
          }
          if (way.must_succeed || one.run.reported.failed.empty())
            check_left_alone(one.dir.path(), one.expected, found);
          bool failed = false;
          for (const finding &f : found.list()) {
            if (const known_fault *k = known_fault_for(c, f, request, one.run.reported.failed)) {
              ++totals.known[k];
              continue;
            }
            ADD_FAILURE() << where << ": " << kind_name(f.kind) << ": " << f.text
                          << "\nstatus " << r.status << ", standard error:\n" << r.err;
            failed = true;
          }
          if (reached && !failed) {
            if (r.status == 0)
              ++totals.absorbed;
            else
              ++totals.reported;
          }
        }
      }
    }
  }

  std::cout << c.name << ": " << totals.calls << " calls over " << std::size(install_ways)
            << " ways on " << std::size(file_system_views) << " kinds of file system, "
            << totals.runs << " runs: " << totals.reported << " reported the failure, "
            << totals.absorbed << " absorbed it";
  if (totals.not_reached != 0) std::cout << ", " << totals.not_reached << " never got there";
  std::cout << "\n";
  for (const known_fault &k : known_faults) {
    if (std::strcmp(k.run, c.name) != 0) continue;
    auto seen = totals.known.find(&k);
    if (seen == totals.known.end())
      ADD_FAILURE() << "known fault no longer seen, remove it from the table: " << k.what;
    else
      std::cout << "  known fault, " << seen->second << " runs: " << k.what << "\n";
  }
}

// ---- The install runs. ----

const std::string source_data = "program data\n";
const std::string old_data = "the old destination\n";
constexpr timespec source_time = {1000000000, 123456789};

void make_source(const temp_dir &dir, const std::string &name = "src",
                 const std::string &data = source_data) {
  testkit::write_file(dir / name, data, 0644);
  install_test::set_times(dir / name, source_time, source_time);
}

std::optional<file_snapshot> make_old(const temp_dir &dir, const std::string &name) {
  testkit::write_file(dir / name, old_data, 0640);
  return snapshot(dir / name);
}

target_file new_target(const std::string &name, mode_t mode,
                       const std::string &data = source_data) {
  target_file t;
  t.name = name;
  t.data = data;
  t.mode = mode;
  return t;
}

// Bytes that differ from their neighbours, so that a piece copied to the
// wrong place shows.
std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return data;
}

// Data, a hole, data, and a hole up to an end that is not a whole block.
std::string make_sparse_source(const temp_dir &dir) {
  const std::string path = dir / "src";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string head(4096, 'h'), middle(4096, 'm');
  bool ok = fd >= 0 && pwrite(fd, head.data(), head.size(), 0) == 4096 &&
            pwrite(fd, middle.data(), middle.size(), 1 << 20) == 4096 &&
            ftruncate(fd, (2 << 20) + 100) == 0;
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot make the sparse source");
  return testkit::read_file(path);
}

// More than a pipe holds, so that it comes in several reads.
const std::string fifo_data = patterned(150000);

expectation new_file_expectation(const temp_dir &dir) {
  make_source(dir);
  expectation e;
  e.args = {"-v", "-m", "644", "src", "dst"};
  e.sources = {"src"};
  e.targets = {new_target("dst", 0644)};
  return e;
}

// A new destination, with backups asked for.
expectation new_file_with_backups_expectation(const temp_dir &dir) {
  expectation e = new_file_expectation(dir);
  e.args = {"-v", "-b", "-m", "644", "src", "dst"};
  return e;
}

expectation numbered_run(const temp_dir &dir) {
  make_source(dir);
  testkit::write_file(dir / "dst.~1~", "the first one", 0644);
  testkit::write_file(dir / "dst.~4~", "the fourth one", 0644);
  expectation e;
  e.args = {"--backup=numbered", "src", "dst"};
  e.sources = {"src"};
  e.kept = {"dst.~1~", "dst.~4~"};
  e.targets = {new_target("dst", 0755)};
  e.targets[0].old = make_old(dir, "dst");
  e.targets[0].backup = "dst.~5~";
  return e;
}

expectation simple_over_older_run(const temp_dir &dir) {
  make_source(dir);
  testkit::write_file(dir / "dst~", "the older backup\n", 0600);
  install_test::set_times(dir / "dst~", {500, 0}, {600, 0});
  expectation e;
  e.args = {"-b", "-v", "-m", "644", "src", "dst"};
  e.sources = {"src"};
  e.targets = {new_target("dst", 0644)};
  e.targets[0].older_backup = snapshot(dir / "dst~");
  e.targets[0].old = make_old(dir, "dst");
  e.targets[0].backup = "dst~";
  return e;
}

const install_run install_runs[] = {
    {"new file", new_file_expectation},
    {"replacement",
     [](const temp_dir &dir) {
       make_source(dir);
       expectation e;
       e.args = {"-m", "644", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0644)};
       e.targets[0].old = make_old(dir, "dst");
       return e;
     }},
    {"simple backup",
     [](const temp_dir &dir) {
       make_source(dir);
       expectation e;
       e.args = {"-b", "-v", "-m", "600", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0600)};
       e.targets[0].old = make_old(dir, "dst");
       e.targets[0].backup = "dst~";
       return e;
     }},
    // Older numbered backups must never be overwritten, whatever fails.
    {"numbered backups", numbered_run},
    // Whatever fails, the backup name holds the older backup or the old
    // file, and the old file is kept.
    {"simple backup over an older one", simple_over_older_run},
    // The roads of file systems that cannot exchange names, or make links
    // either, and of a destination whose old file may not be linked to.
    {.name = "simple backup without exchanges",
     .prepare = simple_over_older_run,
     .refused = "renameat2:1+:EINVAL"},
    {.name = "simple backup without exchanges or links",
     .prepare = simple_over_older_run,
     .refused = "renameat2:1+:EINVAL,linkat:1+:EPERM"},
    {.name = "numbered backups without exchanges",
     .prepare = numbered_run,
     .refused = "renameat2:1+:EINVAL"},
    {.name = "numbered backups where links are refused",
     .prepare = numbered_run,
     .refused = "linkat:1+:EPERM"},
    {.name = "numbered backups without exchanges or links",
     .prepare = numbered_run,
     .refused = "renameat2:1+:EINVAL,linkat:1+:EPERM"},
    {"time stamps",
     [](const temp_dir &dir) {
       make_source(dir);
       expectation e;
       e.args = {"-p", "-m", "644", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0644)};
       e.targets[0].old = make_old(dir, "dst");
       e.targets[0].times_of = source_time;
       return e;
     }},
    // Compared in more than one piece: the old file already is the new
    // one and is left alone.
    {"unchanged",
     [](const temp_dir &dir) {
       const std::string data = patterned(100000);
       make_source(dir, "src", data);
       testkit::write_file(dir / "dst", data, 0644);
       install_test::set_times(dir / "dst", {500, 0}, {600, 0});
       expectation e;
       e.args = {"-C", "-m", "644", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0644, data)};
       e.targets[0].old = snapshot(dir / "dst");
       e.targets[0].left_alone = true;
       return e;
     }},
    {"owner and group",
     [](const temp_dir &dir) {
       make_source(dir);
       expectation e;
       e.args = {"-o", std::to_string(testkit::unprivileged_uid), "-g",
                 std::to_string(testkit::unprivileged_gid), "-m", "644", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0644)};
       e.targets[0].old = make_old(dir, "dst");
       e.targets[0].owner = testkit::unprivileged_uid;
       e.targets[0].group = testkit::unprivileged_gid;
       return e;
     },
     false, nullptr, nullptr, true},
    {"strip",
     [](const temp_dir &dir) {
       make_source(dir);
       expectation e;
       // The times come after strip has changed the file.
       e.args = {"-s", "-p", "-m", "755", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0755, source_data + "stripped\n")};
       e.targets[0].unstripped = source_data;
       e.targets[0].old = make_old(dir, "dst");
       e.targets[0].times_of = source_time;
       return e;
     },
     true},
    {"strip by rename",
     [](const temp_dir &dir) {
       make_source(dir);
       expectation e;
       e.args = {"-s", "-v", "-m", "750", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0750, source_data + "stripped\n")};
       e.targets[0].unstripped = source_data;
       e.targets[0].old = make_old(dir, "dst");
       return e;
     },
     true, nullptr, nullptr, false, true},
    {"strip with numbered backups",
     [](const temp_dir &dir) {
       make_source(dir);
       testkit::write_file(dir / "dst.~1~", "the first one", 0644);
       testkit::write_file(dir / "dst.~3~", "the third one", 0600);
       expectation e;
       e.args = {"-s", "-v", "--backup=numbered", "src", "dst"};
       e.sources = {"src"};
       e.kept = {"dst.~1~", "dst.~3~"};
       e.targets = {new_target("dst", 0755, source_data + "stripped\n")};
       e.targets[0].unstripped = source_data;
       e.targets[0].old = make_old(dir, "dst");
       e.targets[0].backup = "dst.~4~";
       return e;
     },
     true, nullptr, nullptr, false, true},
    {"leading directories",
     [](const temp_dir &dir) {
       make_source(dir);
       expectation e;
       e.args = {"-D", "-v", "src", "a/b/dst"};
       e.sources = {"src"};
       e.targets = {new_target("a/b/dst", 0755)};
       e.directories = {{"a", 0755}, {"a/b", 0755}};
       return e;
     }},
    // The link is replaced, never the file it leads to.
    {"symbolic link as destination",
     [](const temp_dir &dir) {
       make_source(dir);
       testkit::write_file(dir / "other", old_data, 0640);
       expectation e;
       e.args = {"-m", "644", "src", "dst"};
       e.sources = {"src"};
       e.kept = {"other"};
       e.targets = {new_target("dst", 0644)};
       testkit::make_symlink("other", dir / "dst");
       e.targets[0].old = snapshot(dir / "dst");
       return e;
     }},
    // The parent is there already and must stay as it is.
    {"leading directory there",
     [](const temp_dir &dir) {
       make_source(dir);
       testkit::make_dir(dir / "a", 0700);
       expectation e;
       e.args = {"-D", "src", "a/dst"};
       e.sources = {"src"};
       e.targets = {new_target("a/dst", 0755)};
       e.directories = {{"a", 0700}};
       return e;
     }},
    // The first directory is there already.
    {"leading directories in part",
     [](const temp_dir &dir) {
       make_source(dir);
       testkit::make_dir(dir / "a", 0700);
       expectation e;
       e.args = {"-D", "src", "a/b/dst"};
       e.sources = {"src"};
       e.targets = {new_target("a/b/dst", 0755)};
       e.directories = {{"a", 0700}, {"a/b", 0755}};
       return e;
     }},
    // d is there already and only gets its mode.
    {"directories",
     [](const temp_dir &dir) {
       testkit::make_dir(dir / "d", 0700);
       expectation e;
       e.args = {"-d", "-v", "-m", "750", "a/b/c", "d"};
       e.directories = {{"a", 0750}, {"a/b", 0750}, {"a/b/c", 0750}, {"d", 0750}};
       return e;
     }},
    // Several reads and writes when the kernel does not copy it.
    {"large source",
     [](const temp_dir &dir) {
       const std::string data = patterned(300000);
       make_source(dir, "src", data);
       expectation e;
       e.args = {"-m", "644", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0644, data)};
       return e;
     }},
    {"sparse source",
     [](const temp_dir &dir) {
       std::string data = make_sparse_source(dir);
       expectation e;
       e.args = {"-m", "644", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0644, data)};
       e.targets[0].old = make_old(dir, "dst");
       return e;
     }},
    {"FIFO source",
     [](const temp_dir &dir) {
       if (mkfifo((dir / "src").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
       expectation e;
       e.args = {"-m", "644", "src", "dst"};
       e.sources = {"src"};
       e.targets = {new_target("dst", 0644, fifo_data)};
       return e;
     },
     false, "src", fifo_data.c_str()},
    {"several sources into a directory",
     [](const temp_dir &dir) {
       make_source(dir);
       make_source(dir, "second", "the second program\n");
       testkit::make_dir(dir / "into");
       expectation e;
       e.args = {"-v", "-m", "u=rwx,go=rx", "src", "second", "into"};
       e.sources = {"src", "second"};
       e.targets = {new_target("into/src", 0755),
                    new_target("into/second", 0755, "the second program\n")};
       e.targets[1].old = make_old(dir, "into/second");
       return e;
     }},
};

INSTANTIATE_TEST_SUITE_P(InstallProgram, InstallWalk,
                         testing::ValuesIn(testkit::on_usual_file_system(install_runs)),
                         testkit::case_on_file_system_name<install_run>);

// A new file, a simple backup over an older one, and strip with numbered
// backups, on each file system packages are installed onto.
INSTANTIATE_TEST_SUITE_P(FileSystems, InstallWalk,
                         testing::ValuesIn(testkit::on_mounted_file_systems(
                             install_runs, {"new file", "simple backup over an older one",
                                            "strip with numbered backups"})),
                         testkit::case_on_file_system_name<install_run>);

// ---- Refusals install has another road for. ----

// A call refused where the system may refuse it for good (a file system
// without files that have no name, a kernel that links descriptors only
// for privileged users, links refused to a file of another user, names
// that cannot be exchanged): the run ends as an undisturbed one would,
// with every file right and nothing else left, and the calls it made show
// the other road.
struct refusal_case {
  const char *name;
  const char *plan;  // FUNCTION:N:WAY,...
  std::function<expectation(const temp_dir &dir)> prepare;
  // A call of the other road: its function (a name the C library's may
  // extend, as openat64 does openat) and the whole of what it named.
  const char *road_function;
  const char *road_detail;  // a regular expression
};

void PrintTo(const refusal_case &c, std::ostream *os) {
  *os << c.name;
}

// A temporary name in a call's detail.
const char *const temporary = R"(\.brindle-[0-9a-v]{10})";

std::string road(const char *pattern) {
  return std::regex_replace(pattern, std::regex("TMP"), temporary);
}

// The numbered run, announced.
expectation numbered_expectation(const temp_dir &dir) {
  expectation e = numbered_run(dir);
  e.args.insert(e.args.begin(), "-v");
  return e;
}

// A first numbered backup is there already.
expectation first_backup_only_expectation(const temp_dir &dir) {
  make_source(dir);
  testkit::write_file(dir / "dst.~1~", "the first one", 0644);
  expectation e;
  e.args = {"-v", "--backup=numbered", "src", "dst"};
  e.sources = {"src"};
  e.kept = {"dst.~1~"};
  e.targets = {new_target("dst", 0755)};
  e.targets[0].old = make_old(dir, "dst");
  e.targets[0].backup = "dst.~2~";
  return e;
}

expectation simple_over_older_expectation(const temp_dir &dir) {
  make_source(dir);
  testkit::write_file(dir / "dst~", "the older backup\n", 0600);
  expectation e;
  e.args = {"-v", "-b", "-m", "600", "src", "dst"};
  e.sources = {"src"};
  e.targets = {new_target("dst", 0600)};
  e.targets[0].old = make_old(dir, "dst");
  e.targets[0].backup = "dst~";
  return e;
}

const refusal_case refusal_cases[] = {
    // A new file gets a temporary name from the start, and takes the
    // destination's by rename.
    {"no unnamed files, EOPNOTSUPP", "O_TMPFILE:1:EOPNOTSUPP", new_file_expectation, "renameat",
     "TMP dst"},
    {"no unnamed files, EISDIR", "O_TMPFILE:1:EISDIR", new_file_expectation, "renameat",
     "TMP dst"},
    {"no unnamed files, EINVAL", "O_TMPFILE:1:EINVAL", new_file_expectation, "renameat",
     "TMP dst"},
    // The unnamed file is linked in through its path under /proc.
    {"descriptor link refused, EPERM", "linkat:1:EPERM", new_file_expectation, "linkat",
     "/proc/self/fd/[0-9]+ dst"},
    {"descriptor link refused, ENOENT", "linkat:1:ENOENT", new_file_expectation, "linkat",
     "/proc/self/fd/[0-9]+ dst"},
    // Without /proc the unnamed file is linked in through its descriptor
    // alone, where the kernel allows that; where it does not (the first
    // link, a look whether it would, is refused), the file gets a
    // temporary name from the start.
    {"no /proc", "/proc:1+:ENOENT", new_file_expectation, "linkat", " dst"},
    {"no /proc, descriptor link refused", "/proc:1+:ENOENT,linkat:1:ENOENT", new_file_expectation,
     "renameat", "TMP dst"},
    // With backups, a new file under a temporary name takes the name of a
    // destination not there by a rename that never replaces; without one,
    // by a second name and the removal of the first; with links refused
    // too, by a rename once the name is seen to be free.
    {"new file with backups, no unnamed files, no exchange",
     "O_TMPFILE:1:EOPNOTSUPP,renameat2:1+:EINVAL", new_file_with_backups_expectation, "linkat",
     "TMP dst"},
    {"new file with backups, no unnamed files, no exchange, links refused",
     "O_TMPFILE:1:EOPNOTSUPP,renameat2:1+:EINVAL,linkat:1+:EPERM",
     new_file_with_backups_expectation, "renameat", "TMP dst"},
    // Without a second name of the old file, the new one takes the first
    // free number by a rename that never replaces, then exchanges names
    // with the destination.
    {"numbered backups, links refused", "linkat:1+:EPERM", numbered_expectation, "renameat2",
     "dst\\.~5~ dst"},
    // The new file has taken the number when the exchange is refused: it
    // goes back, and the old file is moved to the number instead.
    {"numbered backups, links refused, exchange refused", "linkat:1+:EPERM,renameat2:2:EINVAL",
     numbered_expectation, "renameat2", "dst dst\\.~5~"},
    // The numbers could not be read, so the first is tried: taken, it is
    // left as it is and the next one used.
    {"numbered backups, links refused, numbers unread", "opendir:1+:EACCES,linkat:1+:EPERM",
     first_backup_only_expectation, "renameat2", "TMP dst\\.~2~"},
    // Without exchanges a simple backup is a second name of the old file,
    // renamed over the older backup once the new file is in place; with
    // neither, the old file itself is moved to that temporary name first.
    {"simple backup, no exchange", "renameat2:1+:EINVAL", simple_over_older_expectation,
     "linkat", "dst TMP"},
    {"simple backup, links refused, no exchange", "renameat2:1+:EINVAL,linkat:1+:EPERM",
     simple_over_older_expectation, "renameat", "dst TMP"},
    // Without exchanges the new file is renamed over the old one, which
    // keeps its second name.
    {"numbered backups, no exchange", "renameat2:1+:EINVAL", numbered_expectation, "renameat",
     "TMP dst"},
    // With neither, the old file is renamed to its number first.
    {"numbered backups, links refused, no exchange", "linkat:1+:EPERM,renameat2:1+:EINVAL",
     numbered_expectation, "renameat", "dst dst\\.~5~"},
    // A name that is taken is then looked at first, though the numbers
    // could not be read: the first, taken, is left as it is.
    {"numbered backups, links refused, no exchange, numbers unread",
     "opendir:1+:EACCES,linkat:1+:EPERM,renameat2:1+:EINVAL", first_backup_only_expectation,
     "renameat", "dst dst\\.~2~"},
};

class RefusalAbsorbed : public under_failure_library<refusal_case> {};

bool made_call(const std::vector<failio::reported_call> &calls, const std::string &function,
               const std::string &detail) {
  const std::regex wanted(detail);
  for (const failio::reported_call &call : calls)
    if (call.function.rfind(function, 0) == 0 && std::regex_match(call.detail, wanted))
      return true;
  return false;
}

TEST_P(RefusalAbsorbed, TheRunTakesAnotherRoad) {
  const refusal_case &c = this->the_case();
  const install_run run{c.name, c.prepare};
  temp_dir tools;
  prepared_run normal, refused;
  run_install_case(run, tools.path(), {}, normal);
  ASSERT_EQ(normal.run.result.status, 0) << normal.run.result.err;
  failio::arming request;
  request.plan = c.plan;
  request.trace = true;
  run_install_case(run, tools.path(), request, refused);
  const run_result &r = refused.run.result;
  ASSERT_FALSE(refused.run.reported.failed.empty()) << "nothing was refused";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, normal.run.result.out);
  findings found;
  check_files(refused.dir.path(), refused.expected, true, r, found);
  for (const finding &f : found.list()) ADD_FAILURE() << kind_name(f.kind) << ": " << f.text;
  EXPECT_TRUE(made_call(refused.run.reported.traced, c.road_function, road(c.road_detail)))
      << "no " << c.road_function << " of " << c.road_detail;
}

INSTANTIATE_TEST_SUITE_P(InstallProgram, RefusalAbsorbed,
                         testing::ValuesIn(testkit::on_usual_file_system(refusal_cases)),
                         testkit::case_on_file_system_name<refusal_case>);

// The roads where names cannot be exchanged, or files made without a name
// or linked through their descriptor, on each file system packages are
// installed onto.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, RefusalAbsorbed,
    testing::ValuesIn(testkit::on_mounted_file_systems(
        refusal_cases,
        {"no unnamed files, EOPNOTSUPP", "descriptor link refused, EPERM",
         "numbered backups, links refused", "simple backup, no exchange",
         "simple backup, links refused, no exchange", "numbered backups, no exchange",
         "numbered backups, links refused, no exchange"})),
    testkit::case_on_file_system_name<refusal_case>);

// ---- A new file's link, and the close before it. ----

// A new file takes its name only after the descriptor its data went
// through is closed where that close may report a lost write: on a file
// system that is not one of the local ones whose close cannot, and on one
// that cannot be asked.  Elsewhere it is linked and then closed, with no
// second descriptor.  The file system is asked once for all the files put
// into one directory.
TEST(NewFileLink, ClosesFirstOnlyWhereACloseMayReportALostWrite) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  struct link_case {
    const char *name;
    const char *fs_type;
    const char *plan;
    bool closes_first;
  };
  const link_case cases[] = {
      {"the file system it is on", "", "", false},
      {"NFS", "0x6969", "", true},
      {"FUSE", "0x65735546", "", true},
      {"an overlay", "0x794c7630", "", true},
      {"one that cannot be asked", "", "fstatfs64:1:EIO,fstatfs:1:EIO", true},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    make_source(dir);
    testkit::write_file(dir / "src2", source_data, 0644);
    testkit::make_dir(dir / "out");
    testkit::run_spec spec;
    spec.cwd = dir.path();
    failio::arming trace{.trace = true};
    trace.fs_type = c.fs_type;
    trace.plan = c.plan;
    const failio::armed_run run =
        failio::run_program("install", {"-m", "644", "src", "src2", "out"}, spec, trace,
                            dir / "report");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(testkit::read_file(dir / "out/src"), source_data);
    EXPECT_EQ(testkit::read_file(dir / "out/src2"), source_data);
    // The calls from each file's making to its link.
    int asked = 0, closed_before_link = 0, links = 0;
    bool making = false;
    for (const failio::reported_call &call : run.reported.traced) {
      if (call.function.rfind("fstatfs", 0) == 0) ++asked;
      if (call.function.rfind("open", 0) == 0 && call.detail == ".") making = true;
      if (!making) continue;
      if (call.function == "close") ++closed_before_link;
      if (call.function == "linkat") {
        ++links;
        making = false;
      }
    }
    EXPECT_EQ(links, 2);
    EXPECT_EQ(asked, 1);
    // The source is closed before the link in every case; the file's own
    // descriptor too, where it closes first (a second one then links it).
    EXPECT_EQ(closed_before_link, c.closes_first ? 4 : 2);
  }
}

// ---- An old file that can neither be backed up nor put back. ----

// With -s -b, the new file has taken the destination's name by an
// exchange, and the old one, now in the directory strip worked in, can
// neither take its backup name nor take the destination's name back: it
// stays there, with the directory, which is reported as left.
TEST(DisplacedOldFile, StaysInTheDirectoryStripWorkedIn) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  temp_dir dir;
  make_source(dir);
  testkit::write_file(dir / "dst", old_data, 0644);
  install_test::stand_in_strip(dir / "bin", "for f; do :; done\necho stripped >> \"$f\"\n");
  testkit::run_spec spec =
      install_test::with_strip_dir(install_test::in_dir(dir.path()), dir / "bin");
  spec.timeout_seconds = 20;
  failio::arming request;
  // The backup's rename, then the exchange that would put the old file
  // back (the first exchange put the new one in place).
  request.plan = "renameat:1:EIO,renameat2:2:EIO";
  const failio::armed_run run =
      failio::run_program("install", {"-s", "-b", "src", "dst"}, spec, request, dir / "report");
  const run_result &r = run.result;
  ASSERT_EQ(run.reported.failed.size(), 2u) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(install_test::mark_temporary_names(r.err),
            "install: cannot backup `dst': Input/output error\n"
            "install: cannot un-backup `dst': Input/output error\n"
            "install: cannot remove `.brindle-*': Input/output error\n");
  EXPECT_EQ(testkit::read_file(dir / "dst"), source_data + "stripped\n");
  std::vector<std::string> left;
  for (const std::string &name : install_test::entries(dir.path()))
    if (install_test::mark_temporary_names(name) == ".brindle-*") left.push_back(name);
  ASSERT_EQ(left.size(), 1u) << "the directory strip worked in is gone";
  EXPECT_EQ(install_test::entries(dir / left[0]), std::vector<std::string>{"dst"});
  EXPECT_EQ(testkit::read_file(dir / left[0] + "/dst"), old_data);
  EXPECT_FALSE(testkit::exists(dir / "dst~"));
}

// ---- Temporary names found taken. ----

// A name the run tries first for a file or directory of its own, already
// taken by a file of somebody else's: that file is never opened, written,
// truncated or linked to (it stays exactly as it was), the run takes the
// next name, and the installation is as it would be without it.  The
// names a run tries are made foreseeable: a first run shows the name,
// then a file is put there and the same run made again.
struct taken_name_case {
  const char *name;
  install_run run;
  // The call that makes what is first put under a temporary name: its
  // function, and its detail with TMP for the name.
  const char *function;
  const char *detail;
  // Failures planned to send the run down the road that uses the name.
  const char *plan = "";
};

void PrintTo(const taken_name_case &c, std::ostream *os) {
  *os << c.name;
}

expectation replacement_expectation(const temp_dir &dir, std::vector<std::string> options) {
  make_source(dir);
  expectation e;
  e.args = std::move(options);
  e.args.insert(e.args.end(), {"src", "dst"});
  e.sources = {"src"};
  e.targets = {new_target("dst", 0644)};
  e.targets[0].old = make_old(dir, "dst");
  return e;
}

const taken_name_case taken_name_cases[] = {
    {"temporary file of a replaced destination",
     {"replaced",
      [](const temp_dir &dir) { return replacement_expectation(dir, {"-v", "-m", "644"}); }},
     "openat", "TMP"},
    {"second name of the old file for a simple backup without exchanges",
     {"simple backup",
      [](const temp_dir &dir) {
        expectation e = replacement_expectation(dir, {"-v", "-b", "-m", "644"});
        e.targets[0].backup = "dst~";
        return e;
      }},
     "linkat", "dst TMP", "renameat2:1+:EINVAL"},
    {"directory strip works in",
     {"strip",
      [](const temp_dir &dir) {
        expectation e = replacement_expectation(dir, {"-v", "-s", "-m", "644"});
        e.targets[0].data = source_data + "stripped\n";
        e.targets[0].unstripped = source_data;
        return e;
      },
      true, nullptr, nullptr, false, true},
     "mkdirat", "TMP"},
};

class TakenTemporaryName : public under_failure_library<taken_name_case> {};

// The temporary names in the details of the calls of `function` whose
// detail has the form `detail`, in order.
std::vector<std::string> names_tried(const std::vector<failio::reported_call> &calls,
                                     const char *function, const char *detail) {
  std::vector<std::string> names;
  const std::regex form(std::regex_replace(detail, std::regex("TMP"), std::string("(") + temporary + ")"));
  for (const failio::reported_call &call : calls) {
    std::smatch match;
    if (call.function.rfind(function, 0) == 0 && std::regex_match(call.detail, match, form))
      names.push_back(match[1]);
  }
  return names;
}

// Everything a file keeps while nobody touches it.
struct untouched_record {
  ino_t inode;
  mode_t mode;
  nlink_t links;
  timespec accessed, modified, changed;
  std::string contents;
};

untouched_record untouched_record_of(const std::string &path) {
  struct stat st = testkit::lstat_of(path);
  return {st.st_ino, st.st_mode, st.st_nlink, st.st_atim, st.st_mtim, st.st_ctim,
          testkit::read_file(path)};
}

TEST_P(TakenTemporaryName, IsPassedOverAndLeftAlone) {
  const taken_name_case &c = this->the_case();
  temp_dir tools;
  write_stand_in_strip(c.run, tools);
  failio::arming request;
  request.trace = true;
  // The kernel's random bytes fixed, and the program's addresses not
  // randomised: a run then tries the same temporary names as the last.
  request.fixed_random = true;
  request.fixed_addresses = true;
  request.plan = c.plan;

  prepared_run first;
  run_install_case(c.run, tools.path(), request, first);
  ASSERT_EQ(first.run.result.status, 0) << first.run.result.err;
  const std::vector<std::string> first_names =
      names_tried(first.run.reported.traced, c.function, c.detail);
  ASSERT_FALSE(first_names.empty()) << "no " << c.function << " of a temporary name";
  const std::string taken = first_names[0];

  // Somebody else's file under that name, with an access time older than
  // its modification time so that even a read would show.
  const std::string planted_data = "somebody else's file\n";
  int watch_fd = -1;
  untouched_record before{};
  prepared_run second;
  run_install_case(c.run, tools.path(), request, second, [&](prepared_run &out) {
    const std::string path = out.dir / taken;
    testkit::write_file(path, planted_data, 0606);
    install_test::set_times(path, {700, 0}, {800, 0});
    // Recorded without reading it.
    const struct stat st = testkit::lstat_of(path);
    before = {st.st_ino, st.st_mode, st.st_nlink, st.st_atim, st.st_mtim, st.st_ctim, planted_data};
    file_snapshot planted;
    planted.type_and_mode = st.st_mode;
    planted.data = planted_data;
    planted.modified = st.st_mtim;
    out.expected.kept.push_back(taken);
    out.expected.before[taken] = planted;
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0 || inotify_add_watch(watch_fd, path.c_str(), IN_ALL_EVENTS) < 0)
      throw std::runtime_error("cannot watch the planted file");
  });
  char events[4096];
  const ssize_t seen = read(watch_fd, events, sizeof events);
  const int watch_error = errno;
  close(watch_fd);
  EXPECT_LT(seen, 0) << "the planted file was touched: inotify reported " << seen << " bytes";
  EXPECT_EQ(watch_error, EAGAIN);

  const run_result &r = second.run.result;
  const std::vector<std::string> names =
      names_tried(second.run.reported.traced, c.function, c.detail);
  ASSERT_GE(names.size(), 2u) << "the taken name was not passed over";
  ASSERT_EQ(names[0], taken) << "the second run did not try the same name first";
  EXPECT_NE(names[1], taken);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, first.run.result.out);

  const untouched_record after = untouched_record_of(second.dir / taken);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.links, before.links);
  EXPECT_TRUE(same_time(after.accessed, before.accessed));
  EXPECT_TRUE(same_time(after.modified, before.modified));
  EXPECT_TRUE(same_time(after.changed, before.changed));
  EXPECT_EQ(after.contents, planted_data);
  findings found;
  check_files(second.dir.path(), second.expected, true, r, found);
  for (const finding &f : found.list()) ADD_FAILURE() << kind_name(f.kind) << ": " << f.text;
}

INSTANTIATE_TEST_SUITE_P(InstallProgram, TakenTemporaryName,
                         testing::ValuesIn(testkit::on_usual_file_system(taken_name_cases)),
                         testkit::case_on_file_system_name<taken_name_case>);

// ---- The test walk. ----

// One expression over one or two files, A and B, and its status when their
// status cannot be read: the failing name is a missing file.
struct test_case {
  const char *name;
  std::vector<std::string> words;  // "A" and "B" stand for the files
  const char *a;                   // which fixture file A is
  const char *b;                   // and B, or nullptr
  int normal;
  int a_missing;
  int b_missing;  // unused without B
  int both_missing;
};

void PrintTo(const test_case &c, std::ostream *os) {
  *os << c.name;
}

// The fixture: a newer and an older regular file, an empty one, a
// directory, a symbolic link, a hard link and a FIFO.
void make_test_fixture(const temp_dir &dir) {
  testkit::write_file(dir / "file", "data\n", 0755);
  testkit::write_file(dir / "older", "older\n", 0644);
  install_test::set_times(dir / "older", {1000000000, 0}, {1000000000, 0});
  testkit::write_file(dir / "empty", "", 0644);
  testkit::make_dir(dir / "dir");
  testkit::make_symlink("file", dir / "link");
  if (link((dir / "file").c_str(), (dir / "hard").c_str()) != 0 ||
      mkfifo((dir / "fifo").c_str(), 0644) != 0)
    throw std::runtime_error("cannot make the fixture");
}

const test_case test_cases[] = {
    {"exists", {"-e", "A"}, "file", nullptr, 0, 1, 0, 1},
    {"regular file", {"-f", "A"}, "file", nullptr, 0, 1, 0, 1},
    {"directory", {"-d", "A"}, "dir", nullptr, 0, 1, 0, 1},
    {"FIFO", {"-p", "A"}, "fifo", nullptr, 0, 1, 0, 1},
    {"not empty", {"-s", "A"}, "file", nullptr, 0, 1, 0, 1},
    {"empty", {"-s", "A"}, "empty", nullptr, 1, 1, 0, 1},
    {"symbolic link", {"-h", "A"}, "link", nullptr, 0, 1, 0, 1},
    {"symbolic link, -L", {"-L", "A"}, "link", nullptr, 0, 1, 0, 1},
    {"readable", {"-r", "A"}, "file", nullptr, 0, 1, 0, 1},
    {"writable", {"-w", "A"}, "file", nullptr, 0, 1, 0, 1},
    {"executable", {"-x", "A"}, "file", nullptr, 0, 1, 0, 1},
    {"owned", {"-O", "A"}, "file", nullptr, 0, 1, 0, 1},
    {"group owned", {"-G", "A"}, "file", nullptr, 0, 1, 0, 1},
    {"set-group-ID", {"-g", "A"}, "file", nullptr, 1, 1, 0, 1},
    {"negated", {"!", "-e", "A"}, "file", nullptr, 1, 0, 0, 0},
    {"and", {"-e", "A", "-a", "-d", "B"}, "file", "dir", 0, 1, 1, 1},
    {"or", {"-e", "A", "-o", "-e", "B"}, "file", "dir", 0, 0, 0, 1},
    // A name whose status cannot be read is older than any file that exists.
    {"newer", {"A", "-nt", "B"}, "file", "older", 0, 1, 0, 1},
    {"older", {"A", "-ot", "B"}, "file", "older", 1, 0, 1, 1},
    {"same file", {"A", "-ef", "B"}, "file", "hard", 0, 1, 1, 1},
};

const failure_way test_ways[] = {{"EIO", true, false}, {"EACCES", false, false}};

class TestWalk : public under_failure_library<test_case> {};

TEST_P(TestWalk, EveryFailingCall) {
  const test_case &c = this->the_case();
  temp_dir dir;
  make_test_fixture(dir);
  const std::string a = dir / c.a;
  const std::string b = c.b != nullptr ? dir / c.b : "";
  std::vector<std::string> args;
  for (const std::string &word : c.words)
    args.push_back(word == "A" ? a : word == "B" ? b : word);
  temp_dir scratch;
  const std::string report = scratch / "report";
  testkit::run_spec spec;
  spec.cwd = dir.path();
  spec.timeout_seconds = 20;

  failio::armed_run normal = failio::run_program("test", args, spec, {}, report);
  ASSERT_EQ(normal.result.status, c.normal) << normal.result.err;
  long runs = 0, calls = 0;
  for (const failure_way &way : test_ways) {
    failio::armed_run counted = failio::run_program("test", args, spec, {.way = way.name}, report);
    ASSERT_GT(counted.reported.calls, 0) << "no call on the files was counted";
    calls += counted.reported.calls;
    for (long n = 1; n <= counted.reported.calls; ++n) {
      for (bool persist : {false, true}) {
        if (persist && !way.persist_too) continue;
        const failio::arming request{.way = way.name, .fail_at = n, .persist = persist};
        failio::armed_run one = failio::run_program("test", args, spec, request, report);
        ++runs;
        const run_result &r = one.result;
        const std::string where =
            std::string(c.name) + ", " + describe(request, one.reported.failed);
        ASSERT_FALSE(r.timed_out) << where;
        ASSERT_EQ(r.signal, 0) << where;
        bool a_failed = false, b_failed = false;
        for (const failio::reported_call &i : one.reported.failed) {
          if (i.detail == a) {
            a_failed = true;
          } else if (!b.empty() && i.detail == b) {
            b_failed = true;
          } else {
            ADD_FAILURE() << where << ": a call on something else: " << i.function << " "
                          << i.detail;
          }
        }
        int expected = a_failed && b_failed ? c.both_missing
                       : a_failed           ? c.a_missing
                       : b_failed           ? c.b_missing
                                            : c.normal;
        EXPECT_EQ(r.status, expected) << where;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_EQ(r.err, "") << where;
      }
    }
  }
  std::cout << c.name << ": " << calls << " calls, " << runs << " runs\n";
}

INSTANTIATE_TEST_SUITE_P(TestProgram, TestWalk,
                         testing::ValuesIn(testkit::on_usual_file_system(test_cases)),
                         testkit::case_on_file_system_name<test_case>);

}  // namespace
