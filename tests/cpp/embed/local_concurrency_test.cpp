// Many threads embed through one shared embedder while another keeps
// unloading it: every result must equal the single-threaded one, and the
// artifact is only ever read whole. Sized to stay quick under sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "embed/embed_helpers.hpp"
#include "support/wait_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;

TEST(LocalEmbedderConcurrency, EmbedWhileUnloading) {
  TempDir dir;
  const std::shared_ptr<TextEmbedderPort> e =
      make_local_text_embedder(options_for("default", 64, dir.file("c.localembed")));
  const std::vector<std::string> texts = {"first text", "Second, text!", "", "caf\xc3\xa9 au lait"};
  std::vector<std::vector<std::uint32_t>> expected;
  for (const auto& t : texts) expected.push_back(bits_of(e->embed(t)));
  e->unload();

  constexpr int kThreads = 6;
  constexpr int kRounds = 150;  // embeds of each worker, at least
  constexpr long kUnloads = 10;  // unloads among the embeds, at least: each costs a reload
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> errors{0};
  std::atomic<long> unloads{0};
  std::atomic<long> embeds_begun{0};

  // Each unload waits for an embed begun after it, which must load the
  // parameters again, so every unload meets embeds however the threads are
  // scheduled.
  std::thread unloader([&] {
    while (!stop.load()) {
      e->unload();
      (void)e->loaded();
      const long begun = embeds_begun.load();
      unloads.fetch_add(1);
      while (!stop.load() && embeds_begun.load() == begun) std::this_thread::yield();
    }
  });
  const Deadline deadline;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; (r < kRounds || unloads.load() < kUnloads) && !deadline.passed(); ++r) {
        const std::size_t i = static_cast<std::size_t>(t + r) % texts.size();
        embeds_begun.fetch_add(1);
        try {
          if (bits_of(e->embed(texts[i])) != expected[i]) mismatches.fetch_add(1);
        } catch (const std::exception&) {
          errors.fetch_add(1);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  unloader.join();

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GE(unloads.load(), kUnloads)
      << "the unloader got only " << unloads.load() << " unloads done within "
      << kWaitLimit.count() << " s";
}

TEST(LocalEmbedderConcurrency, ConcurrentFirstLoadsAgree) {
  TempDir dir;
  const auto e = make_local_text_embedder(options_for("compact", 32, dir.file("f.localembed")));
  std::vector<std::vector<std::uint32_t>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] { results[t] = bits_of(e->embed("same text")); });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_TRUE(e->loaded());
}

}  // namespace
}  // namespace tulvo
