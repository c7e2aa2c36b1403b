// Recovery after SIGKILL. A child process opens the database and places and
// erases records, checkpointing now and then; before each write it reports
// the id it is about to write, and after the write returns it reports the
// acknowledgement, over a pipe. The parent kills it at a random moment,
// reopens the database and checks: every acknowledged place is there with
// its payload, every acknowledged erase is gone, and no id is there that the
// child never tried to place. The database carries over from round to round,
// so each round also recovers what the earlier recoveries wrote.
//
// Kill.ShortRun runs with the ordinary suite. The stress form runs 200 rounds:
//   tulvo_storage_tests --gtest_also_run_disabled_tests --gtest_filter='Kill.*'
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "storage/instance_helpers.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kDimension = 8;

// One message: kind, the id, the payload number. Shorter than PIPE_BUF, so
// each write reaches the pipe whole.
enum Kind : std::uint8_t { kReady = 0, kIntendPlace = 1, kPlaced = 2, kIntendErase = 3, kErased = 4 };
struct Message {
  std::uint8_t kind;
  RecordID id;
  std::int64_t n;
};

Config kill_config() {
  Config c;
  c.dimension = kDimension;
  c.metric = Metric::euclidean;
  c.index = IndexType::graph;
  c.auto_text_embedder = false;
  return c;
}

void send(int fd, const Message& m) {
  std::uint8_t buf[1 + 16 + 8];
  buf[0] = m.kind;
  std::memcpy(buf + 1, m.id.bytes.data(), 16);
  std::memcpy(buf + 17, &m.n, 8);
  if (::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) ::_exit(3);
}

// The child: writes until it is killed. `known` are ids present at the start
// of the round (erase candidates).
[[noreturn]] void child(const fs::path& dir, int fd, std::uint32_t seed,
                        std::vector<RecordID> known, std::int64_t first_n) {
  try {
    auto db = open(dir.string(), kill_config());
    Vault& vault = db->vault("k");
    std::mt19937 rng(seed);
    send(fd, {kReady, {}, 0});
    for (std::int64_t n = first_n;; ++n) {
      const unsigned roll = rng() % 16;
      if (roll == 0) {
        db->checkpoint();
      } else if (roll < 4 && !known.empty()) {
        const std::size_t pick = rng() % known.size();
        const RecordID id = known[pick];
        known.erase(known.begin() + static_cast<std::ptrdiff_t>(pick));
        send(fd, {kIntendErase, id, 0});
        vault.erase(id);
        send(fd, {kErased, id, 0});
      } else {
        const RecordID id = RecordID::generate();
        Vector v(kDimension);
        for (std::uint16_t i = 0; i < kDimension; ++i) v[i] = static_cast<float>(n % 97 + i);
        send(fd, {kIntendPlace, id, n});
        vault.place(v, Payload{{"n", PayloadValue(n)}}, id);
        send(fd, {kPlaced, id, n});
        known.push_back(id);
      }
    }
  } catch (...) {
    ::_exit(2);
  }
}

std::vector<Message> read_messages(int fd) {
  std::vector<Message> out;
  std::uint8_t buf[25];
  std::size_t have = 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf + have, sizeof buf - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
    if (have == sizeof buf) {
      Message m{};
      m.kind = buf[0];
      std::memcpy(m.id.bytes.data(), buf + 1, 16);
      std::memcpy(&m.n, buf + 17, 8);
      out.push_back(m);
      have = 0;
    }
  }
  return out;
}

void run_rounds(int rounds) {
  test::TempDir dir{"tulvo_kill"};
  const fs::path db_dir = dir.path() / "db";
  std::mt19937 rng(20261215);
  // What the database must hold after the last verified round: id -> n.
  std::map<RecordID, std::int64_t> present;
  std::set<RecordID> ever_intended;
  std::int64_t next_n = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<RecordID> known;
    for (const auto& [id, n] : present) known.push_back(id);
    const std::uint32_t seed = static_cast<std::uint32_t>(rng());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(db_dir, fds[1], seed, std::move(known), next_n);
    }
    ::close(fds[1]);
    // Wait for the child's open, then let it write for 0 to 50 ms.
    std::uint8_t first[25];
    ssize_t got = 0;
    do {
      got = ::read(fds[0], first, sizeof first);
    } while (got < 0 && errno == EINTR);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::vector<Message> messages = read_messages(fds[0]);
    ::close(fds[0]);
    ASSERT_EQ(got, 25) << "the child did not open the database";
    ASSERT_EQ(first[0], kReady);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited by itself: " << WEXITSTATUS(status);

    // The outcome of each id this round touched: acknowledged or in flight.
    std::map<RecordID, std::int64_t> must_have = present;
    std::set<RecordID> must_lack;
    std::map<RecordID, std::int64_t> in_flight;  // may or may not be there
    for (const Message& m : messages) {
      switch (m.kind) {
        case kIntendPlace:
          ever_intended.insert(m.id);
          in_flight[m.id] = m.n;
          next_n = std::max(next_n, m.n + 1);
          break;
        case kPlaced:
          in_flight.erase(m.id);
          must_have[m.id] = m.n;
          break;
        case kIntendErase:
          in_flight[m.id] = must_have.at(m.id);
          must_have.erase(m.id);
          break;
        case kErased:
          in_flight.erase(m.id);
          must_lack.insert(m.id);
          break;
        default:
          break;
      }
    }

    // Alternate: a dropped database checkpoints, an abandoned one does not.
    Config reopen = kill_config();
    reopen.dimension = 0;
    auto db = open(db_dir.string(), reopen);
    const Vault::RecordMap records = db->vault("k").records();
    present.clear();
    for (const auto& [id, r] : records) {
      ASSERT_TRUE(ever_intended.count(id)) << "an id that was never placed: " << id.to_string();
      ASSERT_FALSE(must_lack.count(id)) << "an erased id came back: " << id.to_string();
      const auto n = std::get<std::int64_t>(r.data.at("n"));
      const auto expected = must_have.count(id) ? must_have.at(id) : in_flight.at(id);
      ASSERT_EQ(n, expected) << id.to_string();
      present[id] = n;
    }
    for (const auto& [id, n] : must_have) {
      ASSERT_TRUE(records.count(id)) << "an acknowledged place is lost: " << id.to_string();
    }
    if (round % 2 == 1) db->abandon();
  }
}

TEST(Kill, ShortRun) { run_rounds(12); }

TEST(Kill, DISABLED_StressTwoHundredRounds) { run_rounds(200); }

}  // namespace
}  // namespace tulvo
