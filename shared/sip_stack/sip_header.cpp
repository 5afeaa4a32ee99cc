// sip_utils: the header table, folded lines, lists, parameters and CSeq.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "shared/misc/log_output.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

// Matches SIP header labels to ids through one table and works on header values held as
// NUL-terminated text. A label is compared with the full and compact names of each row, and the
// row's position is the id. Values split over folded lines are joined into a caller's buffer, and
// the list and parameter helpers then scan such text by comma or terminator. Nothing is allocated:
// results go to caller buffers or point into the input. Oversized lines and refused CSeq values
// are also counted in the shared reject counters.
struct HeaderName {
  const char* full;
  const char* compact;  // "" when the header has none
};

// Indexed by SipHeaderId.
constexpr HeaderName kHeaderNames[] = {
    {"alert-info", ""},
    {"allow-events", "u"},
    {"call-id", "i"},
    {"contact", "m"},
    {"cseq", ""},
    {"date", ""},
    {"encryption", ""},
    {"from", "f"},
    {"organization", ""},
    {"record-route", ""},
    {"retry-after", ""},
    {"subject", "s"},
    {"supported", "k"},
    {"timestamp", ""},
    {"to", "t"},
    {"user-agent", ""},
    {"via", "v"},
    {"accept", ""},
    {"accept-contact", ""},
    {"accept-encoding", ""},
    {"accept-language", ""},
    {"authorization", ""},
    {"call-Info", ""},
    {"event", "o"},
    {"hide", ""},
    {"in-reply-to", ""},
    {"join", ""},
    {"priority", ""},
    {"privacy", ""},
    {"proxy-authorization", ""},
    {"proxy-require", ""},
    {"p-osp-auth_token", ""},
    {"p-asserted-identity", ""},
    {"p-preferred-identity", ""},
    {"max-forwards", ""},
    {"reason", ""},
    {"refer-to", "r"},
    {"referred-by", "b"},
    {"reply-to", ""},
    {"replaces", ""},
    {"reject-contact", "j"},
    {"request-disposition", ""},
    {"require", ""},
    {"response-key", ""},
    {"route", ""},
    {"rack", ""},
    {"session-expires", "x"},
    {"subscription-state", ""},
    {"authentication-info", ""},
    {"error-info", ""},
    {"min-expires", ""},
    {"min-se", ""},
    {"proxy-authenticate", ""},
    {"server", ""},
    {"unsupported", ""},
    {"warning", ""},
    {"www-authenticate", ""},
    {"rseq", ""},
    {"allow", ""},
    {"content-encoding", "e"},
    {"content-disposition", ""},
    {"content-language", ""},
    {"content-length", "l"},
    {"content-type", "c"},
    {"expires", ""},
    {"mime-version", ""},
    {"ms-conversation-id", ""},
    {"ms-text-format", ""},
    {"ms-user-data", ""},
    {"ms-keep-alive", ""},
};
// Ties the row count to the id range, so that an id added without a row fails to compile. It
// cannot see two rows in the wrong order; position alone links a row to its id.
static_assert(std::size(kHeaderNames) == sip_header_count);

void log_line_too_long() {
  ++sip_reject_counters().line_too_long;
  log_output_print_typed(sip_log_category(), log_level_warning, "Line too long in message");
}

// A null or empty label, or one that begins with a blank, marks the item as the rest of the line
// before it. For example, the label " tag" continues, while "tag" starts a new header.
bool is_continuation(const HeaderText& item) {
  const char* label = item.name != nullptr ? item.name : "";
  return label[0] == '\0' || is_blank(label[0]);
}

// Appends pieces only when all of them and the NUL fit; the output is never cut
// inside a fold.
bool append_all(char* output, size_t size, size_t* length,
                std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  // The comparison is >= because the NUL needs a byte too. With size 10 and length 4, five more
  // characters fit and the NUL lands at index 9; six are refused and the output stays as it was.
  if (*length + total >= size) return false;
  for (std::string_view piece : pieces) {
    std::memcpy(output + *length, piece.data(), piece.size());
    *length += piece.size();
  }
  output[*length] = '\0';
  return true;
}

}  // namespace

bool sip_header_matches(const char* label, int32_t id) {
  // The range check must come before the table lookup, since callers may pass any integer as the
  // id.
  if (label == nullptr || id < 0 || id >= sip_header_count) return false;
  const HeaderName& name = kHeaderNames[id];
  // The compact name is compared only when there is one; otherwise an empty label would match
  // every header whose compact name is "". Both comparisons ignore case, so "I" and "call-id" give
  // the same header.
  return equal_nocase(label, name.full) || (name.compact[0] != '\0' && equal_nocase(label, name.compact));
}

SipHeaderId sip_header_find(const char* label) {
  // The scan takes the lowest matching id. A null label matches no row and ends as
  // SIP_HEADER_NONE.
  for (int32_t id = 0; id < sip_header_count; ++id)
    if (sip_header_matches(label, id)) return static_cast<SipHeaderId>(id);
  return SIP_HEADER_NONE;
}

// An id out of range gives "" rather than null, so the result can be printed or compared without a
// check.
const char* sip_header_name(int32_t id) {
  return id >= 0 && id < sip_header_count ? kHeaderNames[id].full : "";
}

