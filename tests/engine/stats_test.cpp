// The counters read back from the device's configuration text.
#include <gtest/gtest.h>

#include <limits>

#include "engine/session.h"

namespace tv::engine {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

struct StatsCase {
  const char* name;
  const char* text;
  StatMap want;
};
void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class ParseStats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(ParseStats, Cases) { EXPECT_EQ(parseStats(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStats,
    ::testing::Values(StatsCase{"empty", "", {}},
                      StatsCase{
                          "typical",
                          "private_key=00\nlisten_port=40000\npublic_key=11\nendpoint=[200::1]:51840\n"
                          "last_handshake_time_sec=1765000000\nlast_handshake_time_nsec=5\ntx_bytes=148\nrx_bytes=92\n"
                          "persistent_keepalive_interval=0\nerrno=0\n\n",
                          {{"last_handshake_time_sec", 1765000000}, {"tx_bytes", 148}, {"rx_bytes", 92}}},
                      StatsCase{"absentKeys", "public_key=11\nrx_bytes=7", {{"rx_bytes", 7}}},
                      StatsCase{"laterLineWins", "tx_bytes=1\ntx_bytes=2\n", {{"tx_bytes", 2}}},
                      StatsCase{"notANumber",
                                "tx_bytes=12a\nrx_bytes=\nlast_handshake_time_sec= 3",
                                {{"tx_bytes", 0}, {"rx_bytes", 0}, {"last_handshake_time_sec", 0}}},
                      StatsCase{"signs",
                                "tx_bytes=+5\nrx_bytes=-5\nlast_handshake_time_sec=-",
                                {{"tx_bytes", 5}, {"rx_bytes", -5}, {"last_handshake_time_sec", 0}}},
                      StatsCase{"limits",
                                "tx_bytes=9223372036854775807\nrx_bytes=-9223372036854775808",
                                {{"tx_bytes", kMax}, {"rx_bytes", kMin}}},
                      StatsCase{"clamped",
                                "tx_bytes=9223372036854775808\nrx_bytes=-99999999999999999999999",
                                {{"tx_bytes", kMax}, {"rx_bytes", kMin}}},
                      StatsCase{"valueWithEquals", "rx_bytes=1=2\n", {{"rx_bytes", 0}}},
                      StatsCase{"keyMustMatchExactly", "tx_bytes_total=5\n tx_bytes=6\nTX_BYTES=7\ntx_bytes", {}},
                      StatsCase{"crIsPartOfTheValue", "tx_bytes=5\r\n", {{"tx_bytes", 0}}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ParseStats, AbsentKeyReadsAsZero) {
  auto s = parseStats("tx_bytes=4");
  EXPECT_EQ(statOf(s, "tx_bytes"), 4);
  EXPECT_EQ(statOf(s, "rx_bytes"), 0);
}

}  // namespace
}  // namespace tv::engine
