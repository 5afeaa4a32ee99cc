// video/codec/h263_enc_state.h: the part of the H.263 encoder's state that the header writers
// and the packetiser read and write: the create words, the bit writer, the option words, the
// picture being coded and the packet-info buffer. The encoder proper keeps its maps, its
// pictures and its rate control beside these fields.
// Threads: one state per encoder instance, used only by the video engine thread.
// Ownership: the state and every buffer it points at belong to the encoder instance.
#pragma once
#include <cstdint>

#include "media/base/venc_commands.h"
#include "video/codec/bitstream_writer.h"

struct surface;
struct h263_packet_info;

// h263_option_word bits the headers read.
constexpr uint32_t h263_option_plusptype = 0x1;
constexpr uint32_t h263_option_umv = 0x4;
constexpr uint32_t h263_option_sac = 0x8;
constexpr uint32_t h263_option_packet_a = 0x10;
constexpr uint32_t h263_option_ap = 0x20;
constexpr uint32_t h263_option_aic = 0x80;
constexpr uint32_t h263_option_df = 0x100;
constexpr uint32_t h263_option_ss = 0x200;
constexpr uint32_t h263_option_rps = 0x4000;
constexpr uint32_t h263_option_rpr = 0x10000;
constexpr uint32_t h263_option_rru = 0x20000;
constexpr uint32_t h263_option_isd = 0x40000;
constexpr uint32_t h263_option_aiv = 0x80000;
constexpr uint32_t h263_option_mq = 0x100000;

// h263_frame_options bits the headers read.
constexpr uint32_t h263_frame_first_field = 0x80;
constexpr uint32_t h263_frame_second_field = 0x100;
constexpr uint32_t h263_frame_custom_clock = 0x200;

// Document marks of a surface's flags: TR 0..3 for 0x08..0x40.
constexpr uint16_t h263_document_marks = 0x78;

struct h263_enc_state {
  h263_create_words create;
  bitstream_writer writer;
  h263_packet_info* packet_info;  // may be null
  int32_t packet_info_bytes;
  uint8_t* output;                // the bitstream buffer (create word 7 bytes)
  int32_t width;                  // of the picture being coded
  int32_t height;
  uint32_t frame_options;         // h263_frame_options
  uint32_t option_word;           // h263_option_word
  uint32_t picture_counter;       // its low 8 bits are TR
  uint8_t picture_type;           // 0 intra, 1 inter
  uint8_t rounding_type;
  int32_t qp;                     // 1..31
  int32_t group_count;            // group headers written in this picture
  int32_t reference_tr;           // TRP of Annex N
  const surface* input;
  uint8_t marks_previous;         // the previous picture carried a document mark
  // GFID of the pictures' group headers (1 or 2) and a digest of the picture-type fields it
  // belongs to; a picture whose fields differ from the previous one's switches GFID.
  uint8_t gfid;
  uint8_t type_digest_valid;
  uint64_t type_digest;
};

// Makes `state` ready for its first picture header (GFID 01, no previous picture).
void h263_enc_state_clear_headers(h263_enc_state* state);
