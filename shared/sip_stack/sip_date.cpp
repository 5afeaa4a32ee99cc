// sip_utils: SIP dates (RFC 1123 form in GMT or UTC, or a delta in seconds) and
// the Session-Expires refresher.
#include <cstring>
#include <iterator>

#include "shared/misc/log_output.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Offsets from the comma of "Thu, 01 Jan 2009 00:00:00 GMT".
constexpr size_t kDay = 2, kMonth = 5, kYear = 9, kHour = 14, kMinute = 17, kSecond = 20,
                 kZone = 23, kLength = 26;

// `count` digits at `offset`, or -1.
int32_t digits_at(std::string_view text, size_t offset, size_t count) {
  int32_t value = 0;
  for (size_t i = offset; i < offset + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 to the first of the month (proleptic Gregorian calendar).
int64_t days_to_month(int64_t year, int64_t month) {
  year -= month <= 2;
  const int64_t era = year / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (!is_digit(c)) return false;
  return !text.empty();
}

int64_t refuse_date() {
  ++sip_reject_counters().date_refused;
  return 0;
}

}  // namespace

int64_t parseSipDate(const char* text, bool* isDelta) {
  if (isDelta != nullptr) *isDelta = false;
  const std::string_view whole = view_of(text);
  if (whole.empty()) return 0;
  if (all_digits(whole)) {
    if (isDelta != nullptr) *isDelta = true;
    uint64_t value = 0;
    for (char c : whole) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<int64_t>(value);
  }
  const size_t comma = whole.find(',');
  if (comma == std::string_view::npos) return refuse_date();
  // Every field sits at a fixed place after the comma, so the text must end
  // exactly where the zone does before any field is read.
  const std::string_view date = whole.substr(comma);
  if (date.size() != kLength) return refuse_date();
  const int32_t day = digits_at(date, kDay, 2);
  const int32_t year = digits_at(date, kYear, 4);
  const int32_t hour = digits_at(date, kHour, 2);
  const int32_t minute = digits_at(date, kMinute, 2);
  const int32_t second = digits_at(date, kSecond, 2);
  int32_t month = -1;
  for (int32_t i = 0; i < 12; ++i)
    if (date.substr(kMonth, 3) == kMonths[i]) month = i + 1;
  const std::string_view zone = date.substr(kZone);
  const bool layout = date[kDay + 2] == ' ' && date[kMonth + 3] == ' ' && date[kYear + 4] == ' ' &&
                      date[kHour + 2] == ':' && date[kMinute + 2] == ':' &&
                      (zone == "GMT" || zone == "UTC");
  if (!layout || day < 1 || day > 31 || month < 1 || year < 1970 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return refuse_date();
  // Past 2037 the value would not fit the 32-bit times peers keep.
  if (year > 2037) return sip_date_limit;
  const int64_t days = days_to_month(year, month) + day - 1;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

SipRefresher parseRefresher(const char* value, bool thisSideIsUas) {
  constexpr std::string_view kName = "refresher";
  const std::string_view text = view_of(value);
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + kName.size() <= text.size(); ++i)
    if (starts_with_nocase(text.substr(i), kName)) {
      at = i;
      break;
    }
  if (at == std::string_view::npos) return SIP_REFRESHER_NONE;
  std::string_view rest = skip_blanks(text.substr(at + kName.size()));
  if (!rest.starts_with('=')) return SIP_REFRESHER_NONE;
  rest = skip_blanks(rest.substr(1));
  if (rest.size() < 3) return SIP_REFRESHER_NONE;
  if (starts_with_nocase(rest, "uac"))
    return thisSideIsUas ? SIP_REFRESHER_FAR_SIDE : SIP_REFRESHER_THIS_SIDE;
  if (starts_with_nocase(rest, "uas"))
    return thisSideIsUas ? SIP_REFRESHER_THIS_SIDE : SIP_REFRESHER_FAR_SIDE;
  return SIP_REFRESHER_NONE;
}
