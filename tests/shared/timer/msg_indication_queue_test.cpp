// The typed message-indication queue on one thread. Expected bytes come from
// the encoding table written out by hand (kExactBytes) or from the small
// encoder below, which follows that table and shares no code with the queue.
#include "shared/timer/msg_indication_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/misc/log_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

using Queue = MessageIndicationQueue;

size_t count_log_lines(std::string_view text) {
  return LogCapture::instance().count_exact(text);
}

class MsgIndicationQueue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest runs this again for each repetition of the suite in one process, while the
    // runtime is to be started once.
    static bool started = false;
    if (started) return;
    started = true;
    runtime_start_for_tests();
    LogCapture::instance();
    msg_indication_queue_log_init();
  }
  void SetUp() override {
    // The rate limits read the time base, which follows this clock.
    platform_clock_use_manual(0);
    // Tests compare exact line counts, so lines logged by an earlier test must not remain.
    LogCapture::instance().clear();
  }
  void TearDown() override { platform_clock_use_real(); }
};

// Takes the next count bytes of the current read as they lie in the ring and moves the read
// position past them. Asking for more than the message holds throws UnderrunException.
std::vector<uint8_t> read_raw(Queue& queue, uint32_t count) {
  std::vector<uint8_t> bytes(count);
  queue.readBytes(count, bytes.data());
  return bytes;
}

TEST_F(MsgIndicationQueue, formatter_works) {
  char text[32];
  // The rate-limit test further down expects log lines ending in this same form.
  print_to_buffer(text, sizeof text, "(%d repeats)", 1);
  EXPECT_STREQ(text, "(1 repeats)");
}

// Code 7, destination 3, body length 7, then the body: the word 5 and "ab" with its terminator.
// Words are big-endian, and the length leaves out the 12 header bytes, so 4 + 3 = 7 in a message
// of 19 bytes.
constexpr uint8_t kExactBytes[] = {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                                   0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x61, 0x62, 0x00};

TEST_F(MsgIndicationQueue, post_us_stores_the_exact_bytes_and_reads_them_back) {
  Queue queue(256, 8, nullptr, "exact");
  ASSERT_TRUE(queue.post(7, 3, "us", 5u, "ab"));
  EXPECT_EQ(queue.committedBytes(), sizeof kExactBytes);
  queue.beginRead();
  EXPECT_EQ(read_raw(queue, sizeof kExactBytes),
            std::vector<uint8_t>(std::begin(kExactBytes), std::end(kExactBytes)));
  // Without consume the message stays and the next read starts again at its code word, which lets
  // the test read the same message raw and then field by field.
  queue.endRead(false);

  ASSERT_TRUE(queue.tryBeginRead());
  EXPECT_EQ(queue.readU32(), 7u);
  EXPECT_EQ(queue.readU32(), 3u);
  EXPECT_EQ(queue.readU32(), 7u);
  EXPECT_EQ(queue.readU32(), 5u);
  char text[8];
  // The returned length leaves out the terminator, although the read moves past it.
  EXPECT_EQ(queue.readString(text, sizeof text), 2u);
  EXPECT_STREQ(text, "ab");
  queue.endRead(true);
  EXPECT_EQ(queue.committedBytes(), 0u);
  EXPECT_FALSE(queue.tryBeginRead());
}

TEST_F(MsgIndicationQueue, typed_post_spells_the_same_format) {
  Queue queue(256, 8, nullptr, "typed");
  // The template arguments take the place of the format "us" and convert the plain 5 to uint32_t.
  // The extra parentheses keep the commas of the template list from splitting the macro's
  // argument.
  ASSERT_TRUE((queue.post<uint32_t, const char*>(7, 3, 5, "ab")));
  queue.beginRead();
  EXPECT_EQ(read_raw(queue, sizeof kExactBytes),
            std::vector<uint8_t>(std::begin(kExactBytes), std::end(kExactBytes)));
  queue.endRead(true);
}

// --- An independent encoder, straight from the table ---

struct Field {
  // Decides which of the value members below is used; the rest keep their defaults.
  char letter = 'u';
  uint32_t u32 = 0;
  int byte = 0;
  // An empty optional stands for a null pointer. It is encoded like an empty string, as a
  // terminator alone.
  std::optional<std::string> text;                          // s j
  std::optional<std::vector<uint32_t>> list;                // i (without its 0)
  std::vector<uint8_t> bytes;                               // d
  IpAddress address{};                                      // a
  std::vector<uint32_t> values;                             // U
  std::vector<std::optional<std::string>> texts;            // S J
  std::vector<std::optional<std::vector<uint32_t>>> lists;  // I
  std::vector<IpAddress> addresses;                         // A
  uint64_t pointer = 0;                                     // p
  // Storage the arguments point into.
  std::vector<const char*> text_pointers;
  // Copies of the lists with their closing 0. The queue's arguments hold bare pointers, so the
  // copies have to live in the field until the post is done.
  std::vector<std::vector<uint32_t>> terminated_lists;
  std::vector<const uint32_t*> list_pointers;
  std::vector<uint32_t> terminated_list;
};

void put_u32(std::vector<uint8_t>* out, uint32_t value) {
  // Most significant byte first: 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}
void put_text(std::vector<uint8_t>* out, const std::optional<std::string>& text) {
  if (text) out->insert(out->end(), text->begin(), text->end());
  out->push_back(0);
}
// The list ends with a zero word and carries no count, so a 0 among the values would end it early
// for a reader.
void put_list(std::vector<uint8_t>* out, const std::optional<std::vector<uint32_t>>& list) {
  if (list)
    for (uint32_t value : *list) put_u32(out, value);
  put_u32(out, 0);
}
// Widens each character to a word with its sign: byte 0xE9 becomes FF FF FF E9. The cast through
// signed char gives the same result on platforms where plain char is unsigned.
void put_chars(std::vector<uint8_t>* out, const std::optional<std::string>& text) {
  if (text)
    for (char c : *text)
      put_u32(out, static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))));
  put_u32(out, 0);
}

