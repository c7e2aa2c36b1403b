// Every writer of a database directory's files (IDENTITY, the manifest, the
// snapshot, a segment, the text embedder manifest, the embedder artifact)
// with each of its allocations refused in turn: a writer that fails reports
// it and leaves no file of its own behind (no temporary, no short file
// under the real name); one that succeeds leaves exactly its whole file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#define TULVO_ALLOCATION_HELPERS_ONLY
#include "storage/format_files_helpers.hpp"
#include "support/allocation_helpers.hpp"
#include "support/common_helpers.hpp"
#include "directory_format.hpp"
#include "tulvo/embed.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

// Every file under `dir`, by relative path, with its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out[fs::relative(e.path(), dir).string()] = test::read_file(e.path());
  }
  return out;
}

struct Writer {
  std::string label;
  std::string target;  // the file written, relative to the directory
  // What the directory holds before the write, made outside the fault.
  std::function<void(const fs::path&)> prepare;
  std::function<void(const fs::path&)> write;
};

std::vector<Writer> writers(const std::vector<test::SampleVault>& vaults) {
  const auto nothing = [](const fs::path&) {};
  const std::string artifact = "text_embedder/default_v1_4.localembed";
  PersistedTextEmbedder described;
  described.info = describe_local_text_embedder(
      LocalTextEmbedderOptions{"default", "v1", artifact, 4}, 4, true);
  described.storage_path_relative = true;
  return {
      {"IDENTITY", "IDENTITY", nothing,
       [](const fs::path& d) {
         write_identity(d / "IDENTITY", {3, 4, Metric::euclidean, IndexType::exact});
       }},
      {"manifest", "tulvo.manifest", nothing,
       [](const fs::path& d) {
         write_manifest(d / "tulvo.manifest", 4, Metric::cosine, {{"a", "vault_0_1.segment"}});
       }},
      {"snapshot", "tulvo.snapshot", nothing,
       [&vaults](const fs::path& d) {
         const std::vector<VaultImage> images = {vaults[0].image(), vaults[1].image()};
         write_snapshot(d / "tulvo.snapshot", 4, Metric::cosine, images);
       }},
      {"segment", "s.segment", nothing,
       [&vaults](const fs::path& d) { write_segment(d / "s.segment", vaults[0].image()); }},
      // With the artifact it names in place, so that its flush is part of it.
      {"text embedder manifest", "TEXT_EMBEDDER.manifest",
       [artifact](const fs::path& d) {
         write_local_embedder_artifact("default", "v1", (d / artifact).string(), 4);
       },
       [described](const fs::path& d) {
         write_text_embedder_manifest(d / "TEXT_EMBEDDER.manifest", described);
       }},
      {"artifact in a database", artifact, nothing,
       [artifact](const fs::path& d) {
         write_local_embedder_artifact("default", "v1", (d / artifact).string(), 4,
                                       ArtifactPlace::database_directory);
       }},
      {"artifact at a chosen path", "e.localembed", nothing,
       [](const fs::path& d) {
         write_local_embedder_artifact("compact", "v1", (d / "e.localembed").string(), 16);
       }},
  };
}

TEST(WriterAllocation, AFailedWriterReportsItAndLeavesNoFileOfItsOwn) {
  const auto vaults = test::sample_vaults();
  for (const Writer& w : writers(vaults)) {
    SCOPED_TRACE(w.label);
    std::map<std::string, std::string> before;
    std::string whole;
    {
      test::TempDir sample;
      w.prepare(sample.path());
      before = files_of(sample.path());
      w.write(sample.path());
      whole = test::read_file(sample.path() / w.target);
    }
    ASSERT_FALSE(whole.empty());
    std::map<std::string, std::string> after = before;
    after[w.target] = whole;

    std::uint64_t attempt = 0;
    std::optional<test::TempDir> dir;  // one per attempt, made outside the fault
    const auto fresh = [&] {
      dir.emplace();
      w.prepare(dir->path());
    };
    fresh();
    const auto attempts = test::refuse_each_allocation_in_turn(
        [&] { w.write(dir->path()); },
        [&](bool failed) {
          ++attempt;
          const auto found = files_of(dir->path());
          if (failed) {
            // Nothing of the writer's own, or (a failure after the rename,
            // in the directory's flush) its whole file.
            EXPECT_TRUE(found == before || found == after) << "allocation " << attempt;
          } else {
            EXPECT_EQ(found, after) << "allocation " << attempt;
          }
          fresh();
        });
    EXPECT_GT(attempts, 1u);
  }
}

}  // namespace
}  // namespace tulvo
