// The system's fixed paths under a root, and the user's XDG folders.
#include "platform/paths/Paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tovik {
namespace {

TEST(Paths, SystemPathsAreTheLinuxOnes) {
  const Paths p = Paths::system();
  EXPECT_EQ(p.helperSocket(), "/run/com.tovik.vpn.helper/helper.sock");
  EXPECT_EQ(p.tunnelStateFile(), "/var/lib/com.tovik.vpn.helper/tunnel.json");
  EXPECT_EQ(p.enginesFolder(), "/var/lib/com.tovik.vpn.helper/engines");
  EXPECT_EQ(p.strongswanRunFolder(), "/run/tovikvpn-strongswan");
  EXPECT_EQ(p.openvpnRunFolder(), "/run/tovikvpn-openvpn");
  EXPECT_EQ(p.helperLogFile(), "/var/log/tovik-vpn/helper.log");
  EXPECT_EQ(p.dnsRegistryFolder(), "/run/com.tovik.vpn.helper/dns");
  EXPECT_EQ(p.resolvConf(), "/etc/resolv.conf");
  EXPECT_EQ(p.systemBusSocket(), "/run/dbus/system_bus_socket");
}

TEST(Paths, EveryPathMovesUnderATestRoot) {
  const Paths p = Paths::under("/tmp/lab", "org.example.h");
  // Both the root and the label differ from the defaults, so a path with a hard-coded leading
  // slash fails the check below.
  for (const auto& path : {p.helperSocket(), p.tunnelStateFile(), p.enginesFolder(), p.strongswanRunFolder(),
                           p.openvpnRunFolder(), p.helperLogFile(), p.dnsRegistryFolder(), p.resolvConf(),
                           p.systemBusSocket()}) {
    // With position 0, rfind matches at the start of the text or not at all. The slash at the end
    // of the prefix keeps a sibling such as /tmp/lab2 from passing.
    EXPECT_EQ(path.string().rfind("/tmp/lab/", 0), 0u) << path;
  }
  EXPECT_EQ(p.helperSocket(), "/tmp/lab/run/org.example.h/helper.sock");
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied before the variable changes, because the pointer from getenv may not
  // survive setenv. A null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was not set before, which is different from set to an empty
    // text, so it is removed again.
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the object; the
  // string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserPaths, XDGFoldersCountOnlyWhenAbsolute) {
  ScopedEnv home("HOME", "/home/alice");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    // A relative value is ignored, so the state folder falls back to HOME's .local/state while the
    // config folder still follows its own variable.
    ScopedEnv state("XDG_STATE_HOME", "relative/state");
    const UserPaths u = UserPaths::fromEnvironment();
    EXPECT_EQ(u.profilesFile(), "/cfg/tovik-vpn/profiles.json");
    EXPECT_EQ(u.usageFile(), "/home/alice/.local/state/tovik-vpn/usage.json");
    EXPECT_EQ(u.appLogFile(), "/home/alice/.local/state/tovik-vpn/app.log");
  }
  // The inner scope has put the old values back by now. Both variables are unset so that the
  // defaults under HOME are compared, whatever the test's caller had exported.
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(UserPaths::fromEnvironment(), UserPaths::under("/home/alice"));
}

}  // namespace
}  // namespace tovik