// Fields follow each other without tags, padding or counts, so a reader must know the format. An
// array under U holding 7 and 8 adds just 8 bytes; its element count is an argument of the post
// and is not stored.
std::vector<uint8_t> encode_fields(const std::vector<Field>& fields) {
  std::vector<uint8_t> out;
  for (const Field& field : fields) {
    switch (field.letter) {
      case 'u':
        put_u32(&out, field.u32);
        break;
      case 'b':
        // The argument is a full int, of which the low eight bits are stored: 0x1AB becomes AB.
        out.push_back(static_cast<uint8_t>(field.byte & 0xFF));
        break;
      case 's':
        put_text(&out, field.text);
        break;
      case 'i':
        put_list(&out, field.list);
        break;
      case 'j':
        put_chars(&out, field.text);
        break;
      case 'd':
        out.insert(out.end(), field.bytes.begin(), field.bytes.end());
        break;
      case 'a':
        out.insert(out.end(), field.address.bytes, field.address.bytes + 16);
        break;
      case 'U':
        for (uint32_t value : field.values) put_u32(&out, value);
        break;
      case 'S':
        for (const auto& text : field.texts) put_text(&out, text);
        break;
      case 'I':
        for (const auto& list : field.lists) put_list(&out, list);
        break;
      case 'J':
        for (const auto& text : field.texts) put_chars(&out, text);
        break;
      case 'A':
        for (const IpAddress& address : field.addresses)
          out.insert(out.end(), address.bytes, address.bytes + 16);
        break;
      case 'p':
        // A pointer takes eight bytes, high byte first, whatever its value.
        for (int shift = 56; shift >= 0; shift -= 8)
          out.push_back(static_cast<uint8_t>(field.pointer >> shift));
        break;
    }
  }
  return out;
}

// Puts the 12-byte header of code, destination and body length in front of the body. The body is
// built first because its size goes into the header.
std::vector<uint8_t> encode_message(uint32_t code, uint32_t destination,
                                    const std::vector<Field>& fields) {
  std::vector<uint8_t> body = encode_fields(fields);
  std::vector<uint8_t> message;
  put_u32(&message, code);
  put_u32(&message, destination);
  put_u32(&message, static_cast<uint32_t>(body.size()));
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

// --- Random fields ---

constexpr char kLetters[] = "ubsijdaUSIJAp";

// Draws all random choices from one generator, so a seed fixes the whole run. Adding, removing or
// reordering a draw changes what an old seed replays.
class FieldMaker {
 public:
  explicit FieldMaker(uint32_t seed) : random_(seed) {}
  // Gives 0 to limit - 1. A limit of 0 would divide by zero.
  uint32_t below(uint32_t limit) { return static_cast<uint32_t>(random_() % limit); }
  // Ranges from 1 to UINT32_MAX - 1. List values come from here because a 0 would be taken for the
  // list's end.
  uint32_t nonzero() { return 1 + below(UINT32_MAX - 1); }
  std::optional<std::string> text() {
    // About one text in six is a null pointer, which is distinct from the empty text the next line
    // can produce.
    if (below(6) == 0) return std::nullopt;
    // At most 11 characters, none of them 0, so the text fits the 64-byte buffer of expect_field
    // and is not cut short by an inner terminator.
    std::string text(below(12), ' ');
    // Bytes from 0x80 up check the sign extension of j.
    for (char& c : text) c = static_cast<char>(1 + below(255));
    return text;
  }
  std::optional<std::vector<uint32_t>> list() {
    if (below(6) == 0) return std::nullopt;
    // At most four values, well within the 16 words expect_field reads into.
    std::vector<uint32_t> list(below(5));
    for (uint32_t& value : list) value = nonzero();
    return list;
  }
  IpAddress address() {
    IpAddress address;
    for (uint8_t& b : address.bytes) b = static_cast<uint8_t>(below(256));
    return address;
  }
  Field field(char letter) {
    Field field;
    field.letter = letter;
    // An array gets 0 to 3 elements, so arrays without elements are posted too. The draw happens
    // for every letter, even one that ignores it.
    uint32_t count = below(4);
    switch (letter) {
      case 'u':
        field.u32 = static_cast<uint32_t>(random_());
        break;
      case 'b':
        // Keeps the upper bits and the sign, which the queue has to drop when it stores one byte.
        field.byte = static_cast<int>(random_());
        break;
      case 's':
      case 'j':
        field.text = text();
        break;
      case 'i':
        field.list = list();
        break;
      case 'd':
        field.bytes.resize(below(20));
        for (uint8_t& b : field.bytes) b = static_cast<uint8_t>(below(256));
        break;
      case 'a':
        field.address = address();
        break;
      case 'U':
        field.values.resize(count);
        for (uint32_t& v : field.values) v = static_cast<uint32_t>(random_());
        break;
      case 'S':
      case 'J':
        for (uint32_t n = 0; n < count; ++n) field.texts.push_back(text());
        break;
      case 'I':
        for (uint32_t n = 0; n < count; ++n) field.lists.push_back(list());
        break;
      case 'A':
        for (uint32_t n = 0; n < count; ++n) field.addresses.push_back(address());
        break;
      case 'p':
        // Above 2^32, so a 4-byte field could not carry it.
        field.pointer = (uint64_t{1} << 32) + (uint64_t{random_()} << 16) + below(65536);
        break;
    }
    return field;
  }

 private:
  std::mt19937 random_;
};

// Wraps an element count, which precedes the pointer for the letters d, U, S, I, J and A.
Queue::Argument u32_argument(uint32_t value) {
  Queue::Argument argument{};
  argument.u32 = value;
  return argument;
}

// The arguments a field hands to postFrom, in its letter's order.
void add_arguments(Field& field, std::vector<Queue::Argument>* out) {
  // The arguments point into the field, so it must stay in place and unchanged until the post
  // returns. Call this once per field, because the pointer vectors are appended to and not
  // cleared.
  Queue::Argument argument{};
  // Copies the list into storage that outlives this call, appends the closing 0 and returns a
  // pointer to it. An absent list gives a null pointer and leaves the storage alone.
  auto terminated = [](const std::optional<std::vector<uint32_t>>& list,
                       std::vector<uint32_t>* storage) -> const uint32_t* {
    if (!list) return nullptr;
    *storage = *list;
    storage->push_back(0);
    return storage->data();
  };
  switch (field.letter) {
    case 'u':
      argument.u32 = field.u32;
      break;
    case 'b':
      argument.byte = field.byte;
      break;
    case 's':
    case 'j':
      argument.string = field.text ? field.text->c_str() : nullptr;
      break;
    case 'i':
      argument.u32_list = terminated(field.list, &field.terminated_list);
      break;
    case 'd':
      // The count goes out here and the pointer follows through the common push at the end, so a
      // counted letter takes two arguments.
      out->push_back(u32_argument(static_cast<uint32_t>(field.bytes.size())));
      argument.bytes = field.bytes.data();
      break;
    case 'a':
      argument.address = field.address;
      break;
    case 'U':
      out->push_back(u32_argument(static_cast<uint32_t>(field.values.size())));
      argument.u32_array = field.values.data();
      break;
    case 'S':
    case 'J':
      // The pointer vector is filled completely before data() is taken, since growing it could
      // move its elements.
      for (const auto& text : field.texts)
        field.text_pointers.push_back(text ? text->c_str() : nullptr);
      out->push_back(u32_argument(static_cast<uint32_t>(field.texts.size())));
      argument.string_array = field.text_pointers.data();
      break;
    case 'I':
      // Gives each list its own slot up front, so the vectors do not move while pointers into them
      // are being collected.
      field.terminated_lists.resize(field.lists.size());
      for (size_t n = 0; n < field.lists.size(); ++n)
        field.list_pointers.push_back(terminated(field.lists[n], &field.terminated_lists[n]));
      out->push_back(u32_argument(static_cast<uint32_t>(field.lists.size())));
      argument.u32_list_array = field.list_pointers.data();
      break;
    case 'A':
      out->push_back(u32_argument(static_cast<uint32_t>(field.addresses.size())));
      argument.address_array = field.addresses.data();
      break;
    case 'p':
      // Just the bits travel through the queue; nothing here dereferences this made-up address.
      argument.pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(field.pointer));
      break;
  }
  out->push_back(argument);
}

