// video/codec/h263_alg.h: the H.263 encoder and decoder as algorithms of the host (alg.h).
// The video encoder object creates the encoder from `h263enc_alg` or one of its copies (the
// copy names the variant: `h263enc_alg` for codec flag 1, copy 1 for 0x200, copy 3 for 0x400)
// with an h263_create_words record; the video decoder object creates the decoder from
// `h263dec_alg` (flag 1) or its copy (0x200) with an h263dec_params record. Commands are those
// of media/base/venc_commands.h and vdec_commands.h.
// Threads: the video engine thread, between ALG_activate and ALG_deactivate; no locks.
// Ownership: every byte of an instance's state lies in its memory records, the core's record
// included (record 0 holds it; the instance records below say where its areas lie),
// so ALG_delete, which frees the records and does not call algFree, leaves nothing behind but
// the pictures. Those (the multi-picture buffer's and the decoder's combined field frame) come
// from the heap as the core needs them; command 16, sent before every deletion, releases them
// and leaves the core unlaid: a command after it that needs the core lays it out again over
// the same records, as a new one.
#pragma once
#include <cstdint>

#include "media/base/alg.h"
#include "media/base/vdec_commands.h"
#include "media/base/venc_commands.h"
#include "video/codec/h263_decoder.h"
#include "video/codec/h263_encoder.h"

struct h263_packet_info;
struct surface;

constexpr int h263enc_record_count = 9;
constexpr int h263dec_record_count = 7;
constexpr int h263enc_table_copies = 4;  // the table and three copies

// Where the encoder core's areas lie: record 0 the instance with the core, 1 the per-picture
// work area (bit-writer staging, macroblock records), 2 the edge-replicated input copy, 3 the
// bitstream, 4 the packetisation information, 5 the multi-picture buffer's record, 6 the
// per-picture maps, 7 the maps kept between pictures, 8 the refresh activity map.
struct h263enc_instance {
  alg_instance alg;
  h263_create_words words;
  alg_mem_rec records[h263enc_record_count];
  h263_encoder* encoder;   // &core once laid out; null after command 16 or for refused words
  h263_packet_info* info;  // record 4
  int32_t info_bytes;
  const surface* input;
  uint32_t codec_word;  // command 17
  int32_t refresh_weight;
  h263_encoder core;
};

// Where the decoder core's areas lie: record 0 the instance with the core, 1 the frame
// buffer's data, 3 the frame buffer's header then the multi-picture buffer's record, 4 the
// VLC tables, 5 the per-macroblock maps, 6 the reconstruction jobs' blocks (record 2, the
// multi-picture buffer's external memory, is empty).
struct h263dec_instance {
  alg_instance alg;
  h263dec_params params;
  alg_mem_rec records[h263dec_record_count];
  h263_decoder* decoder;  // &core once laid out; null after command 16
  uint8_t option_byte;    // command 5
  uint32_t codec_word;    // command 17
  bool had_output;        // a picture came since creation or the last reset
  // The document-camera mark of the last decoded picture's header, and whether it has just
  // cleared (the output flags report both).
  bool document_marked;
  bool document_cleared;
  // At least two thirds of the last decoded picture's macroblocks are intra: counted when it
  // was decoded, since the maps are scratch that another instance may use before command 10.
  bool mostly_intra;
  h263_decoder core;
};

// h263enc_tables[0] is `h263enc_alg`; every copy carries its implementation id.
extern const ALG_Fxns h263enc_tables[h263enc_table_copies];
extern const ALG_Fxns& h263enc_alg;
extern const ALG_Fxns h263dec_tables[2];
extern const ALG_Fxns& h263dec_alg;

// The creation words a table copy uses without a record.
h263_create_words h263enc_default_words(const ALG_Fxns* table);

int h263enc_alg_num_alloc();
int h263enc_alg_alloc(const void* params, const ALG_Fxns** parent, alg_mem_rec* records);
int h263enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                     const void* params);
int32_t h263enc_alg_control(alg_instance* instance, int32_t command, void* argument);
int h263enc_alg_free(alg_instance* instance, alg_mem_rec* records);

int h263dec_alg_num_alloc();
int h263dec_alg_alloc(const void* params, const ALG_Fxns** parent, alg_mem_rec* records);
int h263dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                     const void* params);
int32_t h263dec_alg_control(alg_instance* instance, int32_t command, void* argument);
int h263dec_alg_free(alg_instance* instance, alg_mem_rec* records);

// The 16.16 pixel aspect of an H.263 aspect code (1..5 the standard's, 15 the extended
// width:height, a height of 0 or 1 counting as 1); 12:11 for any other code.
uint32_t h263_pixel_aspect(int code, int par_width, int par_height);
