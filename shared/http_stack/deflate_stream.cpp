// DeflateStream: entries, their input, the gzip and zip framings, zip
// encryption and the 2048-byte write buffer. The deflate engine itself is in
// deflate_engine.cpp and deflate_trees.cpp.
#include "shared/http_stack/deflate_stream.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/random.h"
#include "shared/http_stack/deflate_internal.h"
#include "shared/misc/crc32.h"

namespace {

// Output goes to the caller in pieces of this size; the last piece, sent at close, can be shorter.
constexpr size_t kWriteBufferBytes = 2048;
constexpr size_t kEncryptionHeaderBytes = 12;
constexpr uint32_t kExternalAttributes = 0x80000000u;
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionMadeBy = 0x0B17;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kFlagDataDescriptor = 8;
// Tag and length take 4 bytes, then one flag byte and three 4-byte times: 4 + 1 + 12 = 17.
constexpr size_t kLocalExtraBytes = 17;
// The directory copy holds one time instead of three: 4 + 1 + 4 = 9.
constexpr size_t kCentralExtraBytes = 9;
// The "UT" extended-timestamp extra field, saying all three times are present.
constexpr uint16_t kTimestampTag = 0x5455;
constexpr uint8_t kTimestampFlags = 7;
// The end record stores the entry count in a 16-bit field, so 65535 is the largest count it can
// express.
constexpr size_t kMaxZipEntries = 0xFFFF;
constexpr uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
// An empty final block with fixed codes: what a gzip member without an entry
// carries, so that it still inflates.
constexpr uint8_t kEmptyDeflate[2] = {0x03, 0x00};

// Shared by all streams and threads of the process: a call on one stream overwrites the result
// left by another. Relaxed order suffices for a lone value that publishes no other data.
std::atomic<uint32_t> last_result{deflate_stream_ok};
// Holds the pointer, not a copy, so a text supplied by the fault hook must outlive the call that
// failed with it. A later success does not clear it, and refused arguments do not set it.
std::atomic<const char*> last_error{""};

// Records the result and hands it back, so that the write and close entry points can do both in
// one return statement.
uint32_t finish_call(uint32_t result) {
  last_result.store(result, std::memory_order_relaxed);
  return result;
}

// The central-directory facts of a written entry.
struct zip_entry {
  std::string name;
  uint16_t flags;
  uint32_t crc;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  // Offset of the entry's local header, taken before any of its bytes are written.
  uint32_t local_header_offset;
};

// Traditional PKWARE encryption (APPNOTE 6.1): three keys stirred by each
// plain byte, a key stream byte from the third.
struct zip_keys {
  uint32_t key[3];