// Reads one field back with the queue's readers and compares.
void expect_field(Queue& queue, const Field& field) {
  // Names the letter in a failure message. Fields must be checked in the order they were posted,
  // because reading one moves the queue on to the next.
  SCOPED_TRACE(std::string("letter ") + field.letter);
  char text[64];
  uint32_t list[16];
  auto expect_text = [&](const std::optional<std::string>& expected) {
    uint32_t length = queue.readString(text, sizeof text);
    // A null string cannot be told from an empty one after the trip, so both are expected as
    // empty.
    EXPECT_EQ(std::string(text, length), expected.value_or(""));
  };
  auto expect_list = [&](const std::vector<uint32_t>& expected) {
    uint32_t length = queue.readU32List(list, 16);
    EXPECT_EQ(std::vector<uint32_t>(list, list + length), expected);
  };
  // Repeats the sign extension of put_chars to get the words a reader should see: byte 0xE9 comes
  // back as 0xFFFFFFE9.
  auto chars_of = [](const std::optional<std::string>& source) {
    std::vector<uint32_t> values;
    if (source)
      for (char c : *source)
        values.push_back(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))));
    return values;
  };
  IpAddress address;
  switch (field.letter) {
    case 'u':
      EXPECT_EQ(queue.readU32(), field.u32);
      break;
    case 'b':
      EXPECT_EQ(queue.readByte(), static_cast<uint8_t>(field.byte));
      break;
    case 's':
      expect_text(field.text);
      break;
    case 'i':
      expect_list(field.list.value_or(std::vector<uint32_t>{}));
      break;
    case 'j':
      expect_list(chars_of(field.text));
      break;
    case 'd':
      EXPECT_EQ(read_raw(queue, static_cast<uint32_t>(field.bytes.size())), field.bytes);
      break;
    case 'a':
      queue.readAddress(&address);
      EXPECT_EQ(0, std::memcmp(address.bytes, field.address.bytes, 16));
      break;
    case 'U':
      // The ring holds no element count, so the loop relies on the expected one. The other array
      // letters do the same.
      for (uint32_t value : field.values) EXPECT_EQ(queue.readU32(), value);
      break;
    case 'S':
      for (const auto& item : field.texts) expect_text(item);
      break;
    case 'I':
      for (const auto& item : field.lists) expect_list(item.value_or(std::vector<uint32_t>{}));
      break;
    case 'J':
      for (const auto& item : field.texts) expect_list(chars_of(item));
      break;
    case 'A':
      for (const IpAddress& expected : field.addresses) {
        queue.readAddress(&address);
        EXPECT_EQ(0, std::memcmp(address.bytes, expected.bytes, 16));
      }
      break;
    case 'p':
      EXPECT_EQ(reinterpret_cast<uintptr_t>(queue.readPointer()), field.pointer);
      break;
  }
}

struct PostedMessage {
  uint32_t code;
  uint32_t destination;
  std::vector<Field> fields;
};

