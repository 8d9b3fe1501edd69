// The folder-confined file loader on a real folder: what it reads and every
// kind of file or path it refuses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/openvpn/OpenVPNConfigLoader.hpp"
#include "core/openvpn/tests/OpenVPNFixtures.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary root with the loader's folder, "profile", one level below it.
// outside.crt holds the same certificate as the files inside, so when it is refused the path is
// the reason and not the content.
class OpenVPNConfigLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ / "profile";
    fs::create_directories(folder_ / "keys");
    write(folder_ / "ca.crt", testing::readFixture("ca.crt"));
    write(folder_ / "keys" / "ca.crt", testing::readFixture("ca.crt"));
    write(root_ / "outside.crt", testing::readFixture("ca.crt"));
  }

  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  // tmp_ must stay above root_: members are initialised in the order they are declared, and root_
  // is read from tmp_.
  TempDir tmp_{"tovik-loader"};
  fs::path root_ = tmp_.path();
  fs::path folder_;
};

TEST_F(OpenVPNConfigLoaderTest, ReadsRegularFilesBelowTheFolder) {
  auto load = OpenVPNConfigLoader::forFolder(folder_.string());
  EXPECT_EQ(load("ca.crt"), testing::readFixture("ca.crt"));
  EXPECT_EQ(load("keys/ca.crt"), testing::readFixture("ca.crt"));
  EXPECT_EQ(load("./keys//ca.crt"), testing::readFixture("ca.crt"));
  auto config = OpenVPNConfig::parse(testing::clientWith("ca keys/ca.crt"), {}, load);
  // The ca block is one item; the other four come from clientWith's own text.
  EXPECT_EQ(config.items.size(), 5u);
}

TEST_F(OpenVPNConfigLoaderTest, RefusesEverythingElse) {
  fs::create_symlink("/etc/passwd", folder_ / "passwd.crt");
  fs::create_symlink(root_ / "outside.crt", folder_ / "link.crt");
  fs::create_directory_symlink(root_, folder_ / "up");
  ASSERT_EQ(::mkfifo((folder_ / "fifo.crt").c_str(), 0600), 0);
  // Making a device node usually needs privileges, so a failure here only skips the check of
  // null.crt.
  const bool haveDevice = ::mknod((folder_ / "null.crt").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (folder_ / "sock.crt").string();
  // The strict comparison leaves a zero byte after the copied path, and it stops the test before
  // the copy could run past sun_path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  write(folder_ / "big.crt", std::string(2000, 'x'));
  write(folder_ / "exact.crt", std::string(1000, 'x'));

  auto load = OpenVPNConfigLoader::forFolder(folder_.string(), 1000);
  // "keys/../ca.crt" leads back to a readable file inside the folder and is still refused, so a
  // ".." is not simply resolved. fifo.crt has no writer, and a plain blocking open for reading
  // would hang the test here.
  for (const char* path : {"passwd.crt", "link.crt", "up/outside.crt", "fifo.crt", "sock.crt", "keys", "big.crt",
                           "../outside.crt", "keys/../ca.crt", "", "missing.crt"})
    EXPECT_EQ(load(path), std::nullopt) << path;
  EXPECT_EQ(load((root_ / "outside.crt").string()), std::nullopt);
  if (haveDevice) {
    EXPECT_EQ(load("null.crt"), std::nullopt);
  }
  // The limit is inclusive: 1000 bytes load, while the 2000 of big.crt do not.
  EXPECT_EQ(load("exact.crt")->size(), 1000u);
  ::close(sock);

  // Through the parser a refused file is one that is not there.
  EXPECT_EQ(testing::problemOf(testing::clientWith("ca passwd.crt"), {}, load),
            OpenVPNConfig::Problem::missingFile(1, "passwd.crt"));
}

}  // namespace
}  // namespace tovik
