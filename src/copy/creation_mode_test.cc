// The permission bits a copy has from the moment it is created until the
// engine gives it its final mode.  install runs with umask 0 and a fixed
// mode set afterwards; a copy created with the source's bits would, for the
// time the data takes, be open to users (and set-user-ID to programs) that
// neither the source nor the final mode admits.  A FIFO source holds the
// copy open mid-way while the test looks at the destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "copy/engine_test.h"
#include "tests/fixtures.h"

namespace {

using testkit::temp_dir;

struct creation_case {
  const char *name;
  mode_t source_mode;
  bool fixed_mode;  // the settings give the copy a fixed mode afterwards
  mode_t umask;
  mode_t allowed_while_copying;  // bits the copy may have before its final mode
  mode_t final_mode;
};

void PrintTo(const creation_case &c, std::ostream *os) {
  *os << c.name;
}

// Feeds the FIFO in two parts; between them, while the engine waits for the
// rest, records the destination's mode.
struct fifo_feeder {
  std::string fifo, destination;
  mode_t seen = 0;
  bool saw_destination = false;

  void operator()() {
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, "first part\n", 11) != 11) {
      close(fd);
      return;
    }
    // The engine creates the destination once it has the source open.
    for (int i = 0; i < 1000 && !saw_destination; ++i) {
      struct stat status;
      if (lstat(destination.c_str(), &status) == 0) {
        // Written once the first part arrives: wait for it, then look.
        if (status.st_size == 11) {
          seen = status.st_mode & 07777;
          saw_destination = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (write(fd, "second part\n", 12) != 12) {
    }
    close(fd);
  }
};

class creation_modes : public testing::TestWithParam<creation_case> {};

TEST_P(creation_modes, copy_is_never_more_open_than_source_and_final_mode) {
  const creation_case &c = GetParam();
  if ((c.source_mode & S_IRUSR) == 0 && !testkit::running_as_root())
    GTEST_SKIP() << "only root may read a file without its owner's read bit";
  temp_dir dir;
  const std::string fifo = dir / "source", destination = dir / "copy";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chmod(fifo.c_str(), c.source_mode), 0);

  copy_settings co = engine_test::install_settings();
  co.apply_fixed_mode = c.fixed_mode;
  engine_test::run_options options;
  options.umask = c.umask;
  fifo_feeder feeder{fifo, destination};
  std::thread feeding(std::ref(feeder));
  engine_test::engine_run run = engine_test::run_copies(co, {{fifo, destination}}, options);
  feeding.join();

  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.result(), 0) << run.err;
  ASSERT_TRUE(feeder.saw_destination) << "the copy was never seen half-way";
  EXPECT_EQ(feeder.seen & ~c.allowed_while_copying, 0u)
      << "while copying the copy had mode " << std::oct << feeder.seen;
  EXPECT_EQ(testkit::read_file(destination), "first part\nsecond part\n");
  EXPECT_EQ(testkit::mode_of(destination), c.final_mode);
}

const creation_case creation_cases[] = {
    // install's settings: only the process's own user may reach the copy
    // before it gets its mode, and never as a set-ID program.
    {"set_user_id_source_for_everybody", 04777, true, 0, 0700, 0600},
    {"set_group_id_source", 02775, true, 0, 0700, 0600},
    {"private_source", 0600, true, 0, 0700, 0600},
    {"source_without_owner_bits", 0044, true, 0, 0700, 0600},
    // Without a fixed mode the creation mode is the final one: the
    // source's bits less the umask.
    {"kept_source_bits_less_umask", 0754, false, 022, 0754, 0754},
    {"kept_source_bits_umask_zero", 0666, false, 0, 0666, 0666},
};

INSTANTIATE_TEST_SUITE_P(engine, creation_modes, testing::ValuesIn(creation_cases),
                         [](const testing::TestParamInfo<creation_case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