  // Resets the keys before stirring in the password, because each entry is encrypted independently
  // of the ones before it.
  void start(const std::string& password) {
    key[0] = 0x12345678u;
    key[1] = 0x23456789u;
    key[2] = 0x34567890u;
    for (char byte : password) update(static_cast<uint8_t>(byte));
  }
  // The order matters: the second key takes the low byte of the first after its step, and the
  // third takes the top byte of the second after its multiplication. The arithmetic wraps at 32
  // bits by intent.
  void update(uint8_t plain) {
    key[0] = crc32_register_step(key[0], plain);
    key[1] = (key[1] + (key[0] & 0xFFu)) * 134775813u + 1;
    key[2] = crc32_register_step(key[2], static_cast<uint8_t>(key[1] >> 24));
  }
  // The key stream byte comes from the keys as they stood before this byte; only then is the plain
  // byte, not the cipher byte, stirred in. A decoder recovers the plain byte first and can follow
  // the same steps. The product fits 32 bits because temp is at most 0xFFFF.
  uint8_t encrypt(uint8_t plain) {
    uint32_t temp = (key[2] & 0xFFFFu) | 2u;
    uint8_t cipher = static_cast<uint8_t>(plain ^ ((temp * (temp ^ 1u)) >> 8));
    update(plain);
    return cipher;
  }
};

// A little-endian record under construction.
class record_bytes {
 public:
  void u8(uint32_t value) { bytes_.push_back(static_cast<uint8_t>(value)); }
  void u16(uint32_t value) {
    bytes_.push_back(static_cast<uint8_t>(value));
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
  }
  void u32(uint32_t value) {
    u16(value & 0xFFFFu);
    u16(value >> 16);
  }
  void text(const std::string& value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }
  void zeros(size_t count) { bytes_.insert(bytes_.end(), count, 0); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

struct deflate_compressor {
  // For zip, the finished entries in archive order; for gzip at most one, kept for the CRC and
  // size of the trailer.
  std::vector<zip_entry> entries;
  uint64_t base_offset = 0;
  // Counts bytes when they are accepted, including those still in write_buffer, so offsets do not
  // depend on when the buffer was last flushed.
  uint64_t bytes_written = 0;
  // Below 2048 between calls of put, which hands a full buffer on at once.
  size_t write_fill = 0;
  bool encrypting = false;
  zip_keys keys{};
  std::string password;
  // Also counts entries that failed after they began, unlike entries.size(); the gzip check relies
  // on that.
  uint32_t entries_started = 0;
  uint32_t flags = 0;
  deflate_stream_write_function write = nullptr;
  void* user = nullptr;
  uint8_t write_buffer[kWriteBufferBytes];

  bool gzip() const { return (flags & deflate_stream_gzip) != 0; }
  bool zip() const { return (flags & deflate_stream_zip) != 0; }
};

namespace {

// The one path of every byte after the gzip header: encrypted while an
// encrypted entry's data is written, then gathered into 2048-byte pieces.
void put(deflate_compressor* compressor, const uint8_t* bytes, size_t length) {
  // Example: with 2000 bytes gathered and 100 arriving, 48 complete a piece that is written out,
  // and the other 52 start the next one.
  compressor->bytes_written += length;
  while (length > 0) {
    size_t room = kWriteBufferBytes - compressor->write_fill;
    size_t part = length < room ? length : room;
    uint8_t* into = compressor->write_buffer + compressor->write_fill;
    if (compressor->encrypting) {
      // Encrypts while copying, so the source stays unchanged and each byte passes through the
      // keys exactly once, in stream order.
      for (size_t i = 0; i < part; ++i) into[i] = compressor->keys.encrypt(bytes[i]);
    } else {
      std::memcpy(into, bytes, part);
    }
    compressor->write_fill += part;
    bytes += part;
    length -= part;
    if (compressor->write_fill == kWriteBufferBytes) {
      compressor->write(compressor->user, compressor->write_buffer, kWriteBufferBytes);
      compressor->write_fill = 0;
    }
  }
}

void put_record(deflate_compressor* compressor, const record_bytes& record) {
  put(compressor, record.data(), record.size());
}

// One entry's input and what the framing needs to know of it.
struct entry_input {
  deflate_compressor* compressor;
  const uint8_t* memory;  // memory input, or the reader's current piece
  // Bytes left at `memory`; at 0 a reader is asked for its next piece, while memory input is
  // finished.
  size_t remaining;
  void* reader_user;
  deflate_stream_read_function reader;  // null for memory input
  bool ended;
  bool crc_wanted;
  uint32_t crc;
  uint64_t bytes_read;
};

// Gathers as many reader pieces as it takes to fill `capacity`, so a short count means the input
// has ended. The engine takes 0 as the end. A reader's piece may be consumed over several calls,
// so it must stay valid until the reader is asked again.
size_t read_input(void* context, uint8_t* into, size_t capacity) {
  auto* input = static_cast<entry_input*>(context);
  size_t copied = 0;
  while (copied < capacity) {
    if (input->remaining == 0) {
      // Once the reader has signalled its end it is not called again, even though the engine asks
      // once more after a short count.
      if (input->reader == nullptr || input->ended) break;
      const uint8_t* data = nullptr;
      size_t length = 0;
      input->reader(input->reader_user, &data, &length);
      // A piece without data ends the input as a length of 0 does.
      if (length == 0 || data == nullptr) {
        input->ended = true;
        break;
      }
      input->memory = data;
      input->remaining = length;
    }
    size_t part = capacity - copied < input->remaining ? capacity - copied : input->remaining;
    std::memcpy(into + copied, input->memory, part);
    input->memory += part;
    input->remaining -= part;
    copied += part;
  }
  // The checksum covers the plain input, before compression and encryption; raw deflate output has
  // no field for it and skips the work.
  if (input->crc_wanted) input->crc = crc32_update(input->crc, into, copied);
  input->bytes_read += copied;
  return copied;
}

// The engine passes one context to both callbacks, so the output side finds its compressor through
// the entry's input.
void write_output(void* context, const uint8_t* bytes, size_t length) {
  put(static_cast<entry_input*>(context)->compressor, bytes, length);
}

// Writes 30 fixed bytes, the name and the 17 extra bytes, so "noname" gives 53. The CRC and
// compressed size are unknown until the data has gone out and cannot be patched in afterwards,
// since written pieces are already with the caller.
void write_local_header(deflate_compressor* compressor, const std::string& name, uint16_t flags,
                        uint32_t announced_size) {
  record_bytes header;
  header.u32(0x04034B50u);
  header.u16(kVersionNeeded);
  header.u16(flags);
  header.u16(kMethodDeflate);
  header.u32(0);  // DOS time and date
  header.u32(0);  // CRC-32, in the data descriptor
  header.u32(0);  // compressed size, in the data descriptor
  header.u32(announced_size);
  header.u16(static_cast<uint32_t>(name.size()));
  header.u16(kLocalExtraBytes);
  header.text(name);
  // Extended timestamp: modification, access and creation times, all 0.
  header.u16(kTimestampTag);
  header.u16(13);
  header.u8(kTimestampFlags);
  header.zeros(12);
  put_record(compressor, header);
}

// Encryption is switched on before the header is put, so these 12 bytes are encrypted too and stir
// the keys ahead of the data. It stays on until write_entry turns it off after the engine returns.
void write_encryption_header(deflate_compressor* compressor) {
  compressor->keys.start(compressor->password);
  compressor->encrypting = true;
  uint8_t header[kEncryptionHeaderBytes];
  // Random filler, so that no two entries give a reader of the archive known
  // plaintext to attack the keys with; only the last byte is checked.
  platform_random_bytes(header, kEncryptionHeaderBytes - 1);
  const uint32_t dos_time = 0;
  // The CRC is not known yet, so the check byte is the high byte of the DOS time instead. It has
  // to agree with the time in the local header: change one and the other must follow.
  header[kEncryptionHeaderBytes - 1] = static_cast<uint8_t>(dos_time >> 8);
  put(compressor, header, sizeof header);
}

// Tells a null handle from one of another kind; callers return the refusal before touching the
// compressor.
uint32_t check_handle(const DeflateStream* stream) {
  if (stream == nullptr) return deflate_stream_bad_argument;
  if (stream->kind != deflate_stream_kind_compressor || stream->compressor == nullptr)
    return deflate_stream_not_compressor;
  return deflate_stream_ok;
}

// Refuses bad arguments before any byte is written, then emits the local header, the optional
// encryption header, the deflate data and the descriptor, in that order. Without a framing flag
// only the deflate stream is written, and a password has no effect.
uint32_t write_entry(DeflateStream* stream, entry_input input, const char* name_text) {
  if (uint32_t refused = check_handle(stream)) return refused;
  deflate_compressor* compressor = stream->compressor;
  std::string name = name_text == nullptr ? "noname" : name_text;
  if (name.empty() || name.size() > 0xFFFF) return deflate_stream_bad_argument;
  // Empty memory input is refused, but a reader that delivers nothing is accepted, as that shows
  // only once the engine runs.
  if (input.reader == nullptr && (input.memory == nullptr || input.remaining == 0))
    return deflate_stream_bad_argument;
  // A gzip member holds one deflate stream; a second would corrupt it. A zip
  // directory counts its entries in 16 bits.
  if (compressor->gzip() && compressor->entries_started != 0) return deflate_stream_bad_argument;
  if (compressor->zip() && compressor->entries.size() >= kMaxZipEntries) return deflate_stream_bad_argument;
  // Zip names separate directories with forward slashes: "a\b.txt" is stored as "a/b.txt".
  for (char& c : name)
    if (c == '\\') c = '/';
  ++compressor->entries_started;

  input.compressor = compressor;
  input.crc_wanted = compressor->gzip() || compressor->zip();
  // Must be taken before the local header is written, since the directory points at that header.
  const uint64_t entry_offset = compressor->base_offset + compressor->bytes_written;
  const bool encrypted = compressor->zip() && !compressor->password.empty();
  const uint16_t flags = static_cast<uint16_t>(kFlagDataDescriptor | (encrypted ? kFlagEncrypted : 0));
  if (compressor->zip()) {
    // Memory input has a known size; for a reader, or a size beyond 32 bits, the field is 0 and
    // the descriptor supplies the value.
    const uint32_t announced = input.reader == nullptr && input.remaining <= 0xFFFFFFFFu
                                   ? static_cast<uint32_t>(input.remaining)
                                   : 0;
    write_local_header(compressor, name, flags, announced);
    if (encrypted) write_encryption_header(compressor);
  }
  // Zip counts the encryption header as compressed data, so the start moves back over it: 100
  // deflate bytes in an encrypted entry are recorded as 112.
  const uint64_t data_start = compressor->bytes_written - (encrypted ? kEncryptionHeaderBytes : 0);

  const deflate_engine_io io{read_input, write_output, &input};
  const char* error = deflate_engine_compress(deflate_default_level, io);
  // Cleared on failure as well, and before the descriptor, which readers expect unencrypted.
  compressor->encrypting = false;
  if (error != nullptr) {
    last_error.store(error, std::memory_order_relaxed);
    return deflate_stream_entry_failed;
  }
  if (compressor->gzip()) {
    // The trailer waits for close; keep what it needs.
    compressor->entries.push_back({name, 0, input.crc, 0, static_cast<uint32_t>(input.bytes_read), 0});
    return deflate_stream_ok;
  }
  if (!compressor->zip()) return deflate_stream_ok;

  const uint64_t compressed = compressor->bytes_written - data_start;
  // The sizes are known only now, when the data is already out. A failed entry's bytes stay in the
  // output, but it gets no directory record; later offsets still count them.
  if (compressed > 0xFFFFFFFFu || input.bytes_read > 0xFFFFFFFFu || entry_offset > 0xFFFFFFFFu) {
    last_error.store("entry too large for zip", std::memory_order_relaxed);
    return deflate_stream_entry_failed;
  }
  zip_entry entry{name, flags, input.crc, static_cast<uint32_t>(compressed),
                  static_cast<uint32_t>(input.bytes_read), static_cast<uint32_t>(entry_offset)};
  record_bytes descriptor;
  descriptor.u32(0x08074B50u);
  descriptor.u32(entry.crc);
  descriptor.u32(entry.compressed_size);
  descriptor.u32(entry.uncompressed_size);
  // Written before the entry is moved into the list on the next line.
  put_record(compressor, descriptor);
  compressor->entries.push_back(std::move(entry));
  return deflate_stream_ok;
}

// Writes 46 fixed bytes, the name and 9 extra bytes per finished entry, then the 22-byte end
// record. An archive without entries gets the end record alone.
uint32_t write_central_directory(deflate_compressor* compressor) {
  const uint64_t directory_offset = compressor->base_offset + compressor->bytes_written;
  const uint64_t directory_start = compressor->bytes_written;
  for (const zip_entry& entry : compressor->entries) {
    record_bytes header;
    header.u32(0x02014B50u);
    header.u16(kVersionMadeBy);
    header.u16(kVersionNeeded);
    header.u16(entry.flags);
    header.u16(kMethodDeflate);
    header.u32(0);  // DOS time and date
    header.u32(entry.crc);
    header.u32(entry.compressed_size);
    header.u32(entry.uncompressed_size);
    header.u16(static_cast<uint32_t>(entry.name.size()));
    header.u16(kCentralExtraBytes);
    header.u16(0);  // comment length
    header.u16(0);  // disk number start
    header.u16(0);  // internal attributes
    header.u32(kExternalAttributes);
    header.u32(entry.local_header_offset);
    header.text(entry.name);
    header.u16(kTimestampTag);
    header.u16(5);
    header.u8(kTimestampFlags);
    header.zeros(4);  // modification time only
    put_record(compressor, header);
  }
  // Measured before the end record is put, which does not belong to the directory's size.
  const uint64_t directory_size = compressor->bytes_written - directory_start;
  if (directory_offset > 0xFFFFFFFFu || directory_size > 0xFFFFFFFFu) return deflate_stream_entry_failed;
  record_bytes end;
  end.u32(0x06054B50u);
  end.u16(0);
  end.u16(0);
  // Entries on this disk and entries in total: equal, because the archive is a single piece.
  end.u16(static_cast<uint32_t>(compressor->entries.size()));
  end.u16(static_cast<uint32_t>(compressor->entries.size()));
  end.u32(static_cast<uint32_t>(directory_size));
  end.u32(static_cast<uint32_t>(directory_offset));
  end.u16(0);
  put_record(compressor, end);
  return deflate_stream_ok;
}

}  // namespace

// Returns null when there is no write function, when both framings are asked for, or when either
// allocation yields null. For gzip the write function is called before this returns, so `user`
// must be ready by then.
DeflateStream* deflate_stream_create(deflate_stream_write_function write, void* user, const char* password,
                                     uint32_t flags) {
  if (write == nullptr || (flags & deflate_stream_gzip && flags & deflate_stream_zip)) return nullptr;
  auto compressor = std::unique_ptr<deflate_compressor>(new (std::nothrow) deflate_compressor);
  auto* stream = new (std::nothrow) DeflateStream{deflate_stream_kind_compressor, nullptr};
  if (compressor == nullptr || stream == nullptr) {
    delete stream;
    return nullptr;
  }
  compressor->write = write;
  compressor->user = user;
  compressor->flags = flags;
  if (password != nullptr) compressor->password = password;
  stream->compressor = compressor.release();
  if (stream->compressor->gzip()) {
    // The header goes straight to the caller, bypassing put, so it is counted by hand; the buffer
    // is still empty, which keeps the order right.
    stream->compressor->bytes_written += sizeof kGzipHeader;
    write(user, kGzipHeader, sizeof kGzipHeader);
  }
  return stream;
}

uint32_t deflate_stream_write(DeflateStream* stream, const void* data, size_t length, const char* name) {
  entry_input input{};
  input.memory = static_cast<const uint8_t*>(data);
  // A null pointer is treated as length 0, which write_entry then refuses.
  input.remaining = data == nullptr ? 0 : length;
  return finish_call(write_entry(stream, input, name));
}

uint32_t deflate_stream_write_from(DeflateStream* stream, void* reader_user, deflate_stream_read_function read,
                                   const char* name) {
  // Refused here because write_entry takes a null reader to mean memory input.
  if (read == nullptr) return finish_call(deflate_stream_bad_argument);
  entry_input input{};
  input.reader_user = reader_user;
  input.reader = read;
  return finish_call(write_entry(stream, input, name));
}

// Writes the directory or the trailer, flushes the buffer and frees the stream. Unless the handle
// is refused, it is gone afterwards, even when the result is a failure.
uint32_t deflate_stream_close(DeflateStream* stream) {
  if (uint32_t refused = check_handle(stream)) return finish_call(refused);
  deflate_compressor* compressor = stream->compressor;
  uint32_t result = deflate_stream_ok;
  if (compressor->zip()) {
    result = write_central_directory(compressor);
  } else if (compressor->gzip()) {
    uint32_t crc = 0;
    uint32_t size = 0;
    if (compressor->entries.empty()) {
      put(compressor, kEmptyDeflate, sizeof kEmptyDeflate);
    } else {
      crc = compressor->entries.front().crc;
      // The gzip size field is the input length modulo 2^32, which the narrowing in write_entry
      // has already produced.
      size = compressor->entries.front().uncompressed_size;
    }
    record_bytes trailer;
    trailer.u32(crc);
    trailer.u32(size);
    put_record(compressor, trailer);
  }
  // Must follow the trailer or directory, which may itself still sit in the buffer.
  if (compressor->write_fill > 0) compressor->write(compressor->user, compressor->write_buffer, compressor->write_fill);
  delete compressor;
  delete stream;
  return finish_call(result);
}

uint32_t deflate_stream_last_result() { return last_result.load(std::memory_order_relaxed); }

const char* deflate_stream_last_error() { return last_error.load(std::memory_order_relaxed); }

// The hook belongs to the engine and applies to all streams of the process, not to one handle.
void deflate_stream_set_fault_hook(deflate_stream_fault_hook hook, void* context) {
  deflate_engine_set_fault_hook(hook, context);
}
