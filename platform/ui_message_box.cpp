// Message boxes. Until a real dialog exists every backend answers through answer_box, from
// the UI script or with the box's safe button, so that a run without a user never blocks on
// a question nobody will see.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/ui.h"
#include "platform/ui_internal.h"

namespace {

struct ButtonSet {
  uint32_t type;      // flags & platform_mb_type_mask
  uint32_t offered;   // ui_button_bit of each button
  int32_t safe;       // what an unanswered box takes: the choice that changes nothing
};
constexpr ButtonSet button_sets[] = {
    {platform_mb_ok, ui_button_bit(platform_id_ok), platform_id_ok},
    {platform_mb_okcancel, ui_button_bit(platform_id_ok) | ui_button_bit(platform_id_cancel),
     platform_id_cancel},
    {platform_mb_yesno, ui_button_bit(platform_id_yes) | ui_button_bit(platform_id_no),
     platform_id_no},
};

const ButtonSet& button_set_of(uint32_t flags) {
  for (const ButtonSet& set : button_sets)
    if (set.type == (flags & platform_mb_type_mask)) return set;
  return button_sets[0];
}

// The one place a box is answered; a real dialog replaces the body.
int32_t answer_box(std::string_view text, std::string_view title, uint32_t flags) {
  const ButtonSet& set = button_set_of(flags);
  int32_t answer = 0;
  if (ui_script_box_answer(title, set.offered, &answer)) return answer;
  std::fprintf(stderr, "box %s: %s\n", ui_one_line(title).c_str(), ui_one_line(text).c_str());
  return set.safe;
}

}  // namespace

int32_t platform_message_box(platform_window*, const char* text, const char* title,
                             uint32_t flags) {
  return answer_box(text != nullptr ? text : "", title != nullptr ? title : "", flags);
}

std::string ui_one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  return line;
}
