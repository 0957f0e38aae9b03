/*
 * Appends bytes to a descriptor and reads them back through a separate reading position. Each
 * transfer passes its own offset, derived from size_ or read_pos_, so the descriptor's file
 * position plays no part and writing can resume after reading without a seek.
 */
#include "files/spool_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/console.h"
#include "files/temp_files.h"

spool_file::spool_file(const std::string& dir, std::string what)
    : dir_(dir), what_(std::move(what))
{
    fd_ = open_unnamed_file(dir);
    if (fd_ < 0)
        fail("%s in %s kann nicht angelegt werden", what_.c_str(), shown_dir());
}

spool_file::~spool_file()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void spool_file::write(const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t put = ::pwrite(fd_, p, len, static_cast<off_t>(size_));
        if (put < 0 && errno == EINTR)
            continue;
        // A partial write is no error: the loop goes on with the remainder at the advanced size_.
        if (put <= 0)
            fail("%s in %s kann nicht geschrieben werden (Platte voll?)", what_.c_str(),
             shown_dir());
        p += put;
        len -= static_cast<std::size_t>(put);
        size_ += static_cast<std::size_t>(put);
    }
}

void spool_file::rewind()
{
    read_pos_ = 0;
}

std::size_t spool_file::read(void* buf, std::size_t cap)
{
    // With 10 bytes written and 8 read, a cap of 4 becomes 2. A pread returning 0 below thus means
    // missing data, not the normal end.
    cap = std::min(cap, size_ - read_pos_);
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(buf) + got, cap - got,
                                  static_cast<off_t>(read_pos_ + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("%s in %s kann nicht gelesen werden", what_.c_str(), shown_dir());
        got += static_cast<std::size_t>(n);
    }
    read_pos_ += got;
    return got;
}
