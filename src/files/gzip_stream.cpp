#include "files/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <vector>

// Membership text is digits and commas: the fastest level keeps most of
// the gain at a fraction of the default's time.
static constexpr int GZIP_LEVEL = Z_BEST_SPEED;
static constexpr int GZIP_WINDOW = 15 + 16;  // zlib's window, with a gzip wrapper
static constexpr std::size_t GZIP_OUT = 1 << 16;

struct gzip_stream::state {
    z_stream z{};
    std::vector<unsigned char> out = std::vector<unsigned char>(GZIP_OUT);
    std::FILE* f = nullptr;

    // Runs deflate over what is in z with `flush`, writing what comes out.
    void drain(int flush)
    {
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            const std::size_t n = out.size() - z.avail_out;
            if (n > 0)
                std::fwrite(out.data(), 1, n, f);
        } while (z.avail_out == 0);
    }
};

gzip_stream::gzip_stream(std::FILE* f) : z_(std::make_unique<state>())
{
    z_->f = f;
    if (deflateInit2(&z_->z, GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
}

gzip_stream::~gzip_stream()
{
    deflateEnd(&z_->z);
}

void gzip_stream::write(std::string_view text)
{
    // avail_in is 32 bits wide.
    while (!text.empty()) {
        const std::size_t n = std::min<std::size_t>(text.size(), 1u << 30);
        z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_->z.avail_in = static_cast<uInt>(n);
        z_->drain(Z_NO_FLUSH);
        text.remove_prefix(n);
    }
}

void gzip_stream::finish()
{
    z_->z.next_in = nullptr;
    z_->z.avail_in = 0;
    z_->drain(Z_FINISH);
}