// Joins the value at `index` with the continuation items after it and returns the joined length. A
// return of 0 with an empty output means a bad argument, an empty value or a first value that did
// not fit.
size_t joinHeaderLine(const HeaderText* items, uint32_t count, uint32_t index, char* output,
                      size_t size) {
  if (output == nullptr || size == 0) return 0;
  // The output is terminated before the other checks, so that a caller who ignores the 0 still
  // reads an empty string.
  output[0] = '\0';
  if (items == nullptr || index >= count) return 0;
  size_t length = 0;
  if (!append_all(output, size, &length, {view_of(items[index].value)})) {
    log_line_too_long();
    return 0;
  }
  // Joining stops at the first item with a label of its own, which is the next header.
  for (uint32_t next = index + 1; next < count && is_continuation(items[next]); ++next) {
    std::string_view value = view_of(items[next].value);
    if (value.empty()) break;
    // A label with text after its indent was split off a folded line at a
    // colon; the colon goes back between it and the value.
    std::string_view label_text = skip_blanks(view_of(items[next].name));
    // Each fold becomes a single space. An item with the label " tag" and the value "1" adds "
    // tag:1"; one with a blank label adds a space and its value without leading blanks.
    const bool fits = label_text.empty()
                          ? append_all(output, size, &length, {" ", skip_blanks(value)})
                          : append_all(output, size, &length, {" ", label_text, ":", value});
    if (!fits) log_line_too_long();
  }
  return length;
}

// Each element is compared by prefix and without regard to case, so text may follow the word:
// "timer;x=1" contains "timer". One opening quote before the word is skipped.
bool headerListContains(const char* value, const char* word) {
  if (value == nullptr || word == nullptr) return false;
  const std::string_view wanted(word);
  for (const char* element = value; element != nullptr;) {
    std::string_view rest = skip_blanks(element);
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    if (starts_with_nocase(rest, wanted)) return true;
    const char* comma = std::strchr(element, ',');
    element = comma != nullptr ? comma + 1 : nullptr;
  }
  return false;
}

// Returns a pointer into `text`, past the first comma and any run of commas and blanks after it.
// "a,, b" gives "b", while "a, " gives null because no element follows.
const char* nextListElement(const char* text) {
  if (text == nullptr) return nullptr;
  const char* cursor = std::strchr(text, ',');
  if (cursor == nullptr) return nullptr;
  while (*cursor == ',' || is_blank(*cursor)) ++cursor;
  return *cursor != '\0' ? cursor : nullptr;
}

// True when the text holds nothing but white space and commas, which includes an empty text.
bool isBlankList(const char* text) {
  for (std::string_view rest = view_of(text); !rest.empty(); rest.remove_prefix(1))
    if (!is_white(rest.front()) && rest.front() != ',') return false;
  return true;
}

// Copies what follows the first, case-sensitive occurrence of `name`, so `name` has to include its
// "=". With "tag=" and ';', the text "x;tag=12;y" gives "12".
bool extractParameter(const char* text, const char* name, char terminator, char* output,
                      size_t size) {
  if (text == nullptr || name == nullptr) return false;
  const char* found = std::strstr(text, name);
  if (found == nullptr) return false;
  std::string_view value(found + std::strlen(name));
  // When the terminator is missing, find returns npos and the value runs to the end of the text.
  value = value.substr(0, value.find(terminator));
  return copy_view(output, size, value);
}

bool reverseList(const char* list, char* output, size_t size) {
  const std::string_view text = view_of(list);
  if (text.size() > sip_reverse_list_limit) {
    log_output_print_typed(sip_log_category(), log_level_warning, "String too long to reverse");
    return false;
  }
  // The reversed list is never longer than the list.
  if (output == nullptr || text.size() >= size) return false;
  size_t length = 0;
  // Walks from the last element to the first, with `end` just past the element being copied. For
  // "a, b,c" it copies "c", then "b" without its blank, then "a", which gives "c,b,a".
  for (size_t end = text.size(), written = 0;; ++written) {
    // A list that starts with a comma brings `end` to 0. Without this test, end - 1 would wrap
    // round, rfind would search the whole text again and the loop would not end.
    const size_t comma = end == 0 ? std::string_view::npos : text.rfind(',', end - 1);
    const size_t start = comma == std::string_view::npos ? 0 : comma + 1;
    const std::string_view element = trim_white(text.substr(start, end - start));
    if (written > 0) output[length++] = ',';
    std::memcpy(output + length, element.data(), element.size());
    length += element.size();
    if (comma == std::string_view::npos) break;
    end = comma;
  }
  output[length] = '\0';
  return true;
}

// Splits "314159 INVITE" into 314159 and "INVITE". The number is stored last, so a refusal leaves
// `*number` as it was.
bool parseCSeq(const char* value, uint32_t* number, char* method, size_t size) {
  std::string_view rest = trim_white(view_of(value));
  uint64_t parsed = 0;
  size_t digits = 0;
  for (; digits < rest.size() && is_digit(rest[digits]); ++digits) {
    parsed = parsed * 10 + static_cast<uint64_t>(rest[digits] - '0');
    // Stopping at the first value past 32 bits keeps the 64-bit sum from wrapping on a long run of
    // digits. The test after the loop then refuses it, so 4294967295 passes and 4294967296 does
    // not.
    if (parsed > UINT32_MAX) break;
  }
  if (digits == 0 || parsed > UINT32_MAX) {
    ++sip_reject_counters().cseq_refused;
    return false;
  }
  rest.remove_prefix(digits);
  while (!rest.empty() && is_white(rest.front())) rest.remove_prefix(1);
  size_t method_length = 0;
  while (method_length < rest.size() && !is_white(rest[method_length])) ++method_length;
  if (!copy_view(method, size, rest.substr(0, method_length))) {
    ++sip_reject_counters().cseq_refused;
    log_output_print_typed(sip_log_category(), log_level_error, "CSeq too long");
    return false;
  }
  *number = static_cast<uint32_t>(parsed);
  return true;
}
