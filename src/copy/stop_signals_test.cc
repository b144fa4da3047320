// The handler of stop signals, in child processes that set what it
// removes and then receive a signal: it removes that file, or that
// directory with what is in it, only while the name still holds it, and
// ends the process by the signal; it waits for the end of a deferred
// scope; it leaves alone signals ignored at start; a program's child
// never removes anything, and a program still running is ended first.
#include "copy/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/fixtures.h"
#include "tests/in_child.h"

namespace {

using testkit::read_file;
using testkit::run_in_child;
using testkit::temp_dir;
using testkit::write_file;

using testkit::default_stop_signals;
using testkit::stop_signal_numbers;

void as_temporary_name(const char *text, temporary_name &name) {
  std::strncpy(name, text, temporary_name_size - 1);
  name[temporary_name_size - 1] = '\0';
}

// The directory `path`, open as the engine opens a destination's.
int open_directory(const std::string &path) {
  return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

struct status_of_child {
  struct stat status;
  explicit status_of_child(const std::string &path) {
    if (lstat(path.c_str(), &status) != 0) _exit(120);
  }
};

// `path` no longer holding the file or directory it held: another one is
// there, and that one moved away.
void swap_away(const std::string &path, bool directory) {
  const std::string moved = path + ".moved";
  if (rename(path.c_str(), moved.c_str()) != 0) _exit(121);
  if (directory) {
    if (mkdir(path.c_str(), 0700) != 0) _exit(122);
    write_file(path + "/theirs", "theirs");
  } else {
    write_file(path, "theirs");
  }
}

class StopSignals : public testing::Test {
 protected:
  temp_dir dir;
  const std::string name_text = ".brindle-0123456789";
  const std::string path = dir / name_text;
  temporary_name name{};
  void SetUp() override { as_temporary_name(name_text.c_str(), name); }

  // In a child: the stop signals caught, from their default action, and
  // what they remove the file or the directory now at `path`.
  void catch_to_remove(bool directory) const {
    default_stop_signals();
    catch_stop_signals();
    const status_of_child made(path);
    const int at = open_directory(dir.path());
    if (directory)
      stop_removes_directory(at, name, made.status);
    else
      stop_removes_file(at, name, &made.status);
  }
};

class EachStopSignal : public StopSignals, public testing::WithParamInterface<int> {};

TEST_P(EachStopSignal, RemoveTheFileAndEndTheRunByTheSignal) {
  const int number = GetParam();
  for (bool identity_known : {true, false}) {
    SCOPED_TRACE(identity_known ? "identity known" : "identity unknown");
    write_file(path, "partial");
    const testkit::child_result r = run_in_child([&] {
      default_stop_signals();
      catch_stop_signals();
      const status_of_child file(path);
      stop_removes_file(open_directory(dir.path()), name, identity_known ? &file.status : nullptr);
      raise(number);
      return 0;
    });
    EXPECT_EQ(r.signal, number) << r.err;
    EXPECT_FALSE(testkit::exists(path));
  }
}

TEST_P(EachStopSignal, RemoveTheDirectoryWithWhatIsInIt) {
  const int number = GetParam();
  testkit::make_dir(path, 0700);
  // More entries than one listing call returns, and an empty directory.
  for (int i = 0; i < 300; ++i) write_file(path + "/left by strip " + std::to_string(i), "x");
  testkit::make_dir(path + "/empty");
  const testkit::child_result r = run_in_child([&] {
    catch_to_remove(true);
    raise(number);
    return 0;
  });
  EXPECT_EQ(r.signal, number) << r.err;
  EXPECT_FALSE(testkit::exists(path));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, EachStopSignal, testing::ValuesIn(stop_signal_numbers),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_F(StopSignals, LeaveWhatIsNoLongerTheRunsOwn) {
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory" : "a file");
    if (directory)
      testkit::make_dir(path, 0700);
    else
      write_file(path, "partial");
    const testkit::child_result r = run_in_child([&] {
      catch_to_remove(directory);
      swap_away(path, directory);
      raise(SIGTERM);
      return 0;
    });
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(read_file(directory ? path + "/theirs" : path), "theirs");
    EXPECT_TRUE(testkit::exists(path + ".moved"));
    testkit::remove_tree(path);
    testkit::remove_tree(path + ".moved");
  }
}

TEST_F(StopSignals, RemoveNothingOnceToldSo) {
  write_file(path, "in place");
  const testkit::child_result r = run_in_child([&] {
    catch_to_remove(false);
    stop_removes_nothing();
    raise(SIGINT);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGINT) << r.err;
  EXPECT_TRUE(testkit::exists(path));
}

// Inside deferred scopes, however deep, the run goes on; when the last
// ends, the signal is handled with what is to be removed by then.
TEST_F(StopSignals, WaitForTheEndOfTheDeferredScopes) {
  const std::string later = dir / ".brindle-abcdefghij";
  write_file(path, "made first");
  write_file(later, "made meanwhile");
  const testkit::child_result r = run_in_child([&] {
    default_stop_signals();
    catch_stop_signals();
    const int at = open_directory(dir.path());
    const status_of_child first(path);
    stop_removes_file(at, name, &first.status);
    {
      const stop_signals_deferred outer;
      raise(SIGTERM);
      {
        const stop_signals_deferred inner;
        raise(SIGHUP);
      }
      write_file(dir / "went on", "");
      temporary_name second;
      as_temporary_name(".brindle-abcdefghij", second);
      const status_of_child meanwhile(later);
      stop_removes_file(at, second, &meanwhile.status);
    }
    write_file(dir / "went on after the scopes", "");
    return 0;
  });
  EXPECT_TRUE(r.signal == SIGTERM || r.signal == SIGHUP) << r.signal << r.err;
  EXPECT_TRUE(testkit::exists(dir / "went on"));
  EXPECT_FALSE(testkit::exists(dir / "went on after the scopes"));
  EXPECT_TRUE(testkit::exists(path));
  EXPECT_FALSE(testkit::exists(later));
}

TEST_F(StopSignals, LeaveSignalsIgnoredAtStartIgnored) {
  for (int ignored : stop_signal_numbers) {
    SCOPED_TRACE(sigabbrev_np(ignored));
    write_file(path, "partial");
    const testkit::child_result r = run_in_child([&] {
      default_stop_signals();
      signal(ignored, SIG_IGN);
      catch_stop_signals();
      const status_of_child file(path);
      stop_removes_file(open_directory(dir.path()), name, &file.status);
      raise(ignored);
      // Still here; the others are caught.
      raise(ignored == SIGTERM ? SIGINT : SIGTERM);
      return 0;
    });
    EXPECT_EQ(r.signal, ignored == SIGTERM ? SIGINT : SIGTERM) << r.err;
    EXPECT_FALSE(testkit::exists(path));
  }
}

// A program's child, before its exec, ends by a stop signal as if nothing
// were caught, and removes nothing; the stop signals are not blocked in
// it.
TEST_F(StopSignals, AProgramsChildRemovesNothing) {
  testkit::make_dir(path, 0700);
  const testkit::child_result r = run_in_child([&] {
    catch_to_remove(true);
    const pid_t child = fork_program();
    if (child < 0) return 10;
    if (child == 0) {
      sigset_t blocked;
      sigprocmask(SIG_SETMASK, nullptr, &blocked);
      for (int number : stop_signal_numbers)
        if (sigismember(&blocked, number)) _exit(11);
      raise(SIGTERM);
      _exit(12);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 13;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 14;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testkit::exists(path));
}

// A program still at work in the directory when the signal comes is
// killed and waited for before the directory is removed.
TEST_F(StopSignals, EndAProgramStillRunningFirst) {
  testkit::make_dir(path, 0700);
  const std::string child_pid = dir / "child";
  const std::string ran_out = dir / "ran out";
  const testkit::child_result r = run_in_child([&] {
    catch_to_remove(true);
    const pid_t child = fork_program();
    if (child < 0) return 10;
    if (child == 0) {
      // Files made one after the other, for ten seconds at most.
      write_file(child_pid + ".part", std::to_string(getpid()));
      rename((child_pid + ".part").c_str(), child_pid.c_str());
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const std::string made = path + "/st" + std::to_string(i % 4);
        const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
      }
      write_file(ran_out, "");
      _exit(0);
    }
    for (int i = 0; i < 1000 && !testkit::exists(child_pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    raise(SIGQUIT);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGQUIT) << r.err;
  EXPECT_FALSE(testkit::exists(path));
  EXPECT_FALSE(testkit::exists(ran_out));
  ASSERT_TRUE(testkit::exists(child_pid));
  const pid_t pid = static_cast<pid_t>(std::stol(read_file(child_pid)));
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "the program is still there";
}

}  // namespace
