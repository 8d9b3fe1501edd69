// The helper's side of openvpn's management interface: openvpn connects as a
// client to the socket the helper listens on in its run folder. Passwords,
// codes and key passphrases travel over it, so the listener takes only the
// openvpn process the helper spawned, running as root, and takes it once.
// Both objects live on the supervisor's strand: every call and every
// callback runs there.
#pragma once

#include <sys/types.h>

#include <asio.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/bridge/JSONLinesFramer.hpp"
#include "core/system/UniqueFD.hpp"

namespace tovik {

class ManagementListener : public std::enable_shared_from_this<ManagementListener> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using Socket = asio::local::stream_protocol::socket;

  // Takes over the listening socket at `socketPath`. `accepted` gets the one
  // connection whose peer (SO_PEERCRED) is process `pid` with uid 0; every
  // other is closed without a word and the wait goes on.
  ManagementListener(Strand strand, UniqueFD listener, std::filesystem::path socketPath, pid_t pid,
                     std::function<void(Socket)> accepted);
  ManagementListener(const ManagementListener&) = delete;
  ManagementListener& operator=(const ManagementListener&) = delete;

  void start();
  // Closes the listening socket and removes its file; once, also after the
  // connection was accepted. Nothing is accepted afterwards.
  void close();

 private:
  void acceptNext();

  asio::local::stream_protocol::acceptor acceptor_;
  const std::filesystem::path socketPath_;
  const pid_t pid_;
  std::function<void(Socket)> accepted_;
  bool closed_ = false;
};

class ManagementChannel : public std::enable_shared_from_this<ManagementChannel> {
 public:
  using Socket = asio::local::stream_protocol::socket;
  // openvpn's longest lines are the up-down environment entries; longer ones
  // are dropped.
  static constexpr std::int64_t maximumLineLength = 65536;

  // `onLine` gets each line, as UTF-8 with invalid sequences replaced, in
  // order; nothing is said when the peer goes.
  ManagementChannel(Socket socket, std::function<void(std::string)> onLine);
  ManagementChannel(const ManagementChannel&) = delete;
  ManagementChannel& operator=(const ManagementChannel&) = delete;

  void start();
  // Writes the bytes after those written before; dropped once closed. A
  // peer that went away never raises SIGPIPE.
  void send(std::string bytes);
  // Shuts the connection down both ways, which ends the reader.
  void close();

 private:
  void readNext();
  void writeNext();

  Socket socket_;
  std::function<void(std::string)> onLine_;
  JSONLinesFramer lines_{maximumLineLength};
  std::array<char, 16384> buffer_{};
  std::deque<std::string> pending_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace tovik
