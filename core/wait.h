// How long an approval waits for a phone's answer: the offered choices, how
// a person names them on the command line and in the Mac app's picker, and
// how they read in messages. The Linux agent, the Mac app and the phone
// simulator all offer exactly these.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm {

// The offered waits in seconds, shortest first; the first is the default.
// The last, a day, stands for "until the phone answers".
inline constexpr std::array<int64_t, 5> approvalWaits = {30, 60, 300, 900, 86400};
inline constexpr int64_t kDefaultApprovalWait = approvalWaits.front();
inline constexpr int64_t kUntilAnswered = approvalWaits.back();

// True when `seconds` is one of approvalWaits.
bool isApprovalWait(int64_t seconds);

// "until-answered", or a duration such as "30s", "1m", "5m", "15m" or
// "1m30s" (decimal numbers with an optional fraction and a unit of h, m, s,
// ms, us, µs or ns, added together) that comes to a whole number of seconds
// among approvalWaits. Anything else fails with "choose 30s, 1m, 5m, 15m or
// until-answered".
Result<int64_t> parseApprovalWait(std::string_view text);

// "until you answer" for a day or more, "N seconds" below a minute,
// "1 minute", else "N minutes" (whole minutes, rounded down).
std::string describeApprovalWait(int64_t seconds);

// The name the Mac app's picker shows for an offered wait: "Until answered"
// for the day, "1 minute", else whole minutes + " minutes" from a minute on,
// and seconds + " seconds" below.
std::string approvalWaitName(int64_t seconds);

// Whole seconds from `now` until `deadline`, rounded up: what a waiting
// approval shows as its expiresIn. REQUIRES: now < deadline.
int64_t secondsLeft(Time now, Time deadline);

// The offered waits in seconds as a person reads them: "30, 60, 300, 900 or
// 86400 seconds (86400 waits until answered)".
std::string offeredWaitsInSeconds();

}  // namespace qm
