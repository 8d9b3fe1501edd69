// The system's description from its files: os-release in both places and
// quoting styles, the model from DMI or the device tree, the major version.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/osinfo/OSInfo.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

// The parent folders are made first, since an ofstream creates the file but not the folders above
// it. Binary mode writes the text byte for byte, including a NUL.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(OSInfo, ReadsReleaseAndModelFromTheirFiles) {
  TempDir root("osinfo");
  // PRETTY_NAME tests backslash escapes inside double quotes, VERSION_ID the single quotes. The
  // last two lines hold no equals sign, so read skips them.
  write(root.path() / "etc/os-release",
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12 (bookworm)\"\nVERSION_ID='12'\n"
        "# a comment\nbroken line\n");
  write(root.path() / "sys/devices/virtual/dmi/id/product_name", "ThinkPad X1 Carbon Gen 11\n");
  // The DMI name is not empty, so read stops there and does not reach this file.
  write(root.path() / "proc/device-tree/model", "ignored");
  OSInfo info = OSInfo::read(root.path(), "6.1.0-18-amd64");
  EXPECT_EQ(info.prettyName, "Debian \"GNU\"/Linux 12 (bookworm)");
  EXPECT_EQ(info.versionID, "12");
  EXPECT_EQ(info.hardwareModel, "ThinkPad X1 Carbon Gen 11");
  EXPECT_EQ(info.kernelRelease, "6.1.0-18-amd64");
  EXPECT_EQ(info.majorVersion(), 12);
}

TEST(OSInfo, FallsBackToUsrLibAndTheDeviceTree) {
  TempDir root("osinfo");
  write(root.path() / "usr/lib/os-release", "PRETTY_NAME=Debian\nVERSION_ID=13.1\n");
  // White space alone trims to an empty text, which sends read on to the device tree.
  write(root.path() / "sys/devices/virtual/dmi/id/product_name", " \n");
  // The explicit length of 23 keeps the NUL after the 22 characters, which a plain literal would
  // lose.
  write(root.path() / "proc/device-tree/model", std::string("Raspberry Pi 4 Model B\0", 23));
  OSInfo info = OSInfo::read(root.path(), "6.12.0");
  EXPECT_EQ(info.prettyName, "Debian");
  // The digits end at the dot, so "13.1" gives 13, and the kernel's 6 is not consulted.
  EXPECT_EQ(info.majorVersion(), 13);
  EXPECT_EQ(info.hardwareModel, "Raspberry Pi 4 Model B");
}

TEST(OSInfo, MissingFilesGiveEmptyTextsAndTheKernelsMajorNumber) {
  TempDir root("osinfo");
  OSInfo info = OSInfo::read(root.path(), "6.1.0-18-amd64");
  EXPECT_EQ(info, (OSInfo{"6.1.0-18-amd64", "", "", ""}));
  EXPECT_EQ(info.majorVersion(), 6);
  // Neither "n/a" nor "rolling" starts with a digit, so both texts are passed over and 0 is left.
  EXPECT_EQ((OSInfo{"rolling", "", "n/a", ""}).majorVersion(), 0);
}

TEST(OSInfo, DescribesTheRunningSystem) {
  OSInfo info = OSInfo::current();
  EXPECT_FALSE(info.kernelRelease.empty());
  EXPECT_GT(info.majorVersion(), 0);
}

}  // namespace
}  // namespace tovik
