// A channel's life when its io_context stops at any point: an owner that keeps
// the channel and is kept by the channel's handlers (as the helper's
// connections are) must be freed with everything else.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/link/LinkChannel.hpp"

namespace tovik {
namespace {

struct Owner {
  std::shared_ptr<LinkChannel> channel;
  bool closed = false;
};

TEST(LinkChannel, StoppingTheIOContextAtAnyPointFreesTheChannelAndItsOwner) {
  struct Case {
    const char* name;
    // Runs the io_context as far as the case needs and stops it.
    std::function<void(asio::io_context&, Owner&, int peer)> until;
  } cases[] = {
      {"before the read loop ran", [](asio::io_context&, Owner&, int) {}},
      {"while it waits for frames", [](asio::io_context& io, Owner&, int) { io.poll(); }},
      {"closed by its owner, before anything after the close ran",
       [](asio::io_context& io, Owner& owner, int) {
         io.poll();
         owner.channel->close("the owner is done");
         io.run_one();
       }},
      {"closed by its peer, stopped from the closed handler",
       [](asio::io_context& io, Owner& owner, int peer) {
         ::shutdown(peer, SHUT_RDWR);
         while (!owner.closed && io.run_one() > 0) {
         }
       }},
      {"closed by its frame handler on a bad frame",
       [](asio::io_context& io, Owner& owner, int peer) {
         ASSERT_EQ(::write(peer, "\xff\xff\xff\xff", 4), 4);
         while (!owner.closed && io.run_one() > 0) {
         }
       }},
      {"closed while a write waits for the peer",
       [](asio::io_context& io, Owner& owner, int) {
         io.poll();
         // The peer reads nothing: the socket buffer fills and a write stays queued.
         for (int i = 0; i < 64; ++i)
           owner.channel->send(encodeLinkFrame(LinkEvent{R"({"pad":")" + std::string(60000, 'p') + "\"}"}));
         io.poll();
         owner.channel->close("the owner is done");
         io.run_one();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::weak_ptr<Owner> weakOwner;
    std::weak_ptr<LinkChannel> weakChannel;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    {
      asio::io_context io;
      auto owner = std::make_shared<Owner>();
      LinkChannel::Socket socket(io, asio::local::stream_protocol(), fds[0]);
      owner->channel = std::make_shared<LinkChannel>(std::move(socket), LinkChannel::Limits{});
      owner->channel->start({
          [owner](LinkFrame) { return true; },
          [owner, &io](const std::string&) {
            owner->closed = true;
            io.stop();
          },
      });
      weakOwner = owner;
      weakChannel = owner->channel;
      c.until(io, *owner, fds[1]);
      io.stop();
    }
    EXPECT_TRUE(weakOwner.expired()) << "the owner outlived its io_context";
    EXPECT_TRUE(weakChannel.expired()) << "the channel outlived its io_context";
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace tovik
