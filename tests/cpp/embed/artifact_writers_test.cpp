// Writers of one artifact outside a database directory share its one
// temporary name, `<artifact>.tmp`, and are kept apart by the lock on the
// artifact's directory: embedders built at once for one fresh path all
// succeed, all embed alike, and leave one whole artifact and no temporary.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "embed/embed_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;

TEST(ArtifactWriters, EmbeddersBuiltAtOnceForOnePathShareOneWholeArtifact) {
  TempDir dir;
  const std::string text = "red apple pie";
  std::vector<std::uint32_t> expected;
  {
    TempDir reference;
    expected = bits_of(
        make_local_text_embedder(options_for("default", 32, reference.file("a.localembed")))
            ->embed(text));
  }
  constexpr int kThreads = 6;
  constexpr int kPaths = 20;
  std::atomic<int> failures{0};
  for (int p = 0; p < kPaths; ++p) {
    std::string name = std::to_string(p);
    name += ".localembed";
    const std::string path = dir.file(name);
    std::latch start(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        start.arrive_and_wait();
        try {
          if (bits_of(make_local_text_embedder(options_for("default", 32, path))->embed(text)) !=
              expected) {
            failures.fetch_add(1);
          }
        } catch (const std::exception&) {
          failures.fetch_add(1);
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_TRUE(detail::is_valid_local_embedder_artifact(path)) << path;
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_entries_containing(dir.path(), ".tmp"), 0);
}

}  // namespace
}  // namespace tulvo
