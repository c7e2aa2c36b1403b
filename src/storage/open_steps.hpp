// The recovery steps of open, shared between the file that runs the whole
// sequence and the one that brings a database's stored state back.
#pragma once

#include <filesystem>

#include <sys/stat.h>

#include "directory_format.hpp"
#include "tulvo/storage.hpp"

namespace tulvo::detail {

// Whether anything is at `path`, a dangling link included: such an entry is
// handed to its reader, which refuses it, rather than taken as no file (which
// would let a damaged checkpoint pass for an empty one, or IDENTITY be
// written through the link). Other failures of the query throw
// std::filesystem::filesystem_error.
bool entry_exists(const std::filesystem::path& path);

// Refuses, before a creation writes or removes anything, a directory without
// IDENTITY that is no new directory: one holding wal.log, tulvo.manifest,
// tulvo.snapshot or segments/, which only a database writes, after its
// IDENTITY (StorageError "IDENTITY is missing from a database directory:
// <dir>/IDENTITY"). What the open would refuse at those names once IDENTITY
// exists is refused here with the same message (a link, a FIFO or a
// directory at wal.log, the manifest or the snapshot; a wal.log with a second
// name; a link at segments), and so is a directory at IDENTITY.tmp or
// TEXT_EMBEDDER.manifest.tmp, which would fail its writer half way through.
// Reads only.
void check_new_directory(const std::filesystem::path& dir);

// StorageError unless `st` (an lstat of `log`) is a regular file with one
// name: "WAL is a symbolic link or not a regular file: <path>", "WAL has more
// than one hard link: <path>".
void check_log_file(const std::filesystem::path& log, const struct stat& st);

// Removes what a creation cut short left in a directory without IDENTITY:
// TEXT_EMBEDDER.manifest (durably, see discard_text_embedder_manifest) and
// every artifact (a regular file) or artifact temporary in text_embedder/,
// whatever model, revision or dimension it was for, so that nothing of it
// outlives the creation made now. StorageError "cannot remove local text embedder
// artifact: <path>", or the errors of the manifest's discard.
void clear_cut_creation(const std::filesystem::path& dir);

// Loads the last checkpoint into `db`'s vaults: the manifest's segments in
// file order, else the snapshot, else nothing. Every touched vault is left
// writable. REQUIRES: no log attached, so nothing loaded is logged.
void load_checkpoint(TulvoInstance& db, const std::filesystem::path& dir);

// Replays `<dir>/wal.log` into `db`'s vaults through their own writes and
// returns where the log's clean prefix ends (the end of the last record
// accepted outside any window left open). Refuses, before any entry is
// applied, a log that is a symbolic link or not a regular file (StorageError
// "WAL is a symbolic link or not a regular file: <path>"), one with more than
// one name ("WAL has more than one hard link: <path>"), one that exists
// but cannot be opened ("cannot open WAL for reading: <path>"), and one with
// an intact record whose text is not UTF-8 ("WAL record at offset <n> holds
// text that is not UTF-8: <path>"). REQUIRES: no log attached.
std::uint64_t replay_log(TulvoInstance& db, const std::filesystem::path& dir);

// Cuts `log` back to `clean_end` bytes when it is longer, and flushes the cut
// to disk, so that records appended later never lie behind a damaged tail or
// inside a transaction window that never closed. StorageError "cannot
// truncate WAL", or the sync errors.
void cut_log_to_clean_end(const std::filesystem::path& log, std::uint64_t clean_end);

}  // namespace tulvo::detail
