// tools/deflate_tool/deflate_tool_main.cpp: writes the DeflateStream of some
// files to standard output, so that gzip, unzip and python can judge real output.
//
//   deflate_tool --gzip|--raw|--zip [--password PW] [--name NAME]... FILE...
//
// One entry per file, read through the stream's reader input in pieces. The
// names go to the files in order; a file without one is named by its path.
// A gzip stream holds one entry only. Exit code 0 when every entry and the
// close succeeded, 1 on a stream error (its code goes to stderr), 2 on usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/http_stack/deflate_stream.h"

namespace {

struct file_reader {
  std::FILE* file;
  uint8_t piece[4096];
  bool failed;
};

void read_piece(void* user, const uint8_t** data, size_t* length) {
  auto* reader = static_cast<file_reader*>(user);
  *data = reader->piece;
  *length = std::fread(reader->piece, 1, sizeof reader->piece, reader->file);
  if (*length == 0 && std::ferror(reader->file)) reader->failed = true;
}

void write_stdout(void* user, const uint8_t* bytes, size_t length) {
  auto* failed = static_cast<bool*>(user);
  if (std::fwrite(bytes, 1, length, stdout) != length) *failed = true;
}

int usage() {
  std::fprintf(stderr, "usage: deflate_tool --gzip|--raw|--zip [--password PW] [--name NAME]... FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t flags = 0;
  const char* password = nullptr;
  std::vector<std::string> names;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--gzip") {
      flags = deflate_stream_gzip;
    } else if (argument == "--raw") {
      flags = deflate_stream_raw;
    } else if (argument == "--zip") {
      flags = deflate_stream_zip;
    } else if (argument == "--password" && i + 1 < argc) {
      password = argv[++i];
    } else if (argument == "--name" && i + 1 < argc) {
      names.emplace_back(argv[++i]);
    } else if (argument.rfind("--", 0) == 0) {
      return usage();
    } else {
      files.push_back(argument);
    }
  }
  if (flags == 0 || files.empty()) return usage();

  bool output_failed = false;
  DeflateStream* stream = deflate_stream_create(write_stdout, &output_failed, password, flags);
  if (stream == nullptr) {
    std::fprintf(stderr, "deflate_tool: cannot create the stream\n");
    return 1;
  }
  int status = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    file_reader reader{std::fopen(files[i].c_str(), "rb"), {}, false};
    if (reader.file == nullptr) {
      std::fprintf(stderr, "deflate_tool: %s: %s\n", files[i].c_str(), std::strerror(errno));
      status = 1;
      continue;
    }
    const std::string& name = i < names.size() ? names[i] : files[i];
    uint32_t result = deflate_stream_write_from(stream, &reader, read_piece, name.c_str());
    std::fclose(reader.file);
    if (reader.failed) {
      std::fprintf(stderr, "deflate_tool: %s: read error\n", files[i].c_str());
      status = 1;
    }
    if (result != deflate_stream_ok) {
      std::fprintf(stderr, "deflate_tool: %s: entry failed (0x%X, %s)\n", files[i].c_str(), result,
                   deflate_stream_last_error());
      status = 1;
    }
  }
  uint32_t closed = deflate_stream_close(stream);
  if (closed != deflate_stream_ok) {
    std::fprintf(stderr, "deflate_tool: close failed (0x%X)\n", closed);
    status = 1;
  }
  if (std::fflush(stdout) != 0 || output_failed) {
    std::fprintf(stderr, "deflate_tool: cannot write the output\n");
    status = 1;
  }
  return status;
}
