/*
 * Compresses test data through one deflate loop that pulls its input piece by piece from a
 * callable. An empty piece ends the input, so each callable must give one in the end. Only the
 * compressed output is gathered in memory.
 */
#include "support/compression.h"

#include <algorithm>
#include <stdexcept>
#include <zlib.h>

namespace corvane::support {
namespace {

// Deflates, with a gzip wrapper, what `next` hands out until it gives an
// empty piece.
template <class Next>
std::string deflate_all(Next next) {
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  char buffer[65536];
  int flush = Z_NO_FLUSH;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    // The next piece is fetched only when the last is used up. Once flush is Z_FINISH nothing more
    // is fetched, and further rounds only drain the output.
    if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
      const std::string_view piece = next();
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      stream.avail_in = static_cast<uInt>(piece.size());
      flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = deflate(&stream, flush);
    if (result == Z_STREAM_ERROR) {
      deflateEnd(&stream);
      throw std::runtime_error("deflate failed");
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  deflateEnd(&stream);
  return out;
}

} // namespace

std::string gzip(std::string_view data) {
  // The first call gives the data and the second an empty piece; empty data ends the stream at
  // once.
  return deflate_all([&data, given = false]() mutable {
    const std::string_view piece = given ? std::string_view{} : data;
    given = true;
    return piece;
  });
}

std::string gzip_zeros(std::size_t count) {
  static const std::string k_zeros(1 << 20, '\0');
  // A count of 1.5 MiB gives pieces of 1 MiB, 0.5 MiB and none.
  return deflate_all([&count] {
    const std::size_t size = std::min(count, k_zeros.size());
    count -= size;
    return std::string_view(k_zeros.data(), size);
  });
}

} // namespace corvane::support
