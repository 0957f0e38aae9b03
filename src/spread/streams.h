// Files and other byte streams between two ranks, block after block, so
// that neither side ever holds more than one block: every block message
// starts with one byte, 'd' (data follows), 'e' (the stream ended whole) or
// 'x' (the sender failed; its "Fehler: " line follows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "spread/link.h"

constexpr std::size_t STREAM_BLOCK = std::size_t{4} << 20;  // bytes per block: few messages, little memory

// Fills the buffer with up to `cap` bytes; 0 once the stream has ended.
using byte_source = std::function<std::size_t(char* buf, std::size_t cap)>;
using byte_sink = std::function<void(const char* data, std::size_t n)>;

// Sends the whole stream to `dest`. A failure of the source (run_error) is
// sent as an 'x' block and thrown on.
void send_stream(const spread_link& link, int dest, const byte_source& source);

// Receives one stream from `source` into `sink`; a failed sender's line
// stops the run here too.
void receive_stream(const spread_link& link, int source, const byte_sink& sink);

// A source reading the file at `path` from its start; a file that cannot
// be opened or read stops the run naming it.
byte_source file_source(const std::string& path);

// A source reading `bytes` bytes of the file at `path` from byte `offset`
// on; a file that ends before them stops the run naming it.
byte_source file_range_source(const std::string& path, std::int64_t offset, std::int64_t bytes);

// Receives a stream into a new file at `path` (created, never through a
// link, and complete when this returns).
void receive_file(const spread_link& link, int source, const std::string& path);
