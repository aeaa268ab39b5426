// RFC 3339 date-times, as update manifests give their publication date.

#include "platform/common/updater_internal.h"

namespace brindlemar::updater_internal {

namespace {

// Reads forward over the text; a failed read leaves the position where it was, so error messages
// point at the start of the field that did not match.
class Cursor {
public:
  explicit Cursor(std::string_view text) : m_text(text) {}

  std::size_t pos() const { return m_pos; }
  bool at_end() const { return m_pos == m_text.size(); }

  // Exactly `count` decimal digits.
  std::optional<int> digits(int count) {
    // The position never passes the end, so this subtraction cannot wrap; too few characters left
    // fails before any byte is read.
    if (m_text.size() - m_pos < static_cast<std::size_t>(count))
      return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = m_text[m_pos + i];
      if (c < '0' || c > '9')
        return std::nullopt;
      // Counts used here are at most four, so the value stays within 9999.
      value = value * 10 + (c - '0');
    }
    m_pos += count;
    return value;
  }

  // One of the characters in `set`, which is then given back.
  std::optional<char> one_of(std::string_view set) {
    if (at_end() || set.find(m_text[m_pos]) == std::string_view::npos)
      return std::nullopt;
    return m_text[m_pos++];
  }

  bool peek(char c) const { return !at_end() && m_text[m_pos] == c; }

private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// With "2024-1-05" the month read fails without moving, giving "expected a two-digit month at byte
// 5".
Error expected(const char *what, const Cursor &at) {
  return make_error("expected " + std::string(what) + " at byte " + std::to_string(at.pos()));
}

Error out_of_range(const char *field) {
  return make_error("the " + std::string(field) + " is out of range");
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, since it indexes the table; parse_rfc3339 checks it before
  // the day. 2000 is a leap year (divisible by 400), 1900 is not (divisible by 100).
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// A leap second can only be the last second of a UTC day.
bool is_last_utc_minute(int hour, int minute, int offset_minutes) {
  constexpr int kMinutesPerDay = 24 * 60;
  // Converts local time to the UTC minute of the day; the added day and second modulo keep a
  // negative remainder in range. 08:59 at +09:00 gives 539 - 540 = -1, which wraps to 1439, the
  // last minute.
  int utc =
      ((hour * 60 + minute - offset_minutes) % kMinutesPerDay + kMinutesPerDay) % kMinutesPerDay;
  return utc == kMinutesPerDay - 1;
}

} // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  DateTime t;

  // Either stores the digits in `out` and gives nothing, or gives the error the caller returns at
  // once.
  auto field = [&](int count, int &out, const char *what) -> std::optional<Error> {
    auto value = in.digits(count);
    if (!value)
      return expected(what, in);
    out = *value;
    return std::nullopt;
  };
  auto separator = [&](std::string_view set, const char *what) -> std::optional<Error> {
    if (!in.one_of(set))
      return expected(what, in);
    return std::nullopt;
  };

  if (auto e = field(4, t.year, "a four-digit year"))
    return *e;
  if (auto e = separator("-", "'-' after the year"))
    return *e;
  if (auto e = field(2, t.month, "a two-digit month"))
    return *e;
  if (auto e = separator("-", "'-' after the month"))
    return *e;
  if (auto e = field(2, t.day, "a two-digit day"))
    return *e;
  // Only 'T' or 't' separate date and time; a space is rejected.
  if (auto e = separator("Tt", "'T' between the date and the time"))
    return *e;
  if (auto e = field(2, t.hour, "a two-digit hour"))
    return *e;
  if (auto e = separator(":", "':' after the hour"))
    return *e;
  if (auto e = field(2, t.minute, "a two-digit minute"))
    return *e;
  if (auto e = separator(":", "':' after the minute"))
    return *e;
  if (auto e = field(2, t.second, "a two-digit second"))
    return *e;

  if (in.one_of(".")) {
    // A '.' must be followed by at least one digit.
    auto digit = in.digits(1);
    if (!digit)
      return expected("a digit of the second's fraction", in);
    // Nanoseconds: the first nine digits count, further ones only refine below that.
    std::uint32_t scale = 100'000'000;
    // ".25" gives 2 * 100,000,000 + 5 * 10,000,000 = 250,000,000 ns. By the tenth digit the scale
    // has reached zero, so later digits are consumed and add nothing, keeping the sum below one
    // second and within 32 bits.
    t.nanosecond = static_cast<std::uint32_t>(*digit) * scale;
    while (auto more = in.digits(1)) {
      scale /= 10;
      t.nanosecond += static_cast<std::uint32_t>(*more) * scale;
    }
  }

  // A 'Z' leaves offset_minutes as DateTime holds it; only a numeric offset sets it.
  auto sign = in.one_of("Zz+-");
  if (!sign)
    return expected("'Z' or a numeric offset", in);
  if (*sign == '+' || *sign == '-') {
    int hours = 0, minutes = 0;
    if (auto e = field(2, hours, "a two-digit offset hour"))
      return *e;
    if (auto e = separator(":", "':' in the offset"))
      return *e;
    if (auto e = field(2, minutes, "a two-digit offset minute"))
      return *e;
    if (hours > 23 || minutes > 59)
      return out_of_range("offset");
    // "-05:30" gives -330.
    t.offset_minutes = (*sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  // Trailing text after the offset fails the whole string.
  if (!in.at_end())
    return expected("the end of the date-time", in);

  // Range checks come only after the whole syntax matched, so a syntax error is reported before
  // any range error.
  if (t.month < 1 || t.month > 12)
    return out_of_range("month");
  if (t.day < 1 || t.day > days_in_month(t.year, t.month))
    return out_of_range("day");
  if (t.hour > 23)
    return out_of_range("hour");
  if (t.minute > 59)
    return out_of_range("minute");
  // Second 60 needs the UTC time to be 23:59: "23:59:60Z" passes, "23:59:60+01:00" is 22:59 UTC
  // and fails.
  if (t.second > 60 || (t.second == 60 && !is_last_utc_minute(t.hour, t.minute, t.offset_minutes)))
    return out_of_range("second");
  return t;
}

} // namespace brindlemar::updater_internal
