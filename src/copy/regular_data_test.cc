#include "copy/regular_data.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "copy/copy.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

using copy_testing::run_in_child;
using engine_test::install_settings;
using testkit::temp_dir;

copy_settings with_sparse(sparse_mode mode) {
  copy_settings co = install_settings();
  co.sparse_mode = mode;
  return co;
}

struct copy_call {
  int result = 99;       // what copy_regular_data returned (99: the child failed)
  int dest_is_new = -1;  // its value afterwards
  std::string err;
};

// Runs copy_regular_data in a child so that its standard error can be
// compared whole.  The source status is the source's own, read in the
// child (files of /proc/self differ between processes), unless given.
copy_call copy_data(const std::string &src, const std::string &dst, const copy_settings &co,
                    int dest_is_new, std::optional<struct stat> status = std::nullopt,
                    bool unprivileged = false) {
  auto outcome = run_in_child(
      [&] {
        struct stat st {};
        if (status)
          st = *status;
        else if (stat(src.c_str(), &st) != 0)
          return 120;
        int is_new = dest_is_new;
        int r = copy_regular_data(src.c_str(), dst.c_str(), &co, st.st_mode, &is_new, &st);
        return (r == 0 ? 0 : r == -1 ? 1 : 3) | (is_new ? 4 : 0);
      },
      {.unprivileged = unprivileged});
  copy_call call;
  call.err = outcome.err;
  if (outcome.status < 0 || outcome.status > 7) {
    ADD_FAILURE() << "child ended with " << outcome.status << ": " << outcome.err;
    return call;
  }
  int code = outcome.status & 3;
  call.result = code == 0 ? 0 : code == 1 ? -1 : 99;
  call.dest_is_new = (outcome.status & 4) ? 1 : 0;
  return call;
}

std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 generator(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(generator() % 255 + 1);  // never zero
  return s;
}

struct piece {
  off_t offset;
  std::size_t length;
  char byte;
};

// A file of `size` bytes whose only written ranges are the pieces; the
// rest is left unallocated.  Returns the content it reads as.
std::string make_sparse_file(const std::string &path, off_t size,
                             const std::vector<piece> &pieces) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, size), 0);
  std::string content(static_cast<std::size_t>(size), '\0');
  for (const auto &p : pieces) {
    std::string bytes(p.length, p.byte);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), p.offset), static_cast<ssize_t>(p.length));
    content.replace(static_cast<std::size_t>(p.offset), p.length, bytes);
  }
  fsync(fd);
  close(fd);
  return content;
}

// 512-byte blocks the file occupies once its data has reached the disk.
blkcnt_t allocated_blocks(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  fsync(fd);
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  close(fd);
  return st.st_blocks;
}

// Blocks a copy that makes a hole of every all-zero chunk should occupy on
// a file system that allocates exactly chunk-sized blocks.  The byte that
// is written at the end to give the copy its length allocates the block
// holding the end; the truncation frees it again only when the length
// falls on a block boundary.
blkcnt_t blocks_of_nonzero_chunks(const std::string &content, std::size_t chunk) {
  blkcnt_t chunks = 0;
  bool last_is_zero = false;
  for (std::size_t at = 0; at < content.size(); at += chunk) {
    std::size_t n = std::min(chunk, content.size() - at);
    last_is_zero =
        std::string_view(content).substr(at, n).find_first_not_of('\0') == std::string_view::npos;
    if (!last_is_zero) ++chunks;
  }
  if (last_is_zero && content.size() % chunk != 0) ++chunks;
  return chunks * static_cast<blkcnt_t>(chunk / 512);
}

std::string message(const char *format, const std::string &name, const char *error_text = nullptr) {
  std::string text = "brindle: " + std::string(format);
  text.replace(text.find("%s"), 2, testkit::q(name));
  if (error_text != nullptr) text += std::string(": ") + error_text;
  return text + "\n";
}

// ---------------------------------------------------------------------------
// Contents and lengths

