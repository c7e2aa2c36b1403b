// The default artifact location of embedders without a database directory:
// one directory shared by every process of the machine under the system
// temporary directory. Anyone who can write that directory can swap
// artifacts or plant links, so it is created owner-writable only and an
// existing one is checked before it is trusted.
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tulvo/embed.hpp"

namespace tulvo::detail {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

void ensure_private_directory(const fs::path& dir) {
  // 0755 passed to mkdir itself: the umask can only take bits away, so the
  // directory is never created writable by others.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fail("cannot create directory", dir, errno);
  }
  // O_NOFOLLOW: a link planted at the directory's name would redirect every
  // artifact write elsewhere.
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail("not a usable directory", dir, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) fail("cannot inspect directory", dir, errno);
  if ((st.st_mode & kOthersWrite) == 0) return;
  if (st.st_uid == ::geteuid()) {
    if (::fchmod(fd.get(), st.st_mode & 07777 & ~kOthersWrite) != 0) {
      fail("cannot restrict directory permissions", dir, errno);
    }
    return;
  }
  // Another user's directory that others may write: only the sticky bit keeps
  // them from replacing the files in it.
  if ((st.st_mode & S_ISVTX) == 0) fail("directory is writable by other users", dir, EACCES);
}

}  // namespace

std::string local_embedder_temp_path(std::string_view model, std::string_view revision,
                                     std::uint16_t dimension) {
  const fs::path base = fs::temp_directory_path();
  fs::create_directories(base);
  const fs::path dir = base / "tulvo_text_embedders";
  ensure_private_directory(dir);

  char digits[8];
  const auto res = std::to_chars(digits, digits + sizeof digits, dimension);
  std::string name = "tulvo-local_";
  name.append(model).append("_").append(revision).append("_");
  name.append(digits, res.ptr).append(".localembed");
  return (dir / name).string();
}

}  // namespace tulvo::detail
