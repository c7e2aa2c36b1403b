// open: the one way to a database. For ":memory:" an instance without files;
// for a directory the whole sequence, in this order: create the directory,
// take the lock file, read IDENTITY (or check what a new database needs),
// reconcile the text embedder and store its description, create IDENTITY
// for a new database, build the instance, load the last checkpoint, replay
// the log, cut the log back to its clean end, attach a new log.
//
// Creating a database is all or nothing. A directory holds a database
// exactly when it holds IDENTITY, and IDENTITY is the last file a creation
// writes (after the embedder's artifact and TEXT_EMBEDDER.manifest, each
// durable before the next): a creation cut short at any step leaves a
// directory the next open takes for new and creates again, over what the
// cut one left, whose embedder description and artifacts it removes first.
// A directory without IDENTITY that holds what only a database writes after
// IDENTITY (the log, a checkpoint) is a database that lost it, and refused.
// Whatever the open would refuse after IDENTITY is checked before the
// creation writes anything, so a refused first open leaves no database.
//
// The directory is made absolute once, first: every file operation of this
// open and of the instance's later checkpoints goes there, whatever the
// working directory becomes. A new database's directory entries (the
// directory itself, IDENTITY, wal.log) are flushed as they are made, so a
// database reported created does not vanish at a power loss.
#include <string>
#include <system_error>
#include <vector>

#include "open_steps.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMemoryPath = ":memory:";

// Refused before anything is created. With no neighbour allowed the graph
// never links a node, and a seek answers with whatever node it entered at.
// Every configuration is checked, whatever its index type: an existing
// database's stored type is only known once its directory is locked.
void check_graph_params(const GraphParams& params) {
  if (params.max_connections == 0) {
    throw ConfigError("graph max_connections must be at least 1");
  }
}

std::unique_ptr<TulvoInstance> open_in_memory(const Config& config) {
  if (config.dimension == 0) throw ConfigError("in-memory database requires a dimension");
  Config working = config;
  // Nothing is stored for a database without files: the description is
  // not kept.
  (void)resolve_text_embedder(fs::path(), false, true, working);
  auto db = std::make_unique<TulvoInstance>(kMemoryPath, std::move(working), false,
                                            std::nullopt);
  if (db->config().access_mode == AccessMode::read_only) mark_vaults_read_only(*db);
  return db;
}

// Creates `dir` and its missing parents, then flushes the parent of every
// directory it created, so the new entries are on disk.
void create_database_directory(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !detail::entry_exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    detail::sync_directory(it->parent_path());
  }
}

// The stored identity replaces the configured one; only a non-zero
// configured dimension that differs is an error.
void adopt_identity(const fs::path& dir, Config& working) {
  const DatabaseIdentity stored = read_identity(dir / detail::kIdentityFileName);
  if (working.dimension != 0 && working.dimension != stored.dimension) {
    throw ConfigError("configured dimension conflicts with database");
  }
  working.dimension = stored.dimension;
  working.metric = stored.metric;
  working.index = stored.index;
}

// Refused before anything is written or removed: a directory that is no new
// one, or that the open would refuse once IDENTITY exists, and an open that
// cannot create. What a creation cut short left goes, so that only this
// creation's embedder (or none) is stored and nothing of the other stays.
void begin_creation(const fs::path& dir, const Config& working) {
  detail::check_new_directory(dir);
  if (working.access_mode == AccessMode::read_only) {
    throw ConfigError("read-only open requires an existing database");
  }
  if (working.dimension == 0) throw ConfigError("new database requires a dimension");
  detail::clear_cut_creation(dir);
}

// An open that could only create, and cannot, is refused before the
// directory, its missing parents or LOCK are made. A read-only open finds
// IDENTITY before it takes the lock: a creation writes IDENTITY last and
// whole, so one that is not there yet is no database to read.
void refuse_before_creating(const fs::path& dir, const Config& config) {
  if (config.access_mode == AccessMode::read_only) {
    if (detail::entry_exists(dir / detail::kIdentityFileName)) return;
    detail::check_new_directory(dir);
    throw ConfigError("read-only open requires an existing database");
  }
  if (config.dimension == 0 && !detail::entry_exists(dir)) {
    throw ConfigError("new database requires a dimension");
  }
}

// The last step of a creation: from here on the directory is a database.
void create_identity(const fs::path& dir, const Config& working) {
  DatabaseIdentity identity;
  identity.dimension = working.dimension;
  identity.metric = working.metric;
  identity.index = working.index;
  write_identity(dir / detail::kIdentityFileName, identity);
}

// The steps after the instance exists; the caller discards the instance,
// without a checkpoint, when one of them throws.
void recover(TulvoInstance& db, const fs::path& dir) {
  detail::load_checkpoint(db, dir);
  const std::uint64_t clean_end = detail::replay_log(db, dir);
  const Config& config = db.config();
  if (config.access_mode == AccessMode::read_only) {
    // wal.log stays exactly as it is.
    mark_vaults_read_only(db);
    return;
  }
  if (config.durability == Durability::ephemeral) return;
  const fs::path log = dir / "wal.log";
  detail::cut_log_to_clean_end(log, clean_end);
  db.attach_wal(std::make_unique<WAL>(log, config.durability != Durability::relaxed));
}

}  // namespace

std::unique_ptr<TulvoInstance> open(const std::string& path, const Config& config) {
  check_graph_params(config.graph_params);
  if (path == kMemoryPath) return open_in_memory(config);

  const fs::path dir = fs::absolute(path);
  refuse_before_creating(dir, config);
  create_database_directory(dir);
  const bool read_only = config.access_mode == AccessMode::read_only;
  // Taken before anything in the directory is looked at; released by
  // unwinding on every failure until the instance owns it.
  LockManager lock((dir / "LOCK").string(), read_only ? LockMode::shared : LockMode::exclusive);
  Config working = config;
  const bool existing = detail::entry_exists(dir / detail::kIdentityFileName);
  if (existing) {
    adopt_identity(dir, working);
  } else {
    begin_creation(dir, working);
  }
  const std::optional<PersistedTextEmbedder> description =
      resolve_text_embedder(dir, true, !existing, working);
  if (description && !read_only) {
    write_text_embedder_manifest(dir / detail::kTextEmbedderManifestFileName, *description);
  }
  if (!existing) create_identity(dir, working);

  auto db = std::make_unique<TulvoInstance>(path, std::move(working), true, std::move(lock), dir);
  try {
    recover(*db, dir);
  } catch (...) {
    // A half-loaded database must never be written back: its checkpoint
    // would replace the complete files with what was loaded so far.
    db->abandon();
    throw;
  }
  return db;
}

void mark_vaults_read_only(TulvoInstance& db) {
  for (const std::string& name : db.list_vaults()) db.vault(name).set_read_only(true);
}

}  // namespace tulvo
