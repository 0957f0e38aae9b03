/*
 * Moves a byte stream between two ranks as a run of tagged messages. A source fills the buffer,
 * send_stream puts the tag in front, and receive_stream strips it and passes the rest to a sink,
 * so the two loops know nothing of files. The file functions supply two sources and a sink that
 * writes. The length is not sent ahead: the tag alone tells the receiver where a stream ends or
 * that it failed.
 */
#include "spread/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/console.h"

namespace {

constexpr char DATA = 'd';
constexpr char END = 'e';
constexpr char FAILED = 'x';

// An open descriptor that is closed when it goes.
struct descriptor {
    int fd = -1;
    ~descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

void send_stream(const spread_link& link, int dest, const byte_source& source)
{
    // One byte more than a block, so that tag and data leave as one message without a copy.
    std::vector<char> block(STREAM_BLOCK + 1);
    for (;;) {
        std::size_t n = 0;
        try {
            n = source(block.data() + 1, STREAM_BLOCK);
        } catch (const run_error& e) {
            const std::string note = std::string(1, FAILED) + e.what();
            link.send(dest, spread_tag::block, note);
            throw;
        }
        // An empty fill becomes the end tag: 10 MiB from a file go as blocks of 4, 4 and 2 MiB,
        // then a message of the single byte 'e'.
        block[0] = n > 0 ? DATA : END;
        link.send(dest, spread_tag::block, block.data(), n + 1);
        if (n == 0)
            return;
    }
}

void receive_stream(const spread_link& link, int source, const byte_sink& sink)
{
    for (;;) {
        const std::string block = link.receive(source, spread_tag::block);
        if (block.empty() || block[0] == FAILED)
            throw run_error(block.size() > 1 ? block.substr(1)
                                             : "Fehler: MPI: Datenstrom ohne Inhalt");
        if (block[0] == END)
            return;
        // A sink that throws leaves the rest of the stream unread, so one that must keep the
        // sender going has to note its failure and return.
        sink(block.data() + 1, block.size() - 1);
    }
}

byte_source file_source(const std::string& path)
{
    // std::function needs a copyable callable; the copies share this descriptor, and the last one
    // to go closes it.
    auto file = std::make_shared<descriptor>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file->fd < 0)
        fail("Datei %s kann nicht geoeffnet werden", path.c_str());
    return [file, path](char* buf, std::size_t cap) {
        std::size_t got = 0;
        // read may return less than asked, so the loop goes on until the block is full or the file
        // ends.
        while (got < cap) {
            const ssize_t n = ::read(file->fd, buf + got, cap - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("Datei %s kann nicht gelesen werden", path.c_str());
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
}

byte_source file_range_source(const std::string& path, std::int64_t offset, std::int64_t bytes)
{
    auto file = std::make_shared<descriptor>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file->fd < 0)
        fail("Datei %s kann nicht geoeffnet werden", path.c_str());
    // The position is shared like the descriptor, so a copied source continues where the other
    // stopped.
    auto at = std::make_shared<std::int64_t>(offset);
    const std::int64_t end = offset + bytes;
    return [file, path, at, end](char* buf, std::size_t cap) {
        std::size_t got = 0;
        while (got < cap && *at < end) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(cap - got), end - *at));
            const ssize_t n = ::pread(file->fd, buf + got, want, static_cast<off_t>(*at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("Datei %s kann nicht gelesen werden", path.c_str());
            // Returning the short count here would let the stream close with 'e', and a truncated
            // range would pass as whole.
            if (n == 0)
                fail("Datei %s endet bei Byte %lld vor Byte %lld; sie wurde waehrend des Laufs "
                     "gekuerzt, den Lauf neu starten",
                     path.c_str(), static_cast<long long>(*at), static_cast<long long>(end));
            got += static_cast<std::size_t>(n);
            *at += n;
        }
        return got;
    };
}

void receive_file(const spread_link& link, int source, const std::string& path)
{
    descriptor file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0)
        fail("Datei %s kann nicht angelegt werden", path.c_str());
    receive_stream(link, source, [&](const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t put = ::write(file.fd, data, n);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                fail("Datei %s kann nicht vollstaendig geschrieben werden", path.c_str());
            data += put;
            n -= static_cast<std::size_t>(put);
        }
    });
    // A write error may show only at close, so its result counts; fd becomes -1 either way, which
    // keeps the destructor from closing that number again.
    if (::close(file.fd) != 0) {
        file.fd = -1;
        fail("Datei %s kann nicht vollstaendig geschrieben werden", path.c_str());
    }
    file.fd = -1;
}
