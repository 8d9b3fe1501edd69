// One ocserv lab, with both fake sign-in pages, for a whole test program: made by the first test that asks for it
// and removed after the program's last test (ctest runs each case as a program of its own, each with its own lab).
//
//   void SetUp() override {
//     if (auto why = lab::OcservPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
//     ASSERT_TRUE(lab::SharedOcservPeer::ready()) << lab::SharedOcservPeer::error();
//   }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/lab/OcservPeer.hpp"

namespace tovik::lab {

class SharedOcservPeer {
 public:
  static constexpr int globalProtectPort = 8443;
  static constexpr int fortinetPort = 9443;

  // Makes the lab on the first call (and registers its removal); whether it stands.
  static bool ready() {
    State& s = state();
    if (!s.tried) {
      s.tried = true;
      ::testing::AddGlobalTestEnvironment(new Teardown);
      try {
        s.peer = new OcservPeer();
        if (!s.peer->startFakeGateway("gp", globalProtectPort) || !s.peer->startFakeGateway("fortinet", fortinetPort))
          s.error = "the fake gateways did not start";
      } catch (const std::exception& e) {
        s.error = e.what();
      }
    }
    return s.peer != nullptr && s.error.empty();
  }
  static const std::string& error() { return state().error; }
  // Only once ready().
  static OcservPeer& get() { return *state().peer; }

 private:
  struct State {
    bool tried = false;
    OcservPeer* peer = nullptr;
    std::string error;
  };
  static State& state() {
    static State s;
    return s;
  }
  class Teardown : public ::testing::Environment {
   public:
    void TearDown() override {
      delete state().peer;
      state().peer = nullptr;
    }
  };
};

}  // namespace tovik::lab