TEST(CopyRegularData, ContentsAndLengthSurviveEveryMode) {
  struct content_case {
    const char *what;
    std::string content;
  };
  const std::vector<content_case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"a line", "hello, world\n"},
      {"several buffers of data", random_bytes(700 * 1024 + 13)},
      {"zeros then data", std::string(300 * 1024, '\0') + "tail"},
      {"data then zeros", "head" + std::string(300 * 1024, '\0')},
      {"only zeros", std::string(400 * 1024 + 7, '\0')},
  };
  temp_dir dir;
  for (sparse_mode mode : {SPARSE_NEVER, SPARSE_AUTO, SPARSE_ALWAYS}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
      testkit::write_file(dir / "src", c.content);
      unlink((dir / "dst").c_str());
      auto call = copy_data(dir / "src", dir / "dst", with_sparse(mode), 1);
      EXPECT_EQ(call.result, 0);
      EXPECT_EQ(call.err, "");
      EXPECT_EQ(testkit::read_file(dir / "dst"), c.content);
    }
  }
}

TEST(CopyRegularData, ExistingDestinationIsTruncatedToTheCopiedLength) {
  temp_dir dir;
  for (int dest_is_new : {0, 1}) {
    // A destination said to be new may have been made by someone else in
    // the meantime: nothing of it may remain either.
    SCOPED_TRACE("dest_is_new " + std::to_string(dest_is_new));
    for (const std::string &content : {std::string(), std::string("short")}) {
      testkit::write_file(dir / "src", content);
      testkit::write_file(dir / "dst", random_bytes(100000));
      auto call = copy_data(dir / "src", dir / "dst", install_settings(), dest_is_new);
      EXPECT_EQ(call.result, 0);
      EXPECT_EQ(call.err, "");
      EXPECT_EQ(testkit::read_file(dir / "dst"), content);
      EXPECT_EQ(call.dest_is_new, dest_is_new);
    }
  }
}

