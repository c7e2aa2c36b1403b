// Logs that open must not go past: anything but a regular file at wal.log,
// and an intact record whose text is not UTF-8. Open refuses them with
// StorageError naming the log, in every access mode, and leaves every entry
// of the directory, and whatever a link points to, exactly as it was.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "storage/open_helpers.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using test::insert_record;
using test::log_record;
using test::message_of;
using test::numbered_id;
using test::TempDir;
using test::test_config;
using test::write_file;

class OpenLogRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open(dir_.path().string(), test_config());
    db->vault("v").place(test::vec(4, 1), test::tag(1), numbered_id(1));
    db->close();
  }

  fs::path log() const { return dir_.path() / "wal.log"; }

  // Open's message in both access modes; the directory and `outside` must
  // be byte-identical afterwards.
  void expect_refused(const std::string& message) {
    const auto before = test::tree_image(dir_.path());
    const auto outside_before = test::tree_image(outside_.path());
    for (AccessMode mode : {AccessMode::read_write, AccessMode::read_only}) {
      Config config = test_config(0);
      config.access_mode = mode;
      EXPECT_EQ(message_of<StorageError>([&] { open(dir_.path().string(), config); }), message)
          << int(mode);
      EXPECT_TRUE(test::lock_is_free(dir_.path()));
    }
    EXPECT_EQ(test::tree_image(dir_.path()), before);
    EXPECT_EQ(test::tree_image(outside_.path()), outside_before);
  }

  TempDir dir_;
  TempDir outside_{"tulvo_outside"};
};

TEST_F(OpenLogRefusal, ALogThatIsNotARegularFile) {
  const fs::path outside_log = outside_.path() / "wal.log";
  write_file(outside_log, insert_record("v", 2, 2, 2));
  const std::string refused = "WAL is a symbolic link or not a regular file: " + log().string();
  const std::pair<const char*, std::function<void()>> plants[] = {
      {"link to a log outside", [&] { fs::create_symlink(outside_log, log()); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", log()); }},
      {"dangling link", [&] { fs::create_symlink(outside_.path() / "none", log()); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0); }},
      {"directory", [&] { fs::create_directory(log()); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    fs::remove_all(log());
    plant();
    expect_refused(refused);
  }
  fs::remove_all(log());
  auto db = open(dir_.path().string(), test_config(0));  // no log at all is an empty one
  EXPECT_EQ(db->vault("v").info().count, 1u);
}

TEST_F(OpenLogRefusal, AnIntactRecordWhoseTextIsNotUtf8) {
  const std::string good = insert_record("v", 2, 2, 2);
  const std::string bad = log_record(1, "v", numbered_id(3), test::vec(4, 3).values(),
                                     Payload{{"k", std::string("\xC3(")}});
  const std::string erase_bad = log_record(3, "v\xFF", numbered_id(1));
  const std::pair<std::string, std::size_t> logs[] = {
      {bad, 0},
      {good + bad + good, good.size()},
      {good + erase_bad, good.size()},
  };
  for (const auto& [bytes, at] : logs) {
    write_file(log(), bytes);
    expect_refused("WAL record at offset " + std::to_string(at) +
                   " holds text that is not UTF-8: " + log().string());
  }
}

}  // namespace
}  // namespace tulvo
