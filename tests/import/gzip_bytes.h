// gzip bytes made in the test, for sources the importer and assign read
// through their gzip reader.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

// `text` as one gzip member.
inline std::string gzipped(const std::string& text)
{
    z_stream z{};
    // 15 + 16: a gzip header and trailer around the deflate stream; the
    // fastest level, since the tests want megabytes made in milliseconds.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (ret != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}
