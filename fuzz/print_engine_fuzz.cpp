// Fuzzes the print engine: the input is a format, a NUL, then the bytes an
// endless typed fake turns into arguments of whatever kind each letter asks
// for. Checks that the count equals what reached the sink, that no empty piece
// is handed over, and that a bounded buffer holds a terminated prefix of the
// whole text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/misc/print_engine.h"

namespace {

// Formats with numbers of more than four digits only ask for long fills, and
// "*" values stay within +-4096, so the fuzzer spends its time on parsing.
constexpr int kMaxDigitRun = 4;
constexpr int kStarLimit = 4096;
constexpr size_t kMaxStringUnits = 40;

// Hands out argument bytes from the input; past its end, a fixed pattern, so
// the source never runs dry.
class ArgumentBytes {
 public:
  ArgumentBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() {
    return position_ < size_ ? data_[position_++] : static_cast<uint8_t>(0x5A + filler_++);
  }
  uint64_t bytes(int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | byte();
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  uint8_t filler_ = 0;
};

// The endless typed fake. Strings live in exact-size heap blocks (so a read one
// unit past the terminator is caught) until the source is destroyed.
struct FakeSource : print_argument_source {
  explicit FakeSource(ArgumentBytes input) : bytes(input) { next = answer; }

  template <typename Unit>
  const Unit* make_string() {
    const uint8_t header = bytes.byte();
    if (header < 16) return nullptr;
    const size_t units = header % (kMaxStringUnits + 1);
    auto block = std::make_unique<Unit[]>(units + 1);
    for (size_t i = 0; i < units; ++i) {
      Unit unit = static_cast<Unit>(bytes.bytes(sizeof(Unit) > 1 ? 3 : 1));
      block[i] = unit == 0 ? Unit{'0'} : unit;
    }
    block[units] = 0;
    const Unit* text = block.get();
    strings.emplace_back(block.release(), [](void* p) { delete[] static_cast<Unit*>(p); });
    return text;
  }

  static print_argument_value answer(print_argument_source* self, print_argument_kind kind) {
    auto* source = static_cast<FakeSource*>(self);
    ArgumentBytes& bytes = source->bytes;
    print_argument_value value = print_argument_zero(kind);
    switch (kind) {
      case print_argument_kind::count:
        value.integer = static_cast<uint32_t>(
            static_cast<int32_t>(bytes.bytes(2) % (2 * kStarLimit + 1)) - kStarLimit);
        break;
      case print_argument_kind::int32:
        value.integer = bytes.bytes(4);
        break;
      case print_argument_kind::int64:
        value.integer = bytes.bytes(8);
        break;
      case print_argument_kind::pointer:
        value.pointer = reinterpret_cast<const void*>(bytes.bytes(8));
        break;
      case print_argument_kind::string8: {
        const uint8_t header = bytes.byte();
        // Some strings carry a length, as std::string_view arguments do.
        value.string8 =
            print_string8{source->make_string<char>(), header & 1 ? -1 : int64_t{header % 48}};
        if (value.string8.text != nullptr &&
            value.string8.length > int64_t(std::strlen(value.string8.text)))
          value.string8.length = -1;
        break;
      }
      case print_argument_kind::string16:
        value.string16 = source->make_string<char16_t>();
        break;
      case print_argument_kind::string32:
        value.string32 = source->make_string<char32_t>();
        break;
      case print_argument_kind::ip_address:
        for (uint8_t& byte : value.ip_address.bytes)
          byte = bytes.byte() % 3 == 0 ? 0 : bytes.byte();
        break;
      case print_argument_kind::none:
        break;
    }
    return value;
  }

  ArgumentBytes bytes;
  std::vector<std::unique_ptr<void, void (*)(void*)>> strings;
};

struct Collected {
  std::string text;
  bool empty_piece = false;
};

void collect(void* user, const char* bytes, size_t count) {
  auto* collected = static_cast<Collected*>(user);
  if (count == 0) collected->empty_piece = true;
  collected->text.append(bytes, count);
}

bool has_long_number(const char* format, size_t length) {
  int run = 0;
  for (size_t i = 0; i < length; ++i) {
    run = format[i] >= '0' && format[i] <= '9' ? run + 1 : 0;
    if (run > kMaxDigitRun) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t format_length = nul ? static_cast<size_t>(nul - data) : size;
  // An exact-size, terminated copy of the format.
  std::unique_ptr<char[]> format(new char[format_length + 1]);
  std::memcpy(format.get(), data, format_length);
  format[format_length] = '\0';
  if (has_long_number(format.get(), format_length)) return 0;
  const uint8_t* argument_data = nul ? nul + 1 : data + size;
  const size_t argument_size = static_cast<size_t>(data + size - argument_data);

  Collected whole;
  FakeSource first(ArgumentBytes(argument_data, argument_size));
  const int32_t count = print_engine_run(collect, &whole, format.get(), &first);
  if (whole.empty_piece || count != static_cast<int32_t>(whole.text.size())) __builtin_trap();

  // The same arguments again into a small buffer: a terminated prefix.
  const size_t buffer_size = argument_size > 0 ? argument_data[0] % 24 : 7;
  std::unique_ptr<char[]> buffer(new char[buffer_size > 0 ? buffer_size : 1]);
  TextBuffer text = text_buffer_over(buffer.get(), buffer_size);
  if (buffer_size > 0) buffer[0] = '\0';  // as text_buffer_printf does for an empty buffer
  FakeSource second(ArgumentBytes(argument_data, argument_size));
  if (print_engine_run(text_buffer_sink, &text, format.get(), &second) != count) __builtin_trap();
  if (buffer_size > 0) {
    const size_t kept = std::min(buffer_size - 1, whole.text.size());
    if (static_cast<size_t>(text.length) != kept || buffer[kept] != '\0' ||
        std::memcmp(buffer.get(), whole.text.data(), kept) != 0)
      __builtin_trap();
  }
  return 0;
}
