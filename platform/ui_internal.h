// platform/ui_internal.h: what the ui module's sources share: the key names, and the script's
// answer to a message box.
#pragma once
#include <cstdint>
#include <string_view>

// The key code and typed character (0: none) of a key name, any case; false when unknown.
bool ui_key_by_name(std::string_view name, uint32_t* key, uint32_t* character);
// The key code that types an ASCII character: letters and digits their upper-case codes,
// space and Return their own, punctuation the key a US keyboard types it with (Shift
// included), else 0 (the character still arrives with it).
uint32_t ui_key_of_character(char character);

// The bit of a button's result in a set of offered buttons.
constexpr uint32_t ui_button_bit(int32_t result) { return 1u << static_cast<uint32_t>(result); }
// The scripted answer to a box titled `title` offering `offered` (ui_button_bit of each
// button): false when no rule answers it. Uses up the rule that answers.
bool ui_script_box_answer(std::string_view title, uint32_t offered, int32_t* answer);
