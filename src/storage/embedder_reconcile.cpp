// Text embedder reconciliation at open: the configured embedder (a runtime
// one, pending built-in options, or nothing) against the description the
// database stored in TEXT_EMBEDDER.manifest. Runs before the database exists
// and keeps no state; its outcome is the working configuration's
// text-embedder fields and, at most once in a database's life, a description
// for open to store.
#include <charconv>
#include <system_error>

#include "tulvo/encoding.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"
#include "tulvo/embed.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

// What the database remembers, with its storage path made usable. A new
// database remembers nothing: a manifest in a directory without IDENTITY is
// what a creation cut short left, and must not decide the new one.
std::optional<TextEmbedderInfo> read_stored(const fs::path& directory, bool persistent,
                                            bool is_new) {
  if (!persistent || is_new) return std::nullopt;
  auto persisted = read_text_embedder_manifest(directory / detail::kTextEmbedderManifestFileName);
  if (!persisted) return std::nullopt;
  TextEmbedderInfo stored = persisted->info;
  stored.storage_path = resolve_embedder_storage_path(directory, *persisted);
  return stored;
}

// Where the artifact at `path` lies. Inside the database directory (by name)
// it is the directory's own and no link may lead to it: every directory on
// the way down is checked here, the artifact's own name by the embedder.
// Anywhere else the path is the user's, and followed.
ArtifactPlace artifact_place(const fs::path& directory, bool persistent,
                             const std::string& path) {
  if (!persistent || path.empty()) return ArtifactPlace::chosen_path;
  const std::optional<fs::path> inside = detail::path_inside(directory, path);
  if (!inside) return ArtifactPlace::chosen_path;
  detail::inside_directories(directory, inside->parent_path());
  return ArtifactPlace::database_directory;
}

// In the database directory a link at the artifact's name is no artifact.
void require_artifact(const std::string& path, ArtifactPlace place) {
  std::error_code ec;
  const fs::file_status status = place == ArtifactPlace::database_directory
                                     ? fs::symlink_status(fs::path(path), ec)
                                     : fs::status(fs::path(path), ec);
  if (!fs::exists(status) || fs::is_symlink(status)) {
    throw StorageError("local text embedder artifact is missing: " + path);
  }
}

// What open is to store once an embedder is attached: nothing when the
// database lives in memory, already remembers one, or is opened read-only.
std::optional<PersistedTextEmbedder> to_store(const fs::path& directory, bool persistent,
                                              bool stored, const Config& config,
                                              const TextEmbedderInfo& info) {
  if (!persistent || stored || config.access_mode == AccessMode::read_only) return std::nullopt;
  return relativize_embedder_info(directory, info);
}

std::optional<PersistedTextEmbedder> adopt_runtime(const fs::path& directory, bool persistent,
                                                   const std::optional<TextEmbedderInfo>& stored,
                                                   Config& config) {
  std::shared_ptr<TextEmbedderPort> embedder = config.text_embedder;
  embedder->set_output_dimension(config.dimension);
  TextEmbedderInfo info = describe_text_embedder(*embedder, false);
  if (info.dimension != 0 && info.dimension != config.dimension) {
    throw ConfigError("configured text embedder dimension conflicts with database");
  }
  info.dimension = config.dimension;
  if (stored) {
    if (!same_text_embedder(info, *stored)) {
      throw ConfigError("configured text embedder conflicts with database");
    }
    info.auto_attached = stored->auto_attached;
    if (info.storage_path.empty()) info.storage_path = stored->storage_path;
  }
  config.attach_runtime_text_embedder(embedder, info);
  return to_store(directory, persistent, stored.has_value(), config, info);
}

std::optional<PersistedTextEmbedder> build_pending(const fs::path& directory, bool persistent,
                                                   const std::optional<TextEmbedderInfo>& stored,
                                                   Config& config) {
  LocalTextEmbedderOptions options = *config.local_text_embedder;
  if (options.dimension == 0) options.dimension = config.dimension;
  if (options.storage_path.empty() && persistent) {
    options.storage_path = default_local_embedder_path(directory, options.model, options.revision,
                                                       options.dimension);
  }
  const TextEmbedderInfo described =
      describe_local_text_embedder(options, config.dimension, false);
  if (described.dimension != config.dimension) {
    throw ConfigError("configured local text embedder dimension conflicts with database");
  }
  if (stored) {
    if (!same_text_embedder(described, *stored) ||
        stored->kind != TextEmbedderKind::local_builtin) {
      throw ConfigError("configured local text embedder conflicts with database");
    }
    if (!options.storage_path.empty() && options.storage_path != stored->storage_path) {
      throw ConfigError("configured local text embedder storage path conflicts with database");
    }
    options.storage_path = stored->storage_path;
  }
  const ArtifactPlace place = artifact_place(directory, persistent, options.storage_path);
  if (stored) require_artifact(options.storage_path, place);
  auto embedder = make_local_text_embedder(options, place);
  const TextEmbedderInfo info = describe_text_embedder(*embedder, false);
  config.attach_runtime_text_embedder(embedder, info);
  return to_store(directory, persistent, stored.has_value(), config, info);
}

