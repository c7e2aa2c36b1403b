// The fault matrix: every sync and every file write of a place, a place_many,
// an erase, a transaction commit, a segmented and a snapshot checkpoint and a
// close is failed in turn, through the sync probe (the n-th sync from now)
// and through a file-size limit (RLIMIT_FSIZE in a forked child, SIGXFSZ
// ignored, so writes past the limit fail with EFBIG, short writes included).
// After each fault: the call reported it (or, having returned, made its
// effect durable), memory holds the state before or after the call and
// nothing in between, a later write on the same handle still works, and what
// the next open would load is exactly what memory holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

struct Scenario {
  const char* name;
  bool segmented;
  std::function<void(TulvoInstance&)> run;
  // The state the call leaves when it succeeds, from the state before it.
  std::function<void(State&)> effect;
};

void no_change(State&) {}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;
  for (bool segmented : {true, false}) {
    all.push_back(
        {"place", segmented,
         [](TulvoInstance& db) { db.vault("a").place(vec(4, 50), tag(50), numbered_id(50)); },
         [](State& s) { s["a"][numbered_id(50)] = rec(50, 50, 50); }});
    all.push_back({"place_many", segmented,
                   [](TulvoInstance& db) {
                     db.vault("a").place_many({rec(60, 60, 60), rec(61, 61, 61), rec(2, 62, 62)});
                   },
                   [](State& s) {
                     for (auto [id, v] : {std::pair{60u, 60}, {61u, 61}, {2u, 62}}) {
                       s["a"][numbered_id(id)] = rec(id, float(v), v);
                     }
                   }});
    all.push_back({"erase", segmented,
                   [](TulvoInstance& db) { db.vault("b").erase(numbered_id(11)); },
                   [](State& s) { s["b"].erase(numbered_id(11)); }});
    all.push_back({"commit", segmented,
                   [](TulvoInstance& db) {
                     Transaction txn = db.begin_transaction();
                     TransactionVault{&txn, "a"}.place(vec(4, 70), tag(70), numbered_id(70));
                     TransactionVault{&txn, "b"}.erase(numbered_id(10));
                     TransactionVault{&txn, "c"}.place(vec(4, 71), tag(71), numbered_id(71));
                     txn.commit();
                   },
                   [](State& s) {
                     s["a"][numbered_id(70)] = rec(70, 70, 70);
                     s["b"].erase(numbered_id(10));
                     s["c"][numbered_id(71)] = rec(71, 71, 71);
                   }});
    all.push_back({"checkpoint", segmented, [](TulvoInstance& db) { db.checkpoint(); }, no_change});
    all.push_back({"close", segmented, [](TulvoInstance& db) { db.close(); }, no_change});
  }
  return all;
}

std::string label(const Scenario& s) {
  return std::string(s.name) + (s.segmented ? "/segments" : "/snapshot");
}

Config fault_config(bool segmented) {
  Config config = test_config();
  config.segmented_storage = segmented;
  config.durability = Durability::standard;  // every append flushed
  return config;
}

// A checkpointed state plus a log holding further writes, so that every
// call meets both files and a non-empty log.
std::unique_ptr<TulvoInstance> prepare(const fs::path& dir, bool segmented) {
  auto db = open_database(dir, fault_config(segmented));
  for (std::uint32_t i = 1; i <= 3; ++i) {
    db->vault("a").place(vec(4, float(i)), tag(i), numbered_id(i));
  }
  db->vault("b").place(vec(4, 10), tag(10), numbered_id(10));
  db->vault("b").place(vec(4, 11), tag(11), numbered_id(11));
  db->checkpoint();
  db->vault("a").place(vec(4, 4), tag(4), numbered_id(4));
  db->vault("a").erase(numbered_id(1));
  return db;
}

// Without empty vaults: a failed commit may leave a vault it created empty,
// and an empty vault leaves nothing in the files or the log.
State nonempty(State state) {
  std::erase_if(state, [](const auto& vault) { return vault.second.empty(); });
  return state;
}

std::string describe(const State& state) {
  std::ostringstream out;
  for (const auto& [vault, records] : state) {
    out << vault << ":";
    for (const auto& [id, r] : records) out << " " << id.to_string().substr(28);
    out << "; ";
  }
  return out.str();
}

