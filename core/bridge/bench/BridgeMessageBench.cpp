// Decoding a realistic mix of bridge lines with the typed codec, against the
// same lines through a bare nlohmann::json::parse, and the ratio of the two:
// the typed layer should add no more than 30 % to the parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bridge/BridgeMessage.hpp"
#include "tests/support/BenchmarkMedians.hpp"

namespace {

// A macro rather than a constant, because the lines below join it to the raw string literals on
// either side, which the compiler does only for adjacent literals.
#define PIN "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="

// One auth session and one connect session as a host sees them, log lines
// being the bulk of what a bridge writes.
std::vector<std::string> sessionLines() {
  // Lines of both directions are mixed here, since the same decoder reads what a bridge writes and
  // what a host sends. These are 17 lines.
  std::vector<std::string> lines = {
      R"({"bridge_version":"1.0.0","engine_version":"v9.12","mode":"auth","protocols":["anyconnect","array","f5","fortinet","gp","nc","pulse"],"type":"hello","v":1})",
      R"({"log_level":"info","mode":"auth","protocol":"gp","reported_os":"linux-64","server":"https://vpn.example.com","type":"start","username":"alice","v":1})",
      R"({"stage":"resolve","type":"stage","v":1})",
      R"({"stage":"tls","type":"stage","v":1})",
      R"({"chain":["MIIBszCCAVmgAwIBAgIUJ9v1N3rb2vYl6lY0ghGmQGm0B4owCgYIKoZIzj0EAwIwGjEYMBYGA1UEAwwPdnBuLmV4YW1wbGUuY29t"],"fingerprint":")" PIN R"(","host":"vpn.example.com","id":"c1","kind":"server_cert","port":443,"reason":"signer not found","type":"challenge","v":1})",
      R"({"action":"accept","id":"c1","type":"answer","v":1})",
      R"({"stage":"auth","type":"stage","v":1})",
      R"({"auth_id":"main","fields":[{"id":"username","label":"Username","type":"text","value":"alice"},{"id":"password","label":"Password","type":"password"}],"id":"c2","kind":"form","message":"Enter login credentials","type":"challenge","v":1})",
      R"({"action":"submit","id":"c2","type":"answer","v":1,"values":{"password":"correct horse","username":"alice"}})",
      R"({"connect_url":"https://vpn.example.com/ssl-vpn","cookie":"authcookie=4f1b2c3d&portal=GP&user=alice","fingerprint":")" PIN R"(","host":"vpn.example.com","protocol":"gp","resolve":{"host":"vpn.example.com","ip":"192.0.2.10"},"type":"result","v":1})",
      R"({"connect_url":"https://vpn.example.com/ssl-vpn","cookie":"authcookie=4f1b2c3d&portal=GP&user=alice","log_level":"info","mode":"connect","protocol":"gp","reported_os":"linux-64","resolve":{"host":"vpn.example.com","ip":"192.0.2.10"},"server_cert_pin":")" PIN R"(","type":"start","v":1,"vpnc_script":"/opt/tovik/libexec/vpnc-script"})",
      R"({"stage":"config","type":"stage","v":1})",
      R"({"stage":"tunnel","type":"stage","v":1})",
      R"({"dns":["10.0.0.53","10.0.1.53"],"domains":["corp.example.com","example.com"],"ifname":"tun0","ipv4":{"address":"10.8.0.14","netmask":"255.255.255.255"},"mtu":1400,"split_include":["10.0.0.0/8","172.16.0.0/12"],"type":"tunnel_info","v":1})",
      R"({"stage":"connected","type":"stage","v":1})",
      R"({"type":"reconnect","v":1})",
      R"({"code":"session_expired","message":"the gateway ended the session","stage":"tunnel","type":"error","v":1})",
  };
  // The ciphersuite message holds a closing parenthesis followed by a quote, which would end a
  // plain raw literal early, hence its x delimiter.
  const char* logs[] = {
      R"({"level":"info","message":"Connected to 192.0.2.10:443","type":"log","v":1})",
      R"({"level":"debug","message":"SSL negotiation with vpn.example.com","type":"log","v":1})",
      R"x({"code":"tls_info","level":"info","message":"Connected to HTTPS on vpn.example.com with ciphersuite (TLS1.3)-(ECDHE-SECP256R1)-(RSA-PSS-RSAE-SHA256)-(AES-256-GCM)","type":"log","v":1})x",
      R"({"level":"debug","message":"POST https://vpn.example.com/ssl-vpn/prelogin.esp?tmp=tmp&clientVer=4100&clientos=Linux","type":"log","v":1})",
      R"({"level":"warning","message":"DTLS handshake timed out; falling back to TLS","type":"log","v":1})",
      R"({"level":"trace","message":"Sent DPD packet","type":"log","v":1})",
  };
  // Eight rounds of the six log lines give 48, so with the 17 others the mix has 65 lines, about
  // three quarters of them logs.
  for (int i = 0; i < 8; ++i)
    for (const char* log : logs) lines.emplace_back(log);
  return lines;
}

const std::vector<std::string>& lines() {
  // Built on the first call, which is the check loop in main, so building the strings is not part
  // of a measured run and both benchmarks read the same ones.
  static const auto all = sessionLines();
  return all;
}

// One iteration decodes the whole mix. DoNotOptimize keeps the compiler from dropping a result
// nobody reads, and counting iterations times lines makes the item rate lines per second.
void BM_TypedDecode(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& line : lines()) benchmark::DoNotOptimize(tovik::BridgeMessage::decode(line));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines().size()));
}
// The function name is also the key under which main looks up the result; renaming it here alone
// would make the ratio silently disappear.
BENCHMARK(BM_TypedDecode)->Repetitions(7)->ReportAggregatesOnly(true);

// The baseline has the same loop, lines and item count as the typed run, so the two differ only in
// the call being measured.
void BM_BareParse(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& line : lines()) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines().size()));
}
BENCHMARK(BM_BareParse)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

// A refused line throws out of main, which ends the program before anything is measured.
int main(int argc, char** argv) {
  // Every line of the mix must decode, or the comparison means nothing.
  for (const auto& line : lines()) (void)tovik::BridgeMessage::decode(line);
  tovik::bench::MedianReporter reporter;
  if (!tovik::bench::runInterleaved(argc, argv, reporter)) return 1;
  auto typed = reporter.cpu.find("BM_TypedDecode");
  auto bare = reporter.cpu.find("BM_BareParse");
  // The ratio needs both results, and a bare time above zero to divide by. With 130 typed against
  // 100 bare it prints 1.30, just within the aim. It is only printed: a higher ratio does not
  // change the exit code.
  if (typed != reporter.cpu.end() && bare != reporter.cpu.end() && bare->second > 0)
    std::printf("typed decode / bare parse: %.2f (aim: at most 1.30)\n", typed->second / bare->second);
  return 0;
}