TEST(CopyRegularData, NewDestinationGetsTheCreationModeLessTheUmask) {
  temp_dir dir;
  testkit::write_file(dir / "src", "data", 0751);
  struct stat st = testkit::stat_of(dir / "src");
  auto outcome = run_in_child([&] {
    umask(022);
    int is_new = 1;
    copy_settings co = install_settings();
    return copy_regular_data((dir / "src").c_str(), (dir / "dst").c_str(), &co, 0775, &is_new,
                             &st) == 0
               ? 0
               : 1;
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(testkit::mode_of(dir / "dst"), 0755u);
}

TEST(CopyRegularData, KernelCopyLeavesNothingOutAfterALengthOfZero) {
  // Files of the process table report a length of 0 and have content.
  temp_dir dir;
  auto call = copy_data("/proc/self/status", dir / "dst", install_settings(), 1);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.err, "");
  EXPECT_NE(testkit::read_file(dir / "dst").find("Name:"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Holes

TEST(CopyRegularData, AlwaysTurnsAnAllZeroSourceIntoOneHole) {
  temp_dir dir;
  testkit::write_file(dir / "probe", "");
  const std::size_t chunk = static_cast<std::size_t>(testkit::stat_of(dir / "probe").st_blksize);
  // Written zeros: the source is fully allocated, so only the zero test
  // can find the holes.  Several buffers long; one length on a block
  // boundary, one past it (whose last block the final byte allocates).
  for (std::size_t length : {256 * chunk, 256 * chunk + 100}) {
    SCOPED_TRACE(length);
    testkit::write_file(dir / "src", std::string(length, '\0'));
    ASSERT_GE(allocated_blocks(dir / "src"), static_cast<blkcnt_t>(length / 512));
    unlink((dir / "dst").c_str());
    auto call = copy_data(dir / "src", dir / "dst", with_sparse(SPARSE_ALWAYS), 1);
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.err, "");
    EXPECT_EQ(testkit::stat_of(dir / "dst").st_size, static_cast<off_t>(length));
    EXPECT_EQ(allocated_blocks(dir / "dst"), length % chunk == 0 ? 0 : blkcnt_t(chunk / 512));
    EXPECT_EQ(testkit::read_file(dir / "dst"), std::string(length, '\0'));
  }
}

TEST(CopyRegularData, AChunkWithOneNonzeroByteIsWrittenWhole) {
  temp_dir dir;
  std::string content(256 * 1024, '\0');
  content[100 * 1024 + 5] = 'x';
  testkit::write_file(dir / "src", content);
  auto call = copy_data(dir / "src", dir / "dst", with_sparse(SPARSE_ALWAYS), 1);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(testkit::read_file(dir / "dst"), content);
  blksize_t chunk = testkit::stat_of(dir / "dst").st_blksize;
  EXPECT_EQ(allocated_blocks(dir / "dst"), chunk / 512);
}

TEST(CopyRegularData, AutoMakesHolesOnlyForASparseSource) {
  temp_dir dir;
  const off_t size = 1024 * 1024;
  // Sparse: one written piece in a megabyte.
  std::string sparse = make_sparse_file(dir / "sparse", size, {{size / 2, 10, 's'}});
  // Fully allocated, with the same kind of content: written zeros.
  std::string full(static_cast<std::size_t>(size), '\0');
  full.replace(static_cast<std::size_t>(size / 2), 10, std::string(10, 's'));
  testkit::write_file(dir / "full", full);
  ASSERT_GE(allocated_blocks(dir / "full"), size / 512);

  auto call = copy_data(dir / "sparse", dir / "sparse.copy", install_settings(), 1);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(testkit::read_file(dir / "sparse.copy"), sparse);
  EXPECT_LE(allocated_blocks(dir / "sparse.copy"), allocated_blocks(dir / "sparse"));

  call = copy_data(dir / "full", dir / "full.copy", install_settings(), 1);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(testkit::read_file(dir / "full.copy"), full);
  EXPECT_GE(allocated_blocks(dir / "full.copy"), size / 512);
}

TEST(CopyRegularData, NeverWritesEveryByteOfASparseSource) {
  temp_dir dir;
  const off_t size = 1024 * 1024;
  std::string content = make_sparse_file(dir / "src", size, {{4096, 1, 'n'}});
  auto call = copy_data(dir / "src", dir / "dst", with_sparse(SPARSE_NEVER), 1);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(testkit::read_file(dir / "dst"), content);
  EXPECT_GE(allocated_blocks(dir / "dst"), size / 512);
}

// Where the holes end up, chunk by chunk, on a file system that allocates
// in page-sized blocks and counts nothing else (tmpfs).
TEST(CopyRegularData, HolesFallExactlyOnTheAllZeroChunks) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  temp_dir dir;
  testkit::make_dir(dir / "fs");
  testkit::scoped_tmpfs fs(dir / "fs", "64m");
  ASSERT_TRUE(fs.mounted()) << fs.error();
  const std::string src = dir / "fs/src", dst = dir / "fs/dst";

  struct layout {
    const char *what;
    off_t size;
    std::vector<piece> pieces;
  };
  std::vector<layout> layouts = {
      {"all hole", 1024 * 1024, {}},
      {"data at the start", 1024 * 1024, {{0, 100, 'a'}}},
      {"unaligned data across two chunks", 1024 * 1024, {{6000, 3000, 'b'}}},
      {"unaligned data inside one chunk", 1024 * 1024, {{6000, 10, 'b'}}},
      {"partial last chunk with data", 300000, {{299990, 10, 'c'}}},
      {"partial last chunk in a hole", 300000, {{1000, 10, 'd'}}},
      {"written zeros around one byte",
       600 * 1024,
       {{0, 300 * 1024, '\0'}, {150 * 1024 + 3, 1, 'e'}}},
      {"data longer than one read", 1024 * 1024, {{100 * 1024 + 1, 400 * 1024, 'f'}}},
      {"data after the last whole chunk", 1024 * 1024 + 10, {{1024 * 1024, 10, 'g'}}},
      {"many islands", 2 * 1024 * 1024, {}},
  };
  for (int i = 0; i < 16; ++i) layouts.back().pieces.push_back({i * 128 * 1024 + 7, 1, 'h'});

  for (sparse_mode mode : {SPARSE_AUTO, SPARSE_ALWAYS}) {
    for (const auto &l : layouts) {
      SCOPED_TRACE(std::string(l.what) + ", mode " + std::to_string(mode));
      std::string content = make_sparse_file(src, l.size, l.pieces);
      unlink(dst.c_str());
      auto call = copy_data(src, dst, with_sparse(mode), 1);
      EXPECT_EQ(call.result, 0);
      EXPECT_EQ(call.err, "");
      EXPECT_EQ(testkit::read_file(dst), content);
      std::size_t chunk = static_cast<std::size_t>(testkit::stat_of(dst).st_blksize);
      EXPECT_EQ(allocated_blocks(dst), blocks_of_nonzero_chunks(content, chunk));
    }
  }
}

// ---------------------------------------------------------------------------
// Sources and destinations that are not regular files

// Feeds `content` into a FIFO from a thread once a reader has opened it.
std::thread feed_fifo(const std::string &path, std::string content,
                      std::chrono::milliseconds delay = {}) {
  return std::thread([path, content = std::move(content), delay] {
    int fd = testkit::open_fifo_for_writing(path);
    if (fd < 0) return;
    std::this_thread::sleep_for(delay);
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
}

TEST(CopyRegularData, FifoSourceIsReadAsData) {
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::string content = random_bytes(200 * 1024) + std::string(100 * 1024, '\0') + "end";
  for (sparse_mode mode : {SPARSE_AUTO, SPARSE_ALWAYS}) {
    SCOPED_TRACE(mode);
    unlink((dir / "dst").c_str());
    std::thread writer = feed_fifo(dir / "fifo", content);
    auto call = copy_data(dir / "fifo", dir / "dst", with_sparse(mode), 1);
    writer.join();
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.err, "");
    EXPECT_EQ(testkit::read_file(dir / "dst"), content);
  }
}

TEST(CopyRegularData, InterruptedReadsAreRepeated) {
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::string content = "late data\n";
  struct stat st = testkit::stat_of(dir / "fifo");
  // The writer opens at once and writes after 300 ms; the child's reads
  // are interrupted every 20 ms by a handler installed without restart.
  std::thread writer = feed_fifo(dir / "fifo", content, std::chrono::milliseconds(300));
  auto outcome = run_in_child([&] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, nullptr);
    itimerval every{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    int is_new = 1;
    copy_settings co = install_settings();
    int r =
        copy_regular_data((dir / "fifo").c_str(), (dir / "dst").c_str(), &co, 0644, &is_new, &st);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    return r == 0 ? 0 : 1;
  });
  writer.join();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(testkit::read_file(dir / "dst"), content);
}

TEST(CopyRegularData, CharacterDeviceSourcesAreReadAsData) {
  temp_dir dir;
  auto call = copy_data("/dev/null", dir / "empty", install_settings(), 1);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.err, "");
  EXPECT_EQ(testkit::read_file(dir / "empty"), "");

  // A terminal in line mode delivers the line, then end of input.
  testkit::pseudo_terminal pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(write(pty.controller(), "typed line\n\x04", 12), 12);
  std::string terminal = ttyname(pty.terminal());
  auto typed = copy_data(terminal, dir / "typed", install_settings(), 1);
  EXPECT_EQ(typed.result, 0);
  EXPECT_EQ(typed.err, "");
  EXPECT_EQ(testkit::read_file(dir / "typed"), "typed line\n");
}

TEST(CopyRegularData, NonRegularDestinationIsNeverSeekedUnderAuto) {
  // A terminal refuses to seek, so a single seek would fail the copy.
  temp_dir dir;
  std::string content = make_sparse_file(dir / "src", 64 * 1024 + 3, {{64 * 1024, 3, 'z'}});
  ASSERT_LT(allocated_blocks(dir / "src"), (64 * 1024 + 3) / 512);
  testkit::pseudo_terminal pty;
  ASSERT_TRUE(pty.ok());
  termios raw;
  ASSERT_EQ(tcgetattr(pty.terminal(), &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(pty.terminal(), TCSANOW, &raw), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    while (received.size() < content.size()) {
      ssize_t n = read(pty.controller(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  auto call = copy_data(dir / "src", ttyname(pty.terminal()), install_settings(), 0);
  reader.join();
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.err, "");
  EXPECT_EQ(received, content);

  auto null_call = copy_data(dir / "src", "/dev/null", install_settings(), 0);
  EXPECT_EQ(null_call.result, 0);
  EXPECT_EQ(null_call.err, "");
}

TEST(CopyRegularData, AlwaysIntoAFifoCannotSeek) {
  temp_dir dir;
  testkit::write_file(dir / "src", std::string(8192, '\0') + "data");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Open a reader first so that the copy's open does not wait.
  int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto call = copy_data(dir / "src", dir / "fifo", with_sparse(SPARSE_ALWAYS), 0);
  close(reader);
  EXPECT_EQ(call.result, -1);
  EXPECT_EQ(call.err, message("cannot lseek %s", dir / "fifo", "Illegal seek"));
}

// ---------------------------------------------------------------------------
// The file opened must be the file examined

TEST(CopyRegularData, ReplacedSourceIsSkippedAndTheDestinationLeftAlone) {
  temp_dir dir;
  testkit::write_file(dir / "src", "source data");
  testkit::write_file(dir / "other", "other data");
  testkit::write_file(dir / "dst", "old destination");

  // The caller examined another file than the one now at the path.
  auto call =
      copy_data(dir / "src", dir / "dst", install_settings(), 0, testkit::stat_of(dir / "other"));
  EXPECT_EQ(call.result, -1);
  EXPECT_EQ(call.err,
            message("skipping file %s, as it was replaced while being copied", dir / "src"));
  EXPECT_EQ(testkit::read_file(dir / "dst"), "old destination");

  // The path was given another file between the examination and the copy.
  struct stat examined = testkit::stat_of(dir / "src");
  testkit::write_file(dir / "new", "replacement");
  ASSERT_EQ(rename((dir / "new").c_str(), (dir / "src").c_str()), 0);
  call = copy_data(dir / "src", dir / "fresh", install_settings(), 1, examined);
  EXPECT_EQ(call.result, -1);
  EXPECT_EQ(call.err,
            message("skipping file %s, as it was replaced while being copied", dir / "src"));
  EXPECT_FALSE(testkit::exists(dir / "fresh"));
}

// ---------------------------------------------------------------------------
// Failures

TEST(CopyRegularData, OpenFailuresAreReported) {
  temp_dir dir;
  testkit::write_file(dir / "src", "data");
  struct stat st = testkit::stat_of(dir / "src");

  auto missing = copy_data(dir / "absent", dir / "dst", install_settings(), 1, st);
  EXPECT_EQ(missing.result, -1);
  EXPECT_EQ(missing.err,
            message("cannot open %s for reading", dir / "absent", "No such file or directory"));

  // Not new, not there, and nothing allows creating it.
  auto no_dest = copy_data(dir / "src", dir / "dst", install_settings(), 0);
  EXPECT_EQ(no_dest.result, -1);
  EXPECT_EQ(no_dest.err,
            message("cannot create regular file %s", dir / "dst", "No such file or directory"));
  EXPECT_FALSE(testkit::exists(dir / "dst"));

  auto no_dir = copy_data(dir / "src", dir / "nodir/dst", install_settings(), 1);
  EXPECT_EQ(no_dir.result, -1);
  EXPECT_EQ(no_dir.err, message("cannot create regular file %s", dir / "nodir/dst",
                                "No such file or directory"));
}

TEST(CopyRegularData, ReadFailuresAreReported) {
  temp_dir dir;
  testkit::make_dir(dir / "subdir");
  auto directory = copy_data(dir / "subdir", dir / "dst", install_settings(), 1);
  EXPECT_EQ(directory.result, -1);
  EXPECT_EQ(directory.err, message("reading %s", dir / "subdir", "Is a directory"));

  // The memory of a process reads as an error where nothing is mapped.
  auto memory = copy_data("/proc/self/mem", dir / "mem", install_settings(), 1);
  EXPECT_EQ(memory.result, -1);
  EXPECT_EQ(memory.err, message("reading %s", "/proc/self/mem", "Input/output error"));
}

TEST(CopyRegularData, UnopenableDestinationIsRemovedOnlyWhenAsked) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to set up another user's files";
  temp_dir top;
  const std::string dir = top / "user";
  testkit::make_dir(dir, 0755);
  testkit::give_to_unprivileged(dir);
  testkit::write_file(dir + "/src", "fresh data", 0644);
  testkit::give_to_unprivileged(dir + "/src");

  copy_settings keep = install_settings();
  copy_settings remove = install_settings();
  remove.remove_unopenable_dest = 1;

  // Root's read-only file in the user's own directory.
  testkit::write_file(dir + "/dst", "root's data", 0444);
  auto refused = copy_data(dir + "/src", dir + "/dst", keep, 0, std::nullopt, true);
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.dest_is_new, 0);
  EXPECT_EQ(refused.err,
            message("cannot create regular file %s", dir + "/dst", "Permission denied"));
  EXPECT_EQ(testkit::read_file(dir + "/dst"), "root's data");

  auto replaced = copy_data(dir + "/src", dir + "/dst", remove, 0, std::nullopt, true);
  EXPECT_EQ(replaced.result, 0);
  EXPECT_EQ(replaced.err, "");
  EXPECT_EQ(replaced.dest_is_new, 1);
  EXPECT_EQ(testkit::read_file(dir + "/dst"), "fresh data");
  EXPECT_EQ(testkit::stat_of(dir + "/dst").st_uid, testkit::unprivileged_uid);

  // The same file in a directory the user may not write: it cannot go.
  const std::string locked = top / "locked";
  testkit::make_dir(locked, 0755);
  testkit::write_file(locked + "/dst", "root's data", 0444);
  auto stuck = copy_data(dir + "/src", locked + "/dst", remove, 0, std::nullopt, true);
  EXPECT_EQ(stuck.result, -1);
  EXPECT_EQ(stuck.dest_is_new, 0);
  EXPECT_EQ(stuck.err, message("cannot remove %s", locked + "/dst", "Permission denied"));
  EXPECT_EQ(testkit::read_file(locked + "/dst"), "root's data");

  // As root the file opens, and nothing is removed.
  auto as_root = copy_data(dir + "/src", locked + "/dst", remove, 0);
  EXPECT_EQ(as_root.result, 0);
  EXPECT_EQ(as_root.dest_is_new, 0);
  EXPECT_EQ(testkit::read_file(locked + "/dst"), "fresh data");

  // Even root cannot open a directory for writing, nor unlink it.
  testkit::make_dir(locked + "/subdir");
  auto directory = copy_data(dir + "/src", locked + "/subdir", remove, 0);
  EXPECT_EQ(directory.result, -1);
  EXPECT_EQ(directory.err, message("cannot remove %s", locked + "/subdir", "Is a directory"));
}

TEST(CopyRegularData, FullDestinationKeepsThePartialCopy) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  temp_dir dir;
  testkit::make_dir(dir / "fs");
  testkit::scoped_tmpfs fs(dir / "fs", "512k");
  ASSERT_TRUE(fs.mounted()) << fs.error();
  const std::string data = random_bytes(1024 * 1024);
  // From another file system (read and write) and from the same one (where
  // the kernel may copy); the same failure either way.
  testkit::write_file(dir / "outside", data);
  testkit::write_file(dir / "fs/inside", data.substr(0, 300 * 1024));
  struct full_case {
    const char *what;
    std::string src;
    sparse_mode mode;
  };
  for (const auto &c : std::vector<full_case>{{"other fs", dir / "outside", SPARSE_AUTO},
                                              {"other fs, holes", dir / "outside", SPARSE_ALWAYS},
                                              {"same fs", dir / "fs/inside", SPARSE_AUTO}}) {
    SCOPED_TRACE(c.what);
    const std::string dst = dir / "fs/dst";
    unlink(dst.c_str());
    auto call = copy_data(c.src, dst, with_sparse(c.mode), 1);
    EXPECT_EQ(call.result, -1);
    EXPECT_EQ(call.err, message("writing %s", dst, "No space left on device"));
    ASSERT_TRUE(testkit::exists(dst));
    std::string partial = testkit::read_file(dst);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), static_cast<std::size_t>(testkit::stat_of(c.src).st_size));
    EXPECT_EQ(partial, data.substr(0, partial.size()));
  }
}

