// The counters read from a device's configuration text.
#include <gtest/gtest.h>

#include <limits>

#include "engine/session.h"

namespace tv::engine {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Expected counters: handshake, sent, received.
struct Counters {
  std::int64_t handshake = 0, tx = 0, rx = 0;
};

struct StatsCase {
  const char* name;
  const char* text;
  Counters want;
};
void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class ParseStats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(ParseStats, Cases) {
  auto got = statsFromConfig(GetParam().text);
  const Counters& want = GetParam().want;
  EXPECT_EQ(got.lastHandshakeSec, want.handshake);
  EXPECT_EQ(got.txBytes, want.tx);
  EXPECT_EQ(got.rxBytes, want.rx);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStats,
    ::testing::Values(
        StatsCase{"empty", "", {}},
        StatsCase{"typical",
                  "private_key=00\nlisten_port=40000\npublic_key=11\nendpoint=[200::1]:51840\n"
                  "last_handshake_time_sec=1765000000\nlast_handshake_time_nsec=5\ntx_bytes=148\nrx_bytes=92\n"
                  "persistent_keepalive_interval=0\nerrno=0\n\n",
                  {1765000000, 148, 92}},
        StatsCase{"absentKeys", "public_key=11\nrx_bytes=7", {0, 0, 7}},
        StatsCase{"laterLineWins", "tx_bytes=1\ntx_bytes=2\n", {0, 2, 0}},
        StatsCase{"notANumber",
                  "last_handshake_time_sec=3\ntx_bytes=4\nrx_bytes=5\n"
                  "tx_bytes=12a\nrx_bytes=\nlast_handshake_time_sec= 3",
                  {0, 0, 0}},
        StatsCase{
            "signs", "tx_bytes=+5\nrx_bytes=-5\nlast_handshake_time_sec=1\nlast_handshake_time_sec=-", {0, 5, -5}},
        StatsCase{"limits", "tx_bytes=9223372036854775807\nrx_bytes=-9223372036854775808", {0, kMax, kMin}},
        StatsCase{"clamped", "tx_bytes=9223372036854775808\nrx_bytes=-99999999999999999999999", {0, kMax, kMin}},
        StatsCase{"valueWithEquals", "rx_bytes=3\nrx_bytes=1=2\n", {0, 0, 0}},
        StatsCase{"keyMustMatchExactly", "tx_bytes_total=5\n tx_bytes=6\nTX_BYTES=7\ntx_bytes", {}},
        StatsCase{"crIsPartOfTheValue", "tx_bytes=5\r\n", {0, 0, 0}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tv::engine