// Random messages of all 13 letters through a ring whose odd size makes them
// wrap at every offset: the raw bytes must match the table's encoding, and the
// field readers must give every value back.
TEST_F(MsgIndicationQueue, random_messages_of_every_letter_round_trip_across_the_ring_end) {
  // TB_SEED=<n> replays a run.
  const char* seed_text = std::getenv("TB_SEED");
  // A seed from the environment replays a run; otherwise a fresh one is drawn and printed below.
  uint32_t seed = seed_text ? static_cast<uint32_t>(std::strtoul(seed_text, nullptr, 10))
                            : std::random_device{}();
  std::printf("seed %u (TB_SEED replays it)\n", seed);
  SCOPED_TRACE(seed);
  FieldMaker maker(seed);
  constexpr uint32_t kRing = 997;
  Queue queue(kRing, 4, nullptr, "random");
  // letters_seen has one bit per position in kLetters, and position follows the ring's write
  // offset from outside, so that wraps can be counted without looking into the queue.
  uint32_t letters_seen = 0, wraps = 0, position = 0;
  for (int round = 0; round < 300; ++round) {
    std::deque<PostedMessage> posted;
    // Posting one to three messages before reading also checks that neighbouring messages stay
    // apart and in order.
    uint32_t batch = 1 + maker.below(3);
    for (uint32_t m = 0; m < batch; ++m) {
      PostedMessage message{maker.below(100), maker.below(10), {}};
      std::string format;
      uint32_t field_count = 1 + maker.below(8);
      for (uint32_t f = 0; f < field_count; ++f) {
        char letter = kLetters[maker.below(13)];
        letters_seen |= 1u << (std::strchr(kLetters, letter) - kLetters);
        message.fields.push_back(maker.field(letter));
        format += letter;
      }
      std::vector<Queue::Argument> arguments;
      // Runs after the last push into fields, since a growing vector would move the fields the
      // arguments point into.
      for (Field& field : message.fields) add_arguments(field, &arguments);
      // Code and destination have a fixed width, so zeros give the right size, header included.
      uint32_t size = static_cast<uint32_t>(encode_message(0, 0, message.fields).size());
      // One byte of the ring stays unused: an empty ring of 997 takes 996 bytes.
      uint32_t free_bytes = kRing - 1 - queue.committedBytes();
      Queue::ArgumentList list(arguments);
      // Checks both directions: a message that fits must be accepted, and one that is a single
      // byte too long must be refused.
      ASSERT_EQ(queue.postFrom(message.code, message.destination, format.c_str(), &list),
                size <= free_bytes)
          << format;
      // A refused message is not expected by the reader and does not move the write offset.
      if (size > free_bytes) continue;
      // Adds 1 if the message crosses the end. From offset 980, 30 bytes reach 1010, so it wraps
      // and the next offset is 13. Ending exactly at 997 is no wrap.
      wraps += position + size > kRing;
      position = (position + size) % kRing;
      posted.push_back(std::move(message));
    }
    for (const PostedMessage& message : posted) {
      SCOPED_TRACE(round);
      std::vector<uint8_t> expected =
          encode_message(message.code, message.destination, message.fields);
      ASSERT_TRUE(queue.tryBeginRead());
      // The first read compares raw bytes and puts the message back; the second goes through the
      // typed readers.
      EXPECT_EQ(read_raw(queue, static_cast<uint32_t>(expected.size())), expected);
      // With all bytes of the message taken, one more must throw even if another message follows
      // in the ring.
      EXPECT_THROW(queue.readByte(), Queue::UnderrunException);
      queue.endRead(false);
      ASSERT_TRUE(queue.tryBeginRead());
      EXPECT_EQ(queue.readU32(), message.code);
      EXPECT_EQ(queue.readU32(), message.destination);
      EXPECT_EQ(queue.readU32(), expected.size() - 12);
      for (const Field& field : message.fields) expect_field(queue, field);
      EXPECT_THROW(queue.readByte(), Queue::UnderrunException);
      queue.endRead(true);
    }
    // A round ends with an empty queue, while the write offset carries over, so the next round
    // starts somewhere else.
    EXPECT_FALSE(queue.tryBeginRead());
  }
  // Fails if a letter was not drawn in the whole run, which would leave it untested.
  EXPECT_EQ(letters_seen, (1u << 13) - 1);
  EXPECT_GT(wraps, 10u);
}

TEST_F(MsgIndicationQueue, typed_post_covers_all_thirteen_letters) {
  Queue queue(1024, 4, nullptr, "typed");
  // The closing 0 belongs to the argument; the expected field below leaves it out because put_list
  // adds it.
  const uint32_t list[] = {5, 6, 0};
  const uint32_t values[] = {7, 8};
  const char* texts[] = {"x", nullptr};
  const uint32_t* lists[] = {list, nullptr};
  IpAddress address{};
  // A nonzero last byte makes a reversed or shortened address show up.
  address.bytes[15] = 9;
  const IpAddress addresses[] = {address};
  const uint8_t data[] = {0xAA, 0xBB};
  auto* pointer = reinterpret_cast<int*>(uintptr_t{0x123456789A});
  // The template types stand for the letters u b s i j d a U S I J A p, in that order. Spans carry
  // their own length, so no separate counts are passed.
  ASSERT_TRUE((queue.post<uint32_t, uint8_t, const char*, Queue::U32List, Queue::CharsAsU32,
                          Queue::Bytes, IpAddress, std::span<const uint32_t>,
                          std::span<const char* const>, std::span<const uint32_t* const>,
                          Queue::CharsAsU32List, std::span<const IpAddress>, int*>(
      1, 2, 0xDEADBEEF, 0xAB, "hi", {list}, {"\xE9"}, {data, 2}, address, values, texts, lists,
      {texts}, addresses, pointer)));

  // The same values again as fields, so that the hand-written encoder gives the expected bytes.
  // Null entries of the arrays become empty optionals.
  std::vector<Field> fields(13);
  const char* format = "ubsijdaUSIJAp";
  for (int n = 0; n < 13; ++n) fields[n].letter = format[n];
  fields[0].u32 = 0xDEADBEEF;
  fields[1].byte = 0xAB;
  fields[2].text = "hi";
  fields[3].list = std::vector<uint32_t>{5, 6};
  fields[4].text = "\xE9";
  fields[5].bytes = {0xAA, 0xBB};
  fields[6].address = address;
  fields[7].values = {7, 8};
  fields[8].texts = {"x", std::nullopt};
  fields[9].lists = {std::vector<uint32_t>{5, 6}, std::nullopt};
  fields[10].texts = {"x", std::nullopt};
  fields[11].addresses = {address};
  fields[12].pointer = 0x123456789A;
  std::vector<uint8_t> expected = encode_message(1, 2, fields);
  queue.beginRead();
  EXPECT_EQ(read_raw(queue, static_cast<uint32_t>(expected.size())), expected);
  queue.endRead(true);
}

