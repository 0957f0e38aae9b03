#include "files/scratch_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/console.h"

namespace {

// The open(2) flags of a stdio mode ("rb", "r+b", "wb", "w+b").
int open_flags(const char* mode)
{
    const bool update = std::strchr(mode, '+') != nullptr;
    if (mode[0] == 'r')
        return update ? O_RDWR : O_RDONLY;
    return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
}

bool own_regular(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// A scratch file is the run's own: a read never follows a symbolic link,
// and a writer finds at the name either a regular file with no other name
// or a new one, never a link into somebody's files. Whatever else is
// there (a symbolic or hard link, a pipe) is removed first. Returns the
// descriptor, or -1 with errno set.
int open_own(const char* name, int flags)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return ::open(name, flags);
    struct stat st {};
    if (::lstat(name, &st) == 0 && !own_regular(st) && ::unlink(name) != 0)
        return -1;
    const int fd = ::open(name, flags, 0666);
    // Something put there between the look and the open is refused.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !own_regular(st))) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

std::FILE* open_stream(const char* name, const char* mode)
{
    const int fd = open_own(name, open_flags(mode));
    if (fd < 0)
        return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace

binary_file::binary_file(const char* name, const char* mode) : name_(name)
{
    file_ = open_stream(name, mode);
    if (file_ == nullptr)
        fail("Datei %s kann nicht geoeffnet werden", name);
}

binary_file binary_file::overwrite(const char* name)
{
    binary_file f;
    f.name_ = name;
    f.file_ = open_stream(name, "r+b");
    if (f.file_ == nullptr && errno == ENOENT)
        f.file_ = open_stream(name, "w+b");
    if (f.file_ == nullptr)
        fail("Datei %s kann nicht geoeffnet werden", name);
    return f;
}

void binary_file::truncate(std::int64_t bytes)
{
    if (std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), static_cast<off_t>(bytes)) != 0)
        fail("Datei %s kann nicht vollstaendig geschrieben werden", name_);
}

binary_file::binary_file(binary_file&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), name_(other.name_)
{
}

binary_file& binary_file::operator=(binary_file&& other) noexcept
{
    if (this != &other) {
        if (file_ != nullptr)
            std::fclose(file_);
        file_ = std::exchange(other.file_, nullptr);
        name_ = other.name_;
    }
    return *this;
}

binary_file::~binary_file()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void binary_file::close()
{
    if (file_ == nullptr)
        return;
    int rc = std::fclose(std::exchange(file_, nullptr));
    if (rc != 0)
        fail("Datei %s kann nicht vollstaendig geschrieben werden", name_);
}

[[noreturn]] static void report_short(const char* name, std::size_t values, std::int64_t first,
                                      int width, transfer_tag tag, const char* what)
{
    std::int64_t record = first + static_cast<std::int64_t>(values) / width;
    int in_record = static_cast<int>(static_cast<std::int64_t>(values) % width);
    if (tag.line != nullptr)
        say("%s %3d for j=%3d\n", tag.line, in_record, static_cast<int>(record));
    fail("%s von %s bei Datensatz %lld: %d von %d Werten", what, name,
         static_cast<long long>(record) + 1, in_record, width);
}

void read_rows(std::FILE* f, const char* name, double* buf, std::int64_t first, int rows,
               int width, transfer_tag tag)
{
    std::size_t want = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
    std::size_t got = std::fread(buf, sizeof(double), want, f);
    if (got != want)
        report_short(name, got, first, width, tag, "Lesefehler");
}

void write_rows(std::FILE* f, const char* name, const double* buf, std::int64_t first,
                int rows, int width, transfer_tag tag)
{
    std::size_t want = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
    std::size_t put = std::fwrite(buf, sizeof(double), want, f);
    if (put != want)
        report_short(name, put, first, width, tag, "Schreibfehler");
}

void seek_to(std::FILE* f, const char* name, std::int64_t offset)
{
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0)
        fail("Positionieren in %s fehlgeschlagen", name);
}

void short_transfer(const char* name, std::size_t moved, std::int64_t first, int width,
                    transfer_tag tag, bool reading)
{
    report_short(name, moved, first, width, tag, reading ? "Lesefehler" : "Schreibfehler");
}

// Moves `bytes` at byte `offset` with pread or pwrite until done, the end
// of the file, or an error; returns the whole values moved.
template <class Transfer>
static std::size_t transfer_at(Transfer transfer, std::size_t bytes, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = transfer(done, bytes - done, static_cast<off_t>(offset) +
                                                           static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done / sizeof(double);
}

std::size_t read_values_at(std::FILE* f, double* buf, std::int64_t first_value, std::size_t count)
{
    const int fd = ::fileno(f);
    char* at = reinterpret_cast<char*>(buf);
    return transfer_at(
        [&](std::size_t from, std::size_t n, off_t pos) { return ::pread(fd, at + from, n, pos); },
        count * sizeof(double), first_value * static_cast<std::int64_t>(sizeof(double)));
}

std::size_t write_values_at(std::FILE* f, const double* buf, std::int64_t first_value,
                            std::size_t count)
{
    const int fd = ::fileno(f);
    const char* at = reinterpret_cast<const char*>(buf);
    return transfer_at(
        [&](std::size_t from, std::size_t n, off_t pos) { return ::pwrite(fd, at + from, n, pos); },
        count * sizeof(double), first_value * static_cast<std::int64_t>(sizeof(double)));
}
