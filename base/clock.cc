/*
 * Turns instants into RFC 3339 text and back with integer calendar arithmetic, and supplies the
 * real, monotonic and fake clocks. A Time holds UTC seconds plus nanoseconds in 0 to 999999999;
 * the offset only shifts what format shows and what parse subtracts. The two real clocks wait on
 * the caller's condition variable for a span worked out once. The fake clock keeps a list of its
 * waiters instead, and moving its time wakes them, which works only while the lock order given in
 * the header is kept.
 */
#include "base/clock.h"

#include <algorithm>
#include <ctime>

namespace qm {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, where plain division rounds toward zero. One second before the
// epoch, floorDiv(-1, 86400) is -1, so format sees day -1 and second 86399 instead of a negative
// time of day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no later month.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 0 for March, 31
  // for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, through the same March-based year and 400-year eras.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far in the era, so that dividing by 365 cannot run into the
  // next year early.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted to the previous March-based year, so they get their calendar
  // year back here.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse checks the month before it calls this.
unsigned daysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::fromUnix(int64_t seconds, int32_t nanos, int32_t offsetSeconds) {
  Time t;
  t.seconds_ = seconds + nanos / kNanosPerSecond;
  t.nanos_ = static_cast<int32_t>(nanos % kNanosPerSecond);
  // The remainder keeps the sign of `nanos`, so a negative one borrows a second: 10 s and -1 ns
  // become 9 s and 999999999 ns. Comparison relies on this single form for each instant.
  if (t.nanos_ < 0) {
    t.nanos_ += kNanosPerSecond;
    t.seconds_ -= 1;
  }
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::inOffset(int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::operator+(Duration d) const {
  int64_t total = d.count();
  // Flooring leaves a remainder that is not negative, also for a negative span: -200ms becomes -1
  // s and 800000000 ns. Adding nanos_ then carries at most one second.
  int64_t secs = floorDiv(total, kNanosPerSecond);
  int64_t nanos = total - secs * kNanosPerSecond + nanos_;
  Time t = *this;
  t.seconds_ = seconds_ + secs + nanos / kNanosPerSecond;
  t.nanos_ = static_cast<int32_t>(nanos % kNanosPerSecond);
  return t;
}

// The result counts int64 nanoseconds, so the two times must lie within about 292 years of each
// other.
Duration Time::operator-(const Time& o) const {
  return Duration((seconds_ - o.seconds_) * kNanosPerSecond + (nanos_ - o.nanos_));
}

std::string Time::format() const {
  int64_t local = seconds_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t secOfDay = local - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(year), month, day, static_cast<int>(secOfDay / 3600),
                        static_cast<int>(secOfDay / 60 % 60), static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Half a second prints as ".500000000" and is trimmed to ".5". Since nanos_ is not zero, a
  // nonzero digit stops the trimming before the point.
  if (nanos_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on the magnitude: -19800 gives 330
    // minutes and "-05:30".
    int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += buf;
  }
  return out;
}

Result<Time> Time::parse(std::string_view s) {
  auto bad = [&] {
    return Error::make("parsing time \"" + std::string(s) + "\": not an RFC 3339 time");
  };
  auto digits = [&](size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // The size check comes before the first separator is read. Twenty characters is the shortest
  // valid form, "2026-01-01T00:00:00Z", and this also makes s[19] readable below.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  // The month is tested before daysIn uses it. Second 60 is refused, so a leap second does not
  // parse.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int64_t frac;
    if (!digits(start, n, frac)) return bad();
    // Scales the digits read up to nanoseconds: ".5" gives 5 and then 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = frac;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800 seconds.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t local =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset is subtracted to reach UTC; fromUnix keeps it for
  // display.
  return fromUnix(local - offset, static_cast<int32_t>(nanos), static_cast<int32_t>(offset));
}

Time SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The offset is looked up for this very instant, so it follows daylight saving changes.
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  return Time::fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                        static_cast<int32_t>(tm.tm_gmtoff));
}

void SystemClock::sleep(Duration d) const { std::this_thread::sleep_for(d); }

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            Time deadline, const std::function<bool()>& ready) const {
  // A day bounds the span so that adding it to the monotonic time cannot
  // overflow; no caller waits that long in one go.
  const Duration span = std::clamp<Duration>(deadline - now(), Duration::zero(), 24h);
  // A deadline already past was clamped to zero; `ready` is still asked and its answer returned.
  return cv.wait_for(lock, span, ready);
}

Time MonotonicClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Time::fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

void MonotonicClock::sleep(Duration d) const { std::this_thread::sleep_for(d); }

// `deadline` must come from this clock's own now(), because its times count from a different start
// than wall-clock times.
bool MonotonicClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               Time deadline, const std::function<bool()>& ready) const {
  const Duration span = std::clamp<Duration>(deadline - now(), Duration::zero(), 24h);
  return cv.wait_for(lock, span, ready);
}

MonotonicClock& MonotonicClock::instance() {
  static MonotonicClock clock;
  return clock;
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Time deadline, const std::function<bool()>& ready) const {
  // Nothing to wait for, so the caller is not registered and awaitWaiters does not see it.
  if (ready()) return true;
  // Lives on this stack frame and is listed by pointer, so it must be taken off the list before
  // returning. Removal needs waitersMu_, which moveTo and awaitWaiters hold while they use the
  // entry.
  Waiter self{lock.mutex(), &cv, deadline, &ready};
  // The waiter's own mutex is never held while waitersMu_ is taken: moveTo
  // and awaitWaiters take them in the other order.
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(waitersMu_);
    waiters_.push_back(&self);
  }
  waitersChanged_.notify_all();
  // The clock may have moved while the lock was released; the loop looks at the time before its
  // first wait, so that move is not missed.
  lock.lock();
  while (!ready() && now() < deadline) cv.wait(lock);
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(waitersMu_);
    std::erase(waiters_, &self);
  }
  lock.lock();
  // Asked again because the lock was released for the removal and the state may have changed since
  // the loop.
  return ready();
}

// The caller must not hold the mutex of a registered waiter, since the loop below locks it.
void FakeClock::moveTo(Time t) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  // The new time is stored first, so woken waiters see it. mu_ is released before this lock,
  // because idleWaitersLocked takes mu_ through now() with waitersMu_ held.
  std::lock_guard<std::mutex> guard(waitersMu_);
  for (Waiter* w : waiters_) {
    // Taking the waiter's mutex makes sure it is either before its look at
    // the time or inside cv.wait, where the notification reaches it.
    std::lock_guard<std::mutex> lock(*w->mu);
    w->cv->notify_all();
  }
}

size_t FakeClock::idleWaitersLocked() const {
  size_t idle = 0;
  for (const Waiter* w : waiters_) {
    std::lock_guard<std::mutex> lock(*w->mu);
    // A waiter that is due or ready but has not yet run still stands in the list; it is about to
    // leave and must not count as idle.
    if (!(*w->ready)() && now() < w->deadline) ++idle;
  }
  return idle;
}

bool FakeClock::awaitWaiters(size_t n, std::chrono::milliseconds limit) const {
  // Measured in real time, as the fake time may stand still during this wait.
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(waitersMu_);
  for (;;) {
    if (idleWaitersLocked() >= n) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    // A waiter registering notifies; a `ready` that turns false does not,
    // so look again now and then.
    waitersChanged_.wait_for(lock, 10ms);
  }
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace qm
