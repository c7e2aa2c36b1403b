// Text embedding: the abstract `TextEmbedderPort` through which every text
// operation turns text into a vector, and `describe_text_embedder`, which
// reads a TextEmbedderInfo off any embedder. (The description records
// themselves live in core.hpp because Config embeds them.)
//
// Thread safety: the engine calls `embed` from several threads at once on one
// shared embedder and never while it holds an engine lock, so every
// implementation's const operations must be safe to call concurrently.
//
// The built-in hashing embedder `LocalTextEmbedder` lives here too: a model
// registry, the fingerprint of a model at a dimension, the artifact file that
// records both, and the embedder itself. Its vectors are a pure function of
// (model, revision, dimension, text), bit for bit, so stored vectors and
// query vectors made in different processes stay comparable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo {

class TextEmbedderPort {
 public:
  virtual ~TextEmbedderPort() = default;
  virtual Vector embed(std::string_view text) const = 0;
  // Embeds each text in order; an exception from embed discards the results
  // gathered so far.
  virtual std::vector<Vector> embed_batch(const std::vector<std::string>& texts) const;
  // The views stay valid as long as the embedder lives.
  virtual std::string_view provider_name() const = 0;
  virtual std::string_view model_name() const = 0;
  virtual std::string_view revision_name() const = 0;
  virtual std::string_view backend_name() const = 0;
  virtual TextEmbedderKind kind() const = 0;
  virtual std::uint16_t output_dimension() const = 0;  // 0 while unknown
  virtual bool rehydratable() const = 0;
  virtual bool loaded() const = 0;
  virtual void unload() = 0;
  // Called with the database dimension at open; the default ignores it.
  virtual void set_output_dimension(std::uint16_t dimension);
  virtual std::string fingerprint() const = 0;
  virtual std::string storage_path() const = 0;
};

// Performs no I/O and takes no lock of its own.
TextEmbedderInfo describe_text_embedder(const TextEmbedderPort& port, bool auto_attached);

// ---------------------------------------------------------------- built-in embedder

// One model of the built-in registry. Every embedding and fingerprint depends
// on these values, so they never change for a released (model, revision).
struct LocalModelSpec {
  std::string model;
  std::string revision;
  std::uint64_t seed = 0;      // mixed into every feature hash
  std::uint8_t min_n = 0;      // shortest character n-gram
  std::uint8_t max_n = 0;      // longest character n-gram
  std::uint8_t probes = 0;     // output positions touched per feature
  bool bigrams = false;        // whether word pairs are features
  friend bool operator==(const LocalModelSpec&, const LocalModelSpec&) = default;
};

// The registry, in its fixed order ("default" then "compact", both "v1").
// Built on first use (thread-safe) and never changed.
const std::vector<LocalModelSpec>& local_model_registry();

// First entry whose model and revision equal the arguments bytewise; throws
// ConfigError "unknown local text embedder model '<model>@<revision>'".
const LocalModelSpec& find_local_model(std::string_view model, std::string_view revision);

// 16 lower-case hex digits: FNV-1a (project basis) of the canonical text
// "tulvo-local|<model>|<revision>|builtin-hash|<dim>|<seed>|<min_n>|<max_n>|<probes>|<0/1>".
std::string local_embedder_fingerprint(const LocalModelSpec& spec, std::uint16_t dimension);

// The parameters of a loaded embedder, as read back from its artifact.
struct LocalEmbedderParams {
  std::uint16_t dimension = 0;
  std::uint64_t seed = 0;
  std::uint8_t min_n = 0;
  std::uint8_t max_n = 0;
  std::uint8_t probes = 0;
  bool bigrams = false;
  friend bool operator==(const LocalEmbedderParams&, const LocalEmbedderParams&) = default;
};

// Where an artifact lives, which decides how it is reached and written.
enum class ArtifactPlace {
  // A path the caller chose: a symbolic link there is followed, as for any
  // path a user names (a dangling one is still never written through).
  chosen_path,
  // The default location under the system temporary directory, shared by
  // every process of the user: never read through a link. Written, like a
  // chosen path, through `<name>.tmp` under a lock on the artifact's
  // directory, so that two writers never meet on the temporary and what a
  // cut write left is replaced by the next.
  shared_directory,
  // Inside a database directory, whose lock makes this process its only
  // writer: never reached through a link, whether by reading, by writing or
  // by taking something linked there for an artifact, and written through
  // `<name>.tmp`, like the database's own files, so that what a cut write
  // left is replaced by the next.
  database_directory,
};

// The built-in hashing embedder. Everything but the loaded parameters is fixed
// when the constructor returns and is read without a lock. The parameters are
// loaded lazily from the artifact under `mutex_` (first embed, or the first
// after unload); `embed` copies them out under that same hold and hashes
// without the lock, so concurrent embeds do not serialise and a concurrent
// unload never pulls parameters from under a running embed.
class LocalTextEmbedder final : public TextEmbedderPort {
 public:
  // Throws ConfigError for dimension 0 (checked first) or an unknown model,
  // std::filesystem::filesystem_error when the default location under the
  // temporary directory cannot be made, StorageError when the artifact
  // cannot be written. Writes the artifact unless something exists at the
  // storage path; never reads it. `place` says where the storage path lies;
  // an empty storage path is the shared directory's whatever it says.
  explicit LocalTextEmbedder(LocalTextEmbedderOptions options,
                             ArtifactPlace place = ArtifactPlace::chosen_path);
  LocalTextEmbedder(const LocalTextEmbedder&) = delete;
  LocalTextEmbedder& operator=(const LocalTextEmbedder&) = delete;
  ~LocalTextEmbedder() override = default;