// ---------------------------------------------------------------------------
// The writing helpers

TEST(WriteAll, WritesEverythingOrReportsWhy) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(write_all(fds[1], "", 0), 0u);
  EXPECT_EQ(write_all(fds[1], "abc", 3), 3u);
  char got[4] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_EQ(write_all(fds[1], "abc", 3), 0u);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);

  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  errno = 0;
  EXPECT_EQ(write_retrying(full, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(full);
}

TEST(WriteAll, HugeCountsAreLoweredNotRefused) {
  // /dev/null takes any count in one call: the call shows the count used.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  std::size_t huge = std::size_t{3} << 30;
  // A mapping that is never touched: /dev/null reads nothing from it.
  void *buffer = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(buffer, MAP_FAILED);
  EXPECT_EQ(write_retrying(null, buffer, huge), 2147475456);
  EXPECT_EQ(write_all(null, buffer, huge), huge);
  munmap(buffer, huge);
  close(null);
}

// A source replaced between the engine's examination of it and its open.
// The engine's status reader is where the examination happens, so a reader
// that examines the source and then at once puts something else at its
// name drives the race the same way every time.  The copy must be refused
// with the replaced-file message, the file now at the source's name left
// alone, and the destination either restored from its backup or absent:
// never a copy of the wrong file presented as a success.

using testkit::exists;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

enum class replacement { other_file, link_to_other_file, removed };

// What the reader swaps in, set by the test before the engine's child is
// forked (the child inherits it).
std::string race_source;
std::string race_other;
replacement race_kind;
bool race_done;

int examine_then_replace(const char *name, struct stat *status) {
  int result = stat(name, status);
  if (!race_done && race_source == name) {
    race_done = true;
    // The examined file stays alive under another name, so that its inode
    // number cannot be handed straight to the replacement: a file system
    // that reuses a freed number at once makes a new file
    // indistinguishable by device and inode.
    std::string kept = race_source + ".examined";
    link(name, kept.c_str());
    std::string incoming = race_source + ".incoming";
    switch (race_kind) {
      case replacement::other_file:
        write_file(incoming, "the replacement");
        rename(incoming.c_str(), name);
        break;
      case replacement::link_to_other_file:
        symlink(race_other.c_str(), incoming.c_str());
        rename(incoming.c_str(), name);
        break;
      case replacement::removed:
        unlink(name);
        break;
    }
  }
  return result;
}

struct race_case {
  const char *name;
  replacement kind;
  backup_type backup;
  bool existing_destination;
  const char *message;  // %s: the source
};

void PrintTo(const race_case &c, std::ostream *os) {
  *os << c.name;
}

class ReplacedSource : public testing::TestWithParam<race_case> {};

TEST_P(ReplacedSource, IsNotCopied) {
  const race_case &c = GetParam();
  temp_dir dir;
  race_source = dir / "source";
  race_other = dir / "secret";
  race_kind = c.kind;
  race_done = false;
  write_file(race_source, "examined data");
  write_file(race_other, "not for the copy", 0600);
  const std::string destination = dir / "destination";
  if (c.existing_destination) write_file(destination, "old destination");

  copy_settings co = engine_test::install_settings();
  co.status_reader = examine_then_replace;
  co.backup_type = c.backup;
  engine_test::engine_run run = engine_test::run_copy(co, race_source, destination);

  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.result(), 1);
  std::string expected = c.message;
  expected.replace(expected.find("%s"), 2, q(race_source));
  EXPECT_EQ(run.err, "install: " + expected + "\n");

  // Nothing of the wrong file reached the destination.
  if (c.existing_destination && c.backup != backup_type::none) {
    EXPECT_EQ(read_file(destination), "old destination") << "the backup was not put back";
    EXPECT_FALSE(exists(destination + "~"));
  } else {
    // Removed before the copy (install replaces it in any case) and not
    // made again.
    EXPECT_FALSE(exists(destination));
  }
  EXPECT_EQ(read_file(race_other), "not for the copy");
  if (c.kind == replacement::other_file) {
    EXPECT_EQ(read_file(race_source), "the replacement");
  }
  EXPECT_EQ(read_file(race_source + ".examined"), "examined data");
}

constexpr const char *skipped = "skipping file %s, as it was replaced while being copied";

const race_case race_cases[] = {
    {"OtherFileNewDestination", replacement::other_file, backup_type::none, false, skipped},
    {"OtherFileOverExisting", replacement::other_file, backup_type::none, true, skipped},
    {"OtherFileWithBackup", replacement::other_file, backup_type::simple, true, skipped},
    {"LinkToPrivateFile", replacement::link_to_other_file, backup_type::none, false, skipped},
    {"LinkToPrivateFileWithBackup", replacement::link_to_other_file, backup_type::numbered, true,
     skipped},
    {"Removed", replacement::removed, backup_type::simple, true,
     "cannot open %s for reading: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Engine, ReplacedSource, testing::ValuesIn(race_cases),
                         [](const testing::TestParamInfo<race_case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