TEST_F(MsgIndicationQueue, unknown_letter_is_logged_and_skipped_without_taking_an_argument) {
  Queue queue(256, 4, nullptr, "letters");
  // The x takes no argument, so 20 belongs to the second u. If it took one, the last word would
  // come from an argument that was not passed.
  ASSERT_TRUE(queue.post(1, 2, "uxu", 10u, 20u));
  EXPECT_EQ(count_log_lines("Invalid format string"), 1u);
  queue.beginRead();
  EXPECT_EQ(queue.readU32(), 1u);
  EXPECT_EQ(queue.readU32(), 2u);
  // Two words of body; the unknown letter adds nothing to the length.
  EXPECT_EQ(queue.readU32(), 8u);
  EXPECT_EQ(queue.readU32(), 10u);
  EXPECT_EQ(queue.readU32(), 20u);
  queue.endRead(true);
}

TEST_F(MsgIndicationQueue, null_pointers_write_only_their_terminators) {
  Queue queue(256, 4, nullptr, "nulls");
  ASSERT_TRUE(queue.post(1, 2, "sij", static_cast<const char*>(nullptr),
                         static_cast<const uint32_t*>(nullptr), static_cast<const char*>(nullptr)));
  queue.beginRead();
  // The 9 body bytes are one zero byte for s and a zero word each for i and j.
  EXPECT_EQ(read_raw(queue, 12 + 9),
            (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  queue.endRead(true);
}

// --- Overflow and indications ---

struct OverflowAnswer {
  int calls = 0;
  uint32_t destination = 0;
  bool raise = false;
  uint32_t index = 0;
  uint32_t bits = 0;
};
// The callback receives no context pointer, so a test scripts its reply and reads the call count
// through this global. Each test that uses it resets it first.
OverflowAnswer overflow_answer;

bool answer_overflow(uint32_t destination, uint32_t* index, uint32_t* bits) {
  ++overflow_answer.calls;
  overflow_answer.destination = destination;
  // The queue passes the index in already set to the message's destination.
  EXPECT_EQ(*index, destination);
  // Returning false refuses the post without raising an indication.
  if (!overflow_answer.raise) return false;
  *index = overflow_answer.index;
  *bits = overflow_answer.bits;
  return true;
}

std::vector<uint8_t> pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  // Steps of 3 make neighbouring bytes differ, so shifted data does not compare equal: seed 1
  // gives 1, 4, 7 and so on, modulo 256.
  for (uint32_t n = 0; n < length; ++n) bytes[n] = static_cast<uint8_t>(seed + 3 * n);
  return bytes;
}

TEST_F(MsgIndicationQueue, post_that_does_not_fit_leaves_the_ring_and_calls_the_callback_once) {
  overflow_answer = {};
  Queue queue(64, 8, answer_overflow, "small");
  std::vector<uint8_t> first = pattern(20, 1), second = pattern(10, 2), big = pattern(40, 3);
  ASSERT_TRUE(queue.post(1, 1, "d", 20u, first.data()));   // 32 bytes
  ASSERT_TRUE(queue.post(2, 1, "d", 10u, second.data()));  // 22 bytes: 9 left, 8 usable
  ASSERT_EQ(queue.committedBytes(), 54u);
  // The payload of 40 needs 52 bytes with its header. The refusal has to leave the 54 committed
  // bytes as they were.
  EXPECT_FALSE(queue.post(3, 5, "d", 40u, big.data()));
  EXPECT_FALSE(queue.post(4, 5, "u", 1u));  // 16 bytes do not fit either
  // One call for each refused post and none for the two that were accepted.
  EXPECT_EQ(overflow_answer.calls, 2);
  EXPECT_EQ(overflow_answer.destination, 5u);
  EXPECT_EQ(queue.committedBytes(), 54u);
  ASSERT_TRUE(queue.tryBeginRead());
  uint32_t index, bits;
  // The callback returned false, so the wake-up belongs to a message and there is no indication to
  // take.
  EXPECT_FALSE(queue.takeIndication(&index, &bits));
  queue.skip(12);
  EXPECT_EQ(read_raw(queue, 20), first);
  queue.endRead(true);
  ASSERT_TRUE(queue.tryBeginRead());
  queue.skip(12);
  EXPECT_EQ(read_raw(queue, 10), second);
  queue.endRead(true);
  EXPECT_FALSE(queue.tryBeginRead());
  // Nothing of the refused posts was left behind: the emptied ring takes the big one.
  ASSERT_TRUE(queue.post(5, 1, "d", 40u, big.data()));
}

TEST_F(MsgIndicationQueue, overflow_can_raise_indication_bits_that_merge_until_taken) {
  overflow_answer = {};
  overflow_answer.raise = true;
  overflow_answer.index = 3;
  overflow_answer.bits = 0x104;  // only the low byte counts
  // A 40-byte payload cannot fit a ring of 32 even when empty, so each post in this test
  // overflows.
  Queue queue(32, 8, answer_overflow, "indications");
  std::vector<uint8_t> big = pattern(40, 1);
  EXPECT_FALSE(queue.post(1, 6, "d", 40u, big.data()));
  ASSERT_TRUE(queue.tryBeginRead());
  uint32_t index = 0, bits = 0;
  ASSERT_TRUE(queue.takeIndication(&index, &bits));
  // The index is the callback's choice of 3, not the message's destination 6.
  EXPECT_EQ(index, 3u);
  // Of 0x104 the low byte 0x04 is kept.
  EXPECT_EQ(bits, 0x04u);
  // Taking an indication clears it, even for the rest of the same read.
  EXPECT_FALSE(queue.takeIndication(&index, &bits));
  // The ring holds no message, so consume has nothing to remove here.
  queue.endRead(true);
  EXPECT_FALSE(queue.tryBeginRead());

  // Two raises before the reader runs: one wake-up, the bits merged.
  overflow_answer.bits = 0x04;
  EXPECT_FALSE(queue.post(1, 6, "d", 40u, big.data()));
  overflow_answer.bits = 0x01;
  EXPECT_FALSE(queue.post(1, 6, "d", 40u, big.data()));
  queue.beginRead();  // returns at once
  ASSERT_TRUE(queue.takeIndication(&index, &bits));
  EXPECT_EQ(index, 3u);
  // 0x04 and 0x01 are combined by OR into 0x05, and the single take returns both.
  EXPECT_EQ(bits, 0x05u);
  // Ending without consume must not bring back a wake-up whose indication has been taken.
  queue.endRead(false);
  EXPECT_FALSE(queue.tryBeginRead());

  // An index past the array raises nothing.
  overflow_answer.index = 8;
  EXPECT_FALSE(queue.post(1, 6, "d", 40u, big.data()));
  EXPECT_FALSE(queue.tryBeginRead());
}

TEST_F(MsgIndicationQueue, indication_and_message_share_a_read_without_losing_either) {
  Queue queue(128, 4, nullptr, "both");
  ASSERT_TRUE(queue.post(1, 0, "u", 42u));
  // Raises the indication inside a write that ends with false, so no message is added to the one
  // already queued.
  queue.beginWrite();
  queue.setIndication(2, 0x80);
  queue.endWrite(false);

  // A reader that takes the indication and ends with consume leaves the message.
  queue.beginRead();
  uint32_t index, bits;
  ASSERT_TRUE(queue.takeIndication(&index, &bits));
  EXPECT_EQ(index, 2u);
  // The read took an indication and no message bytes, so true does not drop the message. A read
  // that took neither does drop it, as the consume test below shows.
  queue.endRead(true);
  ASSERT_TRUE(queue.tryBeginRead());
  EXPECT_EQ(queue.readU32(), 1u);
  queue.endRead(true);
  EXPECT_FALSE(queue.tryBeginRead());

  // One read that takes both leaves no wake-up behind.
  ASSERT_TRUE(queue.post(1, 0, "u", 42u));
  // Raised without a surrounding write this time, while a message is also waiting.
  queue.setIndication(1, 0x01);
  queue.beginRead();
  ASSERT_TRUE(queue.takeIndication(&index, &bits));
  EXPECT_EQ(queue.readU32(), 1u);
  // Both wake-ups have to go with this one read. A leftover would let the next reader in with
  // nothing to read.
  queue.endRead(true);
  EXPECT_FALSE(queue.tryBeginRead());
}

TEST_F(MsgIndicationQueue, overruns_and_failed_posts_are_reported_once_per_five_seconds) {
  Queue queue(16, 4, nullptr, "limited");
  std::vector<uint8_t> big = pattern(40, 1);
  EXPECT_FALSE(queue.post(1, 1, "d", 40u, big.data()));  // at clock 0: reported
  // One refused post logs two lines, one for the overflow and one for the failed post, and each
  // has its own repeat count.
  EXPECT_EQ(count_log_lines("Message queue overflow limited (0 repeats)"), 1u);
  EXPECT_EQ(count_log_lines("Failed to post message (0 repeats)"), 1u);
  platform_clock_advance_ms(5000);
  EXPECT_FALSE(queue.post(1, 1, "d", 40u, big.data()));  // within 5 s: counted only
  // Exactly 5000 ms after the report is still inside the limit, so the total stays at two lines.
  EXPECT_EQ(LogCapture::instance().lines().size(), 2u);
  platform_clock_advance_ms(1);
  EXPECT_FALSE(queue.post(1, 1, "d", 40u, big.data()));
  // At 5001 ms the report is due again. The 1 is the number of posts held back since the last
  // line, without the current one.
  EXPECT_EQ(count_log_lines("Message queue overflow limited (1 repeats)"), 1u);
  EXPECT_EQ(count_log_lines("Failed to post message (1 repeats)"), 1u);
  EXPECT_EQ(LogCapture::instance().lines().size(), 4u);
}

// --- Reading ---

TEST_F(MsgIndicationQueue, message_across_the_ring_end_keeps_its_length_and_bytes) {
  Queue queue(40, 4, nullptr, "wrap");
  std::vector<uint8_t> first = pattern(13, 1), second = pattern(13, 9);
  ASSERT_TRUE(queue.post(1, 2, "d", 13u, first.data()));  // 25 bytes at 0
  queue.beginRead();
  // Discard drops 25 bytes and also finishes the read, so no endRead follows. The ring is empty
  // again, but its write offset stays at 25.
  queue.discard(25);
  ASSERT_TRUE(queue.post(3, 4, "ud", 9u, 13u, second.data()));  // 29 bytes from 25: wraps
  queue.beginRead();
  // The length word is 17, from 4 for the u and 13 for the bytes. Of the 29 bytes, 15 lie before
  // the ring's end and 14 at its start.
  std::vector<uint8_t> expected = {0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 17, 0, 0, 0, 9};
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(read_raw(queue, 29), expected);
  queue.endRead(true);
}

// Before reads were bounded by the message's length word, reading one byte too
// many took the first byte of the next message and consumed it with this one.
TEST_F(MsgIndicationQueue, reading_past_a_message_throws_and_leaves_the_next_intact) {
  Queue queue(256, 4, nullptr, "bounded");
  ASSERT_TRUE(queue.post(1, 2, "u", 3u));
  ASSERT_TRUE(queue.post(4, 5, "us", 6u, "next"));
  queue.beginRead();
  // Takes the whole first message, 12 bytes of header and one word, so the next byte would belong
  // to the second.
  EXPECT_EQ(read_raw(queue, 16).size(), 16u);
  EXPECT_THROW(queue.readByte(), Queue::UnderrunException);
  EXPECT_EQ(count_log_lines("Message queue underflow (bounded)"), 1u);
  // The read is still open after the exception and has to be ended as usual.
  queue.endRead(true);
  queue.beginRead();
  EXPECT_EQ(queue.readU32(), 4u);
  EXPECT_EQ(queue.readU32(), 5u);
  // Four bytes for the u and five for "next" with its terminator.
  EXPECT_EQ(queue.readU32(), 9u);
  EXPECT_EQ(queue.readU32(), 6u);
  char text[8];
  queue.readString(text, sizeof text);
  EXPECT_STREQ(text, "next");
  queue.endRead(true);
}

TEST_F(MsgIndicationQueue, consume_removes_a_half_read_or_unread_message_whole) {
  Queue queue(256, 4, nullptr, "half");
  ASSERT_TRUE(queue.post(1, 2, "uu", 3u, 4u));
  ASSERT_TRUE(queue.post(5, 6, "u", 7u));
  ASSERT_TRUE(queue.post(8, 9, "u", 10u));
  queue.beginRead();
  EXPECT_EQ(queue.readU32(), 1u);
  // Just the code word was read, yet the destination, length and body go as well, so the next read
  // starts at a message boundary.
  queue.endRead(true);
  queue.beginRead();
  queue.endRead(true);  // dropped unread
  queue.beginRead();
  EXPECT_EQ(queue.readU32(), 8u);
  queue.endRead(true);
  EXPECT_FALSE(queue.tryBeginRead());
}

TEST_F(MsgIndicationQueue, skipping_by_the_length_word_reaches_the_next_message) {
  Queue queue(256, 4, nullptr, "skip");
  ASSERT_TRUE(queue.post(1, 2, "su", "ignored", 3u));
  ASSERT_TRUE(queue.post(4, 5, "u", 6u));
  queue.beginRead();
  // Passes the code and destination to reach the length word.
  queue.skip(8);
  uint32_t length = queue.readU32();
  // The length is 12: eight bytes for the text with its terminator and four for the u. The failed
  // skip must not move the position, or the exact skip after it would run past the end.
  EXPECT_THROW(queue.skip(length + 1), Queue::UnderrunException);
  queue.skip(length);
  queue.endRead(true);
  queue.beginRead();
  EXPECT_EQ(queue.readU32(), 4u);
  queue.skip(8);
  // The code word and skip(8) cover the header, and these 4 bytes are the rest of the message.
  // Discard ends the read itself.
  queue.discard(4);
  EXPECT_FALSE(queue.tryBeginRead());
}

// The count a read takes must come back when the message stays: otherwise the
// next reader sleeps on a queue that holds a message.
TEST_F(MsgIndicationQueue, end_read_without_consume_keeps_the_message_and_its_wake_up) {
  Queue queue(256, 4, nullptr, "keep");
  ASSERT_TRUE(queue.post(1, 2, "u", 3u));
  queue.beginRead();
  EXPECT_EQ(queue.readU32(), 1u);
  queue.endRead(false);
  ASSERT_TRUE(queue.tryBeginRead());
  // Reading the code again shows that the position went back to the start, not to where the first
  // read stopped.
  EXPECT_EQ(queue.readU32(), 1u);
  queue.endRead(true);
  EXPECT_FALSE(queue.tryBeginRead());
}

TEST_F(MsgIndicationQueue, read_string_and_list_cut_to_the_buffer_and_always_terminate) {
  Queue queue(256, 4, nullptr, "cut");
  const uint32_t values[] = {1, 2, 3, 4, 0};
  ASSERT_TRUE(queue.post(1, 2, "ssiu", "hello", "hi", values, 99u));
  queue.beginRead();
  queue.skip(12);
  char text[3] = {'x', 'x', 'x'};
  // The result is the full length 5, although the buffer takes two characters and the terminator.
  // A caller sees the cut by comparing the result with its buffer size. The rest of the string is
  // passed over, so the next field starts in the right place.
  EXPECT_EQ(queue.readString(text, sizeof text), 5u);
  EXPECT_STREQ(text, "he");
  // Looks ahead without moving, so the same string can be read afterwards. Reading it with no
  // buffer then just passes over it.
  EXPECT_EQ(queue.stringLength(), 2u);
  EXPECT_EQ(queue.readString(nullptr, 0), 2u);
  uint32_t list[3] = {9, 9, 9};
  // All four values are counted, two are stored, and the last slot of the buffer holds the closing
  // 0.
  EXPECT_EQ(queue.readU32List(list, 3), 4u);
  EXPECT_EQ(list[0], 1u);
  EXPECT_EQ(list[1], 2u);
  EXPECT_EQ(list[2], 0u);
  EXPECT_EQ(queue.readU32(), 99u);
  queue.endRead(true);
}

TEST_F(MsgIndicationQueue, string_length_past_the_message_end_is_an_error) {
  Queue queue(256, 4, nullptr, "length");
  // Stores the three letters without a terminator. The next message begins with a zero byte in its
  // code word, so a search running past the end would find one there and return a length.
  ASSERT_TRUE(queue.post(1, 2, "d", 3u, "abc"));
  ASSERT_TRUE(queue.post(3, 4, "s", ""));
  queue.beginRead();
  queue.skip(12);
  EXPECT_THROW(queue.stringLength(), Queue::ErrorException);
  EXPECT_EQ(count_log_lines("Message queue error"), 1u);
  queue.endRead(true);
}

TEST_F(MsgIndicationQueue, transfer_moves_the_rest_of_a_message_or_leaves_the_target_empty) {
  Queue source(256, 4, nullptr, "source");
  Queue target(256, 4, nullptr, "target");
  // Takes at most 23 bytes, less than the 32 that a 20-byte body needs with its header.
  Queue tiny(24, 4, nullptr, "tiny");
  std::vector<uint8_t> payload = pattern(20, 5);
  ASSERT_TRUE(source.post(1, 2, "ud", 77u, 20u, payload.data()));
  ASSERT_TRUE(source.post(3, 4, "ud", 88u, 20u, payload.data()));
  ASSERT_TRUE(source.post(5, 6, "u", 99u));

  source.beginRead();
  source.skip(12);
  EXPECT_EQ(source.readU32(), 77u);
  // Moves the 20 bytes after the current position under a new code and destination. It also ends
  // the source's read and consumes the message, so the source needs no endRead.
  EXPECT_TRUE(source.transfer(9, 8, 20, &target));
  target.beginRead();
  std::vector<uint8_t> expected = {0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0, 20};
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(read_raw(target, 32), expected);
  target.endRead(true);

  source.beginRead();
  source.skip(16);
  // The header alone would fit the small queue, so this also shows that a failed transfer leaves
  // no partial message and no wake-up behind.
  EXPECT_FALSE(source.transfer(0xAB, 8, 20, &tiny));
  EXPECT_EQ(count_log_lines("Failed to transfer message 000000ab size=20 xfer=0"), 1u);
  EXPECT_EQ(tiny.committedBytes(), 0u);
  EXPECT_FALSE(tiny.tryBeginRead());

  // Both source messages are gone, whatever became of their transfers.
  source.beginRead();
  EXPECT_EQ(source.readU32(), 5u);
  source.endRead(true);
}

// --- Misuse ---

Queue* nested_queue = nullptr;
// Starts as true so that the check for false also fails if the callback did not run.
bool nested_post_result = true;
bool post_from_inside(uint32_t, uint32_t*, uint32_t*) {
  // Runs while the outer post on the same queue is still in progress.
  nested_post_result = nested_queue->post(9, 9, "u", 1u);
  return false;
}

TEST_F(MsgIndicationQueue, post_from_the_overflow_callback_into_its_own_queue_is_refused) {
  Queue queue(32, 4, post_from_inside, "nested");
  nested_queue = &queue;
  std::vector<uint8_t> big = pattern(40, 1);
  ASSERT_TRUE(queue.post(1, 1, "u", 5u));
  EXPECT_FALSE(queue.post(2, 1, "d", 40u, big.data()));
  EXPECT_FALSE(nested_post_result);
  queue.beginRead();
  // The message queued before the two refused posts is intact, and the test then finds nothing
  // behind it.
  EXPECT_EQ(queue.readU32(), 1u);
  queue.endRead(true);
  EXPECT_FALSE(queue.tryBeginRead());
}

TEST_F(MsgIndicationQueue, counted_field_without_its_array_is_not_written) {
  Queue queue(64, 4, nullptr, "arrays");
  // A count of 2 promises data that a null pointer cannot supply, so the post fails. With a count
  // of 0 the pointer is not needed and null is accepted.
  EXPECT_FALSE(queue.post(1, 1, "U", 2u, static_cast<const uint32_t*>(nullptr)));
  EXPECT_FALSE(queue.post(1, 1, "d", 2u, static_cast<const void*>(nullptr)));
  EXPECT_TRUE(queue.post(1, 1, "UA", 0u, static_cast<const uint32_t*>(nullptr), 0u,
                         static_cast<const IpAddress*>(nullptr)));
  // The accepted message is a bare header, since empty arrays add no bytes. The refused ones left
  // nothing.
  EXPECT_EQ(queue.committedBytes(), 12u);
}

TEST_F(MsgIndicationQueue, exceptions_name_themselves) {
  struct Case {
    // Calling what() through the base class checks that the text comes from the derived type. The
    // references need the exception objects above to outlive the table.
    const CommonException& exception;
    const char* text;
  };
  InitialisationFailedException initialisation;
  Queue::OverrunException overrun;
  Queue::UnderrunException underrun;
  Queue::ErrorException error;
  const Case cases[] = {{initialisation, "Initialisation failed"},
                        {overrun, "Message Queue Overrun"},
                        {underrun, "Message Queue Underrun"},
                        {error, "Message Queue Error"}};
  for (const Case& test : cases) EXPECT_STREQ(test.exception.what(), test.text);
}

TEST_F(MsgIndicationQueue, an_empty_ring_fails_construction) {
  // The constructor has to throw, so no queue object comes into being with a ring that could hold
  // nothing.
  EXPECT_THROW(Queue(0, 4, nullptr, "empty"), InitialisationFailedException);
}

TEST_F(MsgIndicationQueue, name_is_cut_to_31_characters) {
  // The name has 40 characters. The first 31 are kept, which ends the result on the fourth 0.
  Queue queue(16, 1, nullptr, "0123456789012345678901234567890123456789");
  EXPECT_STREQ(queue.name(), "0123456789012345678901234567890");
}

}  // namespace
