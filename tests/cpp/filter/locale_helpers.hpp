// Test helper: switches the C locale (as a Python program may through
// setlocale) to one whose decimal point is ',' for the helper's lifetime.
// Uses an installed locale when there is one; otherwise compiles de_DE into
// a temporary directory with localedef. ok() is false when neither works.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tulvo::test {

class CommaLocale {
 public:
  CommaLocale() {
    const char* current = std::setlocale(LC_ALL, nullptr);
    saved_ = current ? current : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
                             "fr_FR.utf8", "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
      if (try_set(name)) return;
    }
    char dir[] = "/tmp/tulvo_locale_XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    built_dir_ = dir;
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + built_dir_ +
                            "/de_DE.UTF-8 >/dev/null 2>&1";
    (void)std::system(cmd.c_str());  // warnings give a non-zero status
    ::setenv("LOCPATH", built_dir_.c_str(), 1);
    try_set("de_DE.UTF-8");
  }

  ~CommaLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (!built_dir_.empty()) {
      ::unsetenv("LOCPATH");
      std::error_code ec;
      std::filesystem::remove_all(built_dir_, ec);
    }
  }

  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool ok() const { return ok_; }

 private:
  bool try_set(const char* name) {
    if (std::setlocale(LC_ALL, name) == nullptr) return false;
    ok_ = std::localeconv()->decimal_point[0] == ',';
    if (!ok_) std::setlocale(LC_ALL, saved_.c_str());
    return ok_;
  }

  std::string saved_;
  std::string built_dir_;
  bool ok_ = false;
};

}  // namespace tulvo::test