void rehydrate_stored(const fs::path& directory, const TextEmbedderInfo& info, Config& config) {
  if (!config.auto_text_embedder || info.kind != TextEmbedderKind::local_builtin ||
      !info.rehydratable) {
    // Nothing to attach, but text operations can still say which embedder
    // the database expects.
    config.text_embedder_info = info;
    return;
  }
  if (info.dimension != config.dimension) {
    throw ConfigError("database text embedder dimension conflicts with database");
  }
  const ArtifactPlace place = artifact_place(directory, true, info.storage_path);
  require_artifact(info.storage_path, place);
  LocalTextEmbedderOptions options;
  options.model = info.model;
  options.revision = info.revision;
  options.storage_path = info.storage_path;
  options.dimension = info.dimension;
  auto embedder = make_local_text_embedder(options, place);
  const TextEmbedderInfo attached = describe_text_embedder(*embedder, info.auto_attached);
  config.attach_runtime_text_embedder(embedder, attached);
}

std::optional<PersistedTextEmbedder> attach_default(const fs::path& directory, bool persistent,
                                                    Config& config) {
  LocalTextEmbedderOptions options;
  options.model = "default";
  options.revision = "v1";
  options.dimension = config.dimension;
  if (persistent) {
    options.storage_path = default_local_embedder_path(directory, "default", "v1",
                                                       config.dimension);
  }
  auto embedder = make_local_text_embedder(
      options, artifact_place(directory, persistent, options.storage_path));
  const TextEmbedderInfo info = describe_text_embedder(*embedder, true);
  config.attach_runtime_text_embedder(embedder, info);
  return to_store(directory, persistent, false, config, info);
}

}  // namespace

bool same_text_embedder(const TextEmbedderInfo& a, const TextEmbedderInfo& b) {
  if (a.kind != b.kind || a.dimension != b.dimension) return false;
  if (a.provider != b.provider || a.model != b.model || a.revision != b.revision) return false;
  return a.fingerprint.empty() || b.fingerprint.empty() || a.fingerprint == b.fingerprint;
}

std::string resolve_embedder_storage_path(const fs::path& directory,
                                          const PersistedTextEmbedder& persisted) {
  const std::string& stored = persisted.info.storage_path;
  if (stored.empty()) return {};
  if (!persisted.storage_path_relative) return stored;
  // A relative path is trusted only inside the database directory: a damaged
  // or planted manifest must not point the embedder at files elsewhere.
  const fs::path relative(stored);
  const fs::path normal = relative.lexically_normal();
  if (relative.has_root_path() || (!normal.empty() && *normal.begin() == "..")) {
    throw ConfigError("text embedder storage path escapes the database directory: " + stored);
  }
  return (directory / relative).string();
}

PersistedTextEmbedder relativize_embedder_info(const fs::path& directory,
                                               const TextEmbedderInfo& info) {
  PersistedTextEmbedder persisted{info, false};
  persisted.info.loaded = false;
  if (info.storage_path.empty()) return persisted;
  // Inside by the rule artifact_place applies, by name and through no link:
  // a path that reaches the directory only through a link is the user's, as
  // it was when the artifact was written, and is stored as given, so that
  // the same configuration names the same path at the next open.
  const std::optional<fs::path> inside = detail::path_inside(directory, info.storage_path);
  if (!inside) return persisted;
  persisted.info.storage_path = inside->generic_string();
  persisted.storage_path_relative = true;
  return persisted;
}

std::string default_local_embedder_path(const fs::path& directory, const std::string& model,
                                        const std::string& revision, std::uint16_t dimension) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, dimension).ptr;
  std::string name = model;
  name.append("_").append(revision).append("_").append(digits, end).append(".localembed");
  return (directory / "text_embedder" / name).string();
}

std::optional<PersistedTextEmbedder> resolve_text_embedder(const fs::path& directory,
                                                           bool persistent, bool is_new,
                                                           Config& config) {
  const std::optional<TextEmbedderInfo> stored = read_stored(directory, persistent, is_new);
  if (config.text_embedder) return adopt_runtime(directory, persistent, stored, config);
  if (config.local_text_embedder) return build_pending(directory, persistent, stored, config);
  if (stored) {
    rehydrate_stored(directory, *stored, config);
    return std::nullopt;
  }
  if ((!persistent || is_new) && config.auto_text_embedder) {
    return attach_default(directory, persistent, config);
  }
  return std::nullopt;
}

}  // namespace tulvo
