// Construction, description and embedding of the built-in hashing embedder.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "tulvo/embed.hpp"

namespace tulvo {
namespace {

constexpr const char* kProvider = "tulvo-local";
constexpr const char* kBackend = "builtin-hash";

// The shared default location outlives every database that used it, so one
// damaged file there would break text embedding for good. Its correct bytes
// are a pure function of the name, so a file there that does not read as a
// valid artifact is replaced; a valid artifact (even of another model or
// dimension) is left for the loader to judge. A failed repair is not fatal:
// the loader then reports the damage with its path.
void repair_default_artifact(const LocalModelSpec& spec, std::uint16_t dimension,
                             const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() != std::filesystem::file_type::regular) return;
  if (detail::is_valid_local_embedder_artifact(path)) return;
  try {
    detail::replace_local_embedder_artifact(spec, dimension, path,
                                            ArtifactPlace::shared_directory);
  } catch (const StorageError&) {
  }
}

}  // namespace

LocalTextEmbedder::LocalTextEmbedder(LocalTextEmbedderOptions options, ArtifactPlace place) {
  if (options.dimension == 0) {
    throw ConfigError("local text embedder requires a non-zero dimension");
  }
  const LocalModelSpec& spec = find_local_model(options.model, options.revision);
  const bool default_location = options.storage_path.empty();
  if (default_location) {
    options.storage_path =
        detail::local_embedder_temp_path(options.model, options.revision, options.dimension);
  }
  model_ = std::move(options.model);
  revision_ = std::move(options.revision);
  storage_path_ = std::move(options.storage_path);
  dimension_ = options.dimension;
  provider_ = kProvider;
  backend_ = kBackend;
  fingerprint_ = local_embedder_fingerprint(spec, dimension_);
  place_ = default_location ? ArtifactPlace::shared_directory : place;
  if (default_location) repair_default_artifact(spec, dimension_, storage_path_);
  write_local_embedder_artifact(model_, revision_, storage_path_, dimension_, place_);
}

bool LocalTextEmbedder::loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_ != nullptr;
}

void LocalTextEmbedder::unload() {
  std::lock_guard<std::mutex> lock(mutex_);
  params_.reset();
}

Vector LocalTextEmbedder::embed(std::string_view text) const {
  LocalEmbedderParams params;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    load_locked();
    params = *params_;
  }
  // Hashing runs on the copy, outside the lock.
  Vector out(params.dimension, 0.0f);
  detail::accumulate_local_embedding(text, params, out.mutable_view());
  return out;
}

std::shared_ptr<LocalTextEmbedder> make_local_text_embedder(const LocalTextEmbedderOptions& options,
                                                            ArtifactPlace place) {
  return std::make_shared<LocalTextEmbedder>(options, place);
}

std::shared_ptr<LocalTextEmbedder> make_default_local_text_embedder(std::uint16_t dimension,
                                                                    std::string storage_path) {
  LocalTextEmbedderOptions options;
  options.model = "default";
  options.revision = "v1";
  options.storage_path = std::move(storage_path);
  options.dimension = dimension;
  return make_local_text_embedder(options);
}

TextEmbedderInfo describe_local_text_embedder(const LocalTextEmbedderOptions& options,
                                              std::uint16_t fallback_dimension,
                                              bool auto_attached) {
  const LocalModelSpec& spec = find_local_model(options.model, options.revision);
  TextEmbedderInfo info;
  info.kind = TextEmbedderKind::local_builtin;
  info.provider = kProvider;
  info.model = options.model;
  info.revision = options.revision;
  info.backend = kBackend;
  info.dimension = options.dimension != 0 ? options.dimension : fallback_dimension;
  info.fingerprint = info.dimension != 0 ? local_embedder_fingerprint(spec, info.dimension) : "";
  info.storage_path = options.storage_path;
  info.rehydratable = true;
  info.loaded = false;
  info.auto_attached = auto_attached;
  return info;
}

}  // namespace tulvo
