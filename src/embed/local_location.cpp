// The default artifact location of embedders without a database directory:
// one directory under the system temporary directory, shared by every
// process of the user. Whoever owns or can write that directory can swap
// artifacts or plant links and FIFOs, so it is created owner-writable only,
// and an existing one is used only when it belongs to the effective user;
// otherwise a directory named for that user is used instead.
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tulvo/embed.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo::detail {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Whether a directory prepared for artifacts is ours to use.
enum class Owner { us, someone_else };

// Creates `dir` (0755) when missing and opens it without following a link.
// A directory of another user is reported, not used: its owner could plant a
// FIFO or a link at an artifact's name. Ours, when others may write it, is
// tightened. Anything else of ours at the name (a file, a link) is an error.
Owner prepare_directory(const fs::path& dir) {
  // 0755 passed to mkdir itself: the umask can only take bits away, so the
  // directory is never created writable by others.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fail("cannot create directory", dir, errno);
  }
  // O_NOFOLLOW: a link planted at the directory's name would redirect every
  // artifact write elsewhere.
  const FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat lst{};
    if (::lstat(dir.c_str(), &lst) == 0 && lst.st_uid != ::geteuid()) return Owner::someone_else;
    fail("not a usable directory", dir, err);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) fail("cannot inspect directory", dir, errno);
  if (st.st_uid != ::geteuid()) return Owner::someone_else;
  if ((st.st_mode & kOthersWrite) != 0 &&
      ::fchmod(fd.get(), st.st_mode & 07777 & ~kOthersWrite) != 0) {
    fail("cannot restrict directory permissions", dir, errno);
  }
  return Owner::us;
}

// The shared directory when it is ours, else one named for the effective
// user; that one must be ours.
fs::path artifact_directory(const fs::path& base) {
  const fs::path shared = base / "tulvo_text_embedders";
  if (prepare_directory(shared) == Owner::us) return shared;
  char digits[16];
  const auto res = std::to_chars(digits, digits + sizeof digits, ::geteuid());
  const fs::path own = base / ("tulvo_text_embedders-" + std::string(digits, res.ptr));
  if (prepare_directory(own) == Owner::us) return own;
  fail("directory belongs to another user", own, EACCES);
}

}  // namespace

std::string local_embedder_temp_path(std::string_view model, std::string_view revision,
                                     std::uint16_t dimension) {
  const fs::path base = fs::temp_directory_path();
  fs::create_directories(base);
  const fs::path dir = artifact_directory(base);

  char digits[8];
  const auto res = std::to_chars(digits, digits + sizeof digits, dimension);
  std::string name = "tulvo-local_";
  name.append(model).append("_").append(revision).append("_");
  name.append(digits, res.ptr).append(".localembed");
  return (dir / name).string();
}

}  // namespace tulvo::detail
