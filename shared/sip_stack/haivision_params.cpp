/*
 * Turns the vendor's text after the marker into a HaivisionParams record. parse_haivision_params
 * walks a string_view over the text, recognises a field name and hands the rest to that field's
 * reader; each reader consumes what it accepts through take, so the view's front is the parse
 * position. Fields may come in any order, but each at most once. haivision_params_init has to run
 * first, because the parser appends to the sizes and never clears `count` or `valid`.
 */
#include "shared/sip_stack/haivision_params.h"

#include <cstring>
#include <string_view>

#include "shared/misc/log_output.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

constexpr size_t marker_length = 8;  // "|h264dec"

struct PictureSize {
  const char* text;
  uint32_t width;
  uint32_t height;
};
constexpr PictureSize kSizes[] = {
    {"720x480", 720, 480}, {"720x576", 720, 576}, {"352x480", 352, 480},
    {"352x576", 352, 576}, {"352x288", 352, 288},
};

void warn(const char* text) {
  log_output_print_typed(sip_log_category(), log_level_warning, "%s", text);
}

// Skips `word` (ignoring case) at the front of `text`.
bool take(std::string_view* text, std::string_view word) {
  // On a mismatch the view stays untouched, so callers can try one word after another.
  if (!starts_with_nocase(*text, word)) return false;
  text->remove_prefix(word.size());
  return true;
}

// Reads "=" and a list of sizes; false when the parse must end.
bool read_sizes(std::string_view* text, HaivisionParams* record) {
  if (!take(text, "=")) {
    warn("Haivision parameter 'res' field name invalid");
    return false;
  }
  // A ninth size is not stored: it stays in the text, where the caller takes it for an invalid
  // field and leaves the record not valid.
  while (record->count < haivision_size_limit) {
    const PictureSize* found = nullptr;
    for (const PictureSize& size : kSizes) {
      // Matches a prefix only: "720x4800" is taken as 720x480, and the "0" left over then fails
      // the caller's final check.
      if (take(text, size.text)) {
        found = &size;
        break;
      }
    }
    if (found == nullptr) break;  // an unknown entry ends the list
    record->widths[record->count] = found->width;
    record->heights[record->count] = found->height;
    ++record->count;
    if (!take(text, ",")) break;
  }
  return true;
}

bool read_fps(std::string_view* text, HaivisionParams* record) {
  if (!take(text, "=")) {
    warn("Haivision parameter 'fps' field name invalid");
    return false;
  }
  if (take(text, "29.97")) {
    record->fps25 = false;
  } else if (take(text, "25")) {
    record->fps25 = true;
  } else {
    warn("Haivision parameter 'fps' value invalid");
    return false;
  }
  return true;
}

bool read_widescreen(std::string_view* text) {
  if (!take(text, "=")) {
    warn("Haivision parameter 'widescreen' field name invalid");
    return false;
  }
  if (!take(text, "yes") && !take(text, "no")) {
    warn("Haivision parameter 'widescreen' value invalid");
    return false;
  }
  return true;
}

}  // namespace

void haivision_params_init(HaivisionParams* record) {
  *record = HaivisionParams{};
  record->widescreen = 1;
}

void parse_haivision_params(HaivisionParams* record, const char* text) {
  // strnlen looks at no more than 8 characters. Only the length is checked here, not the marker's
  // spelling.
  if (text == nullptr || strnlen(text, marker_length) < marker_length) return;
  std::string_view rest(text + marker_length);
  bool seen_sizes = false, seen_fps = false, seen_widescreen = false;
  for (;;) {
    while (!rest.empty() && (is_white(rest.front()) || rest.front() == ';')) rest.remove_prefix(1);
    if (take(&rest, "res")) {
      // Returning early leaves `valid` unset, though sizes already read stay in the record; users
      // must look at `valid` first.
      if (seen_sizes) return warn("Multiple resolution fields found in Haivision parameters");
      seen_sizes = true;
      if (!read_sizes(&rest, record)) return;
    } else if (take(&rest, "fps")) {
      if (seen_fps) return warn("Multiple fps fields found in Haivision parameters");
      seen_fps = true;
      if (!read_fps(&rest, record)) return;
    } else if (take(&rest, "widescreen")) {
      if (seen_widescreen) return warn("Multiple widescreen fields found in Haivision parameters");
      seen_widescreen = true;
      if (!read_widescreen(&rest)) return;
    } else {
      break;
    }
  }
  if (record->count == 0) return warn("No valid resolutions found parsing Haivision parameters");
  // An unknown field name ends the loop above and is caught here, since the text left over does
  // not start with '|'.
  if (!rest.empty() && rest.front() != '|') return warn("Invalid field in Haivision parameters");
  record->valid = true;
}
