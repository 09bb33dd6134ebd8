/*
 * Runs parseDuration over a table of texts, where nullopt marks those it must refuse.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::chrono;

TEST(DurationTest, ReadsSignedSumsOfNumbersWithUnits) {
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;
  };
  // An int64 of nanoseconds holds about 2562047.79 hours, so 2562047h is the last whole hour count
  // accepted. The micro sign is spelled as its UTF-8 bytes.
  const Case cases[] = {
      {"0", 0ns},
      {"30s", 30s},
      {"+5m", 5min},
      {"-1h", -1h},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1\xc2\xb5s", 1us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2562047h", 2562047h},
      {"2562048h", std::nullopt},  // beyond int64 nanoseconds
      {"", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1", std::nullopt},
      {"1d", std::nullopt},
      {"1s ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.want);
  }
}

}  // namespace
}  // namespace qm