// Runs `scenario` on a prepared database with the fault armed by `arm` (and
// disarmed by `disarm` right after the call), then checks everything that
// must hold. Returns what went wrong, empty when nothing did.
std::string run_faulted(const Scenario& scenario, const fs::path& dir,
                        const std::function<void()>& arm, const std::function<void()>& disarm,
                        bool* threw_out = nullptr) {
  auto db = prepare(dir, scenario.segmented);
  const State before = nonempty(stored_state(*db));
  State after = before;
  scenario.effect(after);
  after = nonempty(after);
  bool threw = false;
  std::string error;
  arm();
  try {
    scenario.run(*db);
  } catch (const TulvoError& e) {
    threw = true;
    error = e.what();
  } catch (const std::exception& e) {
    threw = true;
    error = std::string("non-engine exception: ") + e.what();
  }
  disarm();
  if (threw_out) *threw_out = threw;
  std::string problems;
  const auto fail = [&](const std::string& what) { problems += what + "\n"; };
  if (error.rfind("non-engine", 0) == 0 && error.find("filesystem") == std::string::npos) {
    fail(error);
  }
  const State memory = nonempty(stored_state(*db));
  if (!threw && memory != after) fail("returned, but memory is " + describe(memory));
  if (threw && memory != before && memory != after) {
    fail("failed (" + error + ") and memory is half-changed: " + describe(memory));
  }
  // A later write on the same handle works and is not hidden by the fault.
  State expected = memory;
  if (!db->closed()) {
    try {
      db->vault("a").place(vec(4, 99), tag(99), numbered_id(99));
      expected["a"][numbered_id(99)] = rec(99, 99, 99);
    } catch (const TulvoError& e) {
      fail(std::string("a later write failed: ") + e.what());
    }
    db->abandon();
  }
  db.reset();
  try {
    const State found = nonempty(reload(dir));
    if (found != expected) {
      fail("reopen finds " + describe(found) + " instead of " + describe(expected) +
           (threw ? " (call failed: " + error + ")" : ""));
    }
    auto again = open_database(dir, fault_config(scenario.segmented));
    again->vault("a").place(vec(4, 98), tag(98), numbered_id(98));
    again->abandon();
    expected["a"][numbered_id(98)] = rec(98, 98, 98);
    again.reset();
    if (nonempty(reload(dir)) != expected) fail("a write after the reopen is not found again");
  } catch (const std::exception& e) {
    fail(std::string("the database does not reopen: ") + e.what());
  }
  return problems;
}

// Number of syncs the scenario performs from its prepared state.
std::uint64_t syncs_of(const Scenario& scenario) {
  TempDir dir;
  auto db = prepare(dir.path(), scenario.segmented);
  const std::uint64_t start = detail::sync_probe().sync_calls.load();
  scenario.run(*db);
  const std::uint64_t used = detail::sync_probe().sync_calls.load() - start;
  db->abandon();
  return used;
}

TEST(FaultMatrix, EverySyncOfEveryCallFailsCleanly) {
  std::uint64_t injected = 0;
  for (const Scenario& scenario : scenarios()) {
    const std::uint64_t syncs = syncs_of(scenario);
    EXPECT_GT(syncs, 0u) << label(scenario);
    for (std::uint64_t n = 1; n <= syncs; ++n) {
      TempDir dir;
      bool threw = false;
      const std::string problems = run_faulted(
          scenario, dir.path(), [n] { detail::sync_probe().fail_countdown.store(n); },
          [] { detail::sync_probe().fail_countdown.store(0); }, &threw);
      EXPECT_EQ(problems, "") << label(scenario) << ", sync " << n << " of " << syncs;
      // Every sync of these calls makes something durable that the call's
      // success promises: its failure must be reported.
      EXPECT_TRUE(threw) << label(scenario) << ", sync " << n << " failed unreported";
      ++injected;
    }
  }
  RecordProperty("faults_injected", static_cast<int>(injected));
  std::printf("sync faults injected and survived: %llu\n",
              static_cast<unsigned long long>(injected));
}

// The largest file the scenario writes, to place the size limits around.
std::uintmax_t largest_file_after(const Scenario& scenario) {
  TempDir dir;
  auto db = prepare(dir.path(), scenario.segmented);
  std::uintmax_t largest = 0;
  const auto measure = [&] {
    for (auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) largest = std::max(largest, e.file_size());
    }
  };
  measure();
  scenario.run(*db);
  measure();
  db->abandon();
  return largest;
}

// One faulted run in a child process whose writes stop at `limit` bytes per
// file; the child reports its problems through a pipe.
std::string run_with_size_limit(const Scenario& scenario, rlim_t limit) {
  TempDir dir;
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    std::string problems;
    try {
      problems = run_faulted(
          scenario, dir.path(),
          [&] {
            rlimit lowered = original;
            lowered.rlim_cur = limit;
            ::setrlimit(RLIMIT_FSIZE, &lowered);
          },
          [&] { ::setrlimit(RLIMIT_FSIZE, &original); });
    } catch (const std::exception& e) {
      problems = std::string("setup failed: ") + e.what();
    }
    const ssize_t ignored = ::write(fds[1], problems.data(), problems.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report += "child ended abnormally (status " + std::to_string(status) + ")\n";
  }
  return report;
}

TEST(FaultMatrix, EveryWriteStoppedByAFileSizeLimitFailsCleanly) {
  const bool long_form = std::getenv("TULVO_RELIABILITY_LONG") != nullptr;
  std::uint64_t injected = 0;
  for (const Scenario& scenario : scenarios()) {
    const std::uintmax_t largest = largest_file_after(scenario);
    // Limits from nothing to past the largest file: every byte near the top
    // in the long form, evenly spaced ones otherwise.
    std::set<rlim_t> limits;
    const std::uintmax_t step = long_form ? 1 : std::max<std::uintmax_t>(1, largest / 12);
    for (std::uintmax_t l = 0; l <= largest + 1; l += step) limits.insert(l);
    limits.insert(largest);
    for (const rlim_t limit : limits) {
      EXPECT_EQ(run_with_size_limit(scenario, limit), "")
          << label(scenario) << ", file size limit " << limit;
      ++injected;
    }
  }
  std::printf("write faults injected and survived: %llu\n",
              static_cast<unsigned long long>(injected));
}

}  // namespace
}  // namespace tulvo::test
