// tovik-helper-call: one call of the helper interface over the helper
// socket, through the same client the application uses, for `make run` and
// for looking at a helper by hand. It trusts the helper as the application
// does (a socket folder of root's alone, root listening), prints the reply
// payload and exits 0, or says why the call failed and exits 1.
//
//   tovik-helper-call SOCKET OP [PAYLOAD]      e.g. /run/com.tovik.vpn.helper/helper.sock hello
#include <cstdio>
#include <exception>
#include <string>

#include <asio.hpp>

#include "platform/link/HelperSocketClient.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s SOCKET OP [PAYLOAD]\n", argv[0]);
    return 64;
  }
  const std::string socket = argv[1];
  const std::string op = argv[2];
  const std::string payload = argc == 4 ? argv[3] : "";
  asio::io_context io;
  auto reply = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        auto client = co_await tovik::HelperSocketClient::connect(io.get_executor(), socket, {});
        auto answer = co_await client->call(op, payload);
        client->close();
        co_return answer;
      },
      asio::use_future);
  io.run();
  try {
    std::printf("%s\n", reply.get().c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", op.c_str(), error.what());
    return 1;
  }
}
