// video/h264/h264_side.h: which codec a kernel table serves. The encoder and the decoder share
// every kernel body; where their behaviour differs the side is a template argument of the
// reference body or a field of the table, never a second copy.
// Threads: constants only.
#pragma once

enum class h264_side { encoder, decoder };