  // Loads (if needed) and returns `dimension` floats; StorageError when the
  // artifact is missing or does not match this embedder.
  Vector embed(std::string_view text) const override;
  std::string_view provider_name() const override { return provider_; }
  std::string_view model_name() const override { return model_; }
  std::string_view revision_name() const override { return revision_; }
  std::string_view backend_name() const override { return backend_; }
  TextEmbedderKind kind() const override { return TextEmbedderKind::local_builtin; }
  std::uint16_t output_dimension() const override { return dimension_; }
  bool rehydratable() const override { return true; }
  bool loaded() const override;
  void unload() override;
  std::string fingerprint() const override { return fingerprint_; }
  std::string storage_path() const override { return storage_path_; }

  // Loads the parameters from the artifact unless they are loaded. A failed
  // load leaves the embedder unloaded, so the next call reads the file again.
  void ensure_loaded() const;

 private:
  // REQUIRES: mutex_ held.
  void load_locked() const;

  std::string model_;
  std::string revision_;
  std::string storage_path_;
  std::uint16_t dimension_ = 0;
  std::string provider_;
  std::string backend_;
  std::string fingerprint_;
  ArtifactPlace place_ = ArtifactPlace::chosen_path;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<LocalEmbedderParams> params_;  // GUARDED_BY(mutex_)
};

// Copies the options and builds the embedder together with its control block.
std::shared_ptr<LocalTextEmbedder> make_local_text_embedder(
    const LocalTextEmbedderOptions& options, ArtifactPlace place = ArtifactPlace::chosen_path);
// Model "default", revision "v1".
std::shared_ptr<LocalTextEmbedder> make_default_local_text_embedder(std::uint16_t dimension,
                                                                    std::string storage_path);

// What an embedder built from `options` would report, without building it or
// touching a file. A zero options dimension takes `fallback_dimension`; a
// resulting zero dimension gives an empty fingerprint. An empty storage path
// stays empty. Unknown models throw the ConfigError of find_local_model.
TextEmbedderInfo describe_local_text_embedder(const LocalTextEmbedderOptions& options,
                                              std::uint16_t fallback_dimension,
                                              bool auto_attached);

// Writes the artifact of (model, revision, dimension) at `storage_path` unless
// something already exists there (an existing file is left as it is). The
// bytes go to a temporary file in the same directory, created exclusively
// without following links, synced (through the sync probe) and closed with
// every step checked, then renamed into place and the directory flushed, so
// the path never holds a partial artifact and a failed write leaves no
// temporary behind. A dangling symbolic link at the path is refused rather
// than followed, and in a database directory any link at all. Throws
// StorageError naming the directory or the path.
void write_local_embedder_artifact(const std::string& model, const std::string& revision,
                                   const std::string& storage_path, std::uint16_t dimension,
                                   ArtifactPlace place = ArtifactPlace::chosen_path);

namespace detail {

// The artifact's magic number and format version.
inline constexpr std::uint32_t kLocalArtifactMagic = 0x5C0B7A21u;
inline constexpr std::uint32_t kLocalArtifactVersion = 1;

// The bytes of the artifact of `spec` at `dimension` (no file access).
std::string encode_local_embedder_artifact(const LocalModelSpec& spec, std::uint16_t dimension);

// Writes the artifact at `storage_path` whether or not something exists there,
// by the same temporary-file-and-rename route as the public writer, through
// `<storage_path>.tmp` (a link there is removed, never followed). Outside a
// database directory the write holds a lock on the artifact's directory, and
// is skipped when another writer made the artifact meanwhile (anything at a
// chosen path; a valid artifact in the shared directory).
void replace_local_embedder_artifact(const LocalModelSpec& spec, std::uint16_t dimension,
                                     const std::string& storage_path, ArtifactPlace place);

// Whether `storage_path` is a regular file (not a link; opened without
// blocking) that reads as a complete, self-consistent artifact of some
// registry model at some non-zero dimension. Files failing this are damaged: their correct bytes are a pure
// function of the name's model, revision and dimension.
bool is_valid_local_embedder_artifact(const std::string& storage_path);

// `<temp>/tulvo_text_embedders/tulvo-local_<model>_<revision>_<dim>.localembed`,
// creating the directory (mode 0755, whatever the umask) when it is missing.
// The directory must be a real directory of the effective user, not a link;
// one of ours that others can write is tightened. When something of another
// user's holds the name (whoever owns it could plant a FIFO or a link at an
// artifact's name), `tulvo_text_embedders-<euid>` is used instead, under the
// same rules. Failures are std::filesystem::filesystem_error.
std::string local_embedder_temp_path(std::string_view model, std::string_view revision,
                                     std::uint16_t dimension);

// Lower-cased ASCII words; every other byte (0x80-0xFF included) separates.
std::vector<std::string> tokenize_local_text(std::string_view text);

// The feature list for `tokens`, in accumulation order: per token the token,
// its pair with the next token (when bigrams), then the n-grams of "^token$"
// for n = min_n..max_n, each by increasing start. Repeats are kept.
std::vector<std::string> local_text_features(const std::vector<std::string>& tokens,
                                             const LocalEmbedderParams& params);

// Adds the contributions of one feature hash (FNV-1a of the feature's bytes)
// to `out` (size params.dimension), probes in increasing order.
void add_local_feature(std::uint64_t feature_hash, const LocalEmbedderParams& params,
                       std::span<float> out) noexcept;

// Embeds `text` into `out` (params.dimension zeros on entry) without building
// feature strings; identical, bit for bit, to hashing local_text_features in
// order through add_local_feature.
void accumulate_local_embedding(std::string_view text, const LocalEmbedderParams& params,
                                std::span<float> out);

}  // namespace detail

}  // namespace tulvo
