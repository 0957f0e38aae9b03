#include "files/scratch_io.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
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
    struct stat st {};
    if (std::fflush(file_) != 0 || ::fstat(::fileno(file_), &st) != 0)
        fail("Datei %s kann nicht vollstaendig geschrieben werden", name_);
    if (st.st_size != static_cast<off_t>(bytes) &&
        ::ftruncate(::fileno(file_), static_cast<off_t>(bytes)) != 0)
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
    if (tag.line != nullptr && tag.out != nullptr)
        tag.out->print("%s %3d for j=%3d\n", tag.line, in_record, static_cast<int>(record));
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

void check_written(const binary_file& f, std::int64_t rows, int width)
{
    const std::int64_t bytes = row_offset(rows, width);
    const int fd = ::fileno(f.get());
    struct stat own {}, named {};
    // The bytes of the run's rows that a reader of the name gets, from the start.
    std::int64_t whole = 0;
    if (::fstat(fd, &own) == 0 && ::lstat(f.name(), &named) == 0 && own.st_dev == named.st_dev &&
        own.st_ino == named.st_ino) {
        whole = std::min<std::int64_t>(own.st_size, bytes);
        if (whole > 0) {
            // A file system without holes answers with the length, or EINVAL.
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
            if (hole >= 0 && hole < whole)
                whole = hole;
            if (at >= 0)
                ::lseek(fd, at, SEEK_SET);
        }
    }
    if (whole < bytes)
        report_short(f.name(), static_cast<std::size_t>(whole) / sizeof(double), 0, width, {},
                     "Lesefehler");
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

// ---- guarded copies and the shared map ----

namespace {

constexpr std::int64_t RELEASE_ALIGN = 2L << 20;

// The guard of the calling thread, if it is inside run_guarded. Static
// thread storage, so that the handler reads it without allocating.
struct guard_frame {
    sigjmp_buf jump;
};
[[gnu::tls_model("initial-exec")]] thread_local guard_frame* active_guard = nullptr;

struct sigaction previous_bus_action {};

// A bus error inside a guarded call jumps back to its start; any other
// gets back the handling it had before, which the faulting access then
// meets again.
void on_bus_error(int, siginfo_t*, void*)
{
    guard_frame* g = active_guard;
    if (g != nullptr)
        siglongjmp(g->jump, 1);
    ::sigaction(SIGBUS, &previous_bus_action, nullptr);
}

void install_bus_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Not blocked while its handler runs, so that the jump out of the
        // handler leaves it open without a system call to restore the mask.
        struct sigaction act {};
        act.sa_sigaction = on_bus_error;
        act.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&act.sa_mask);
        ::sigaction(SIGBUS, &act, &previous_bus_action);
    });
}

struct copy_args {
    void* to;
    const void* from;
    std::size_t bytes;
};

void copy_bytes(void* arg)
{
    const copy_args* a = static_cast<const copy_args*>(arg);
    std::memcpy(a->to, a->from, a->bytes);
}

std::int64_t file_length(std::FILE* f)
{
    struct stat st {};
    return ::fstat(::fileno(f), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace

bool run_guarded(void (*fn)(void*), void* arg)
{
    install_bus_handler();
    guard_frame frame;
    // The mask is not saved (a system call on every copy): the handler
    // runs with SIGBUS open and changes nothing else.
    if (sigsetjmp(frame.jump, 0) != 0) {
        active_guard = nullptr;
        return false;
    }
    active_guard = &frame;
    // The handler of this thread sees the guard set before fn starts and
    // cleared only after it returns.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    fn(arg);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    active_guard = nullptr;
    return true;
}

mapped_file::mapped_file(std::FILE* f, std::int64_t bytes, bool writable, bool map) : file_(f)
{
    if (bytes <= 0)
        return;
    // Read-ahead for the transfers that take pread or pwrite.
    ::posix_fadvise(::fileno(f), 0, static_cast<off_t>(bytes), POSIX_FADV_SEQUENTIAL);
    if (!map)
        return;
    const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(bytes), prot, MAP_SHARED, ::fileno(f), 0);
    if (p == MAP_FAILED)
        return;
    base_ = static_cast<char*>(p);
    bytes_ = bytes;
    // A file that is read goes through front to back: pages not yet cached
    // are read ahead at once. Not for a file overwritten, which may just
    // have been extended: reading ahead would fill all of it with zeros
    // before the first write.
    if (!writable)
        ::madvise(base_, static_cast<std::size_t>(bytes_), MADV_WILLNEED);
}

mapped_file::~mapped_file()
{
    if (base_ != nullptr)
        ::munmap(base_, static_cast<std::size_t>(bytes_));
}

bool mapped_file::covers(std::int64_t offset, std::size_t bytes) const
{
    return base_ != nullptr && offset >= 0 && offset + static_cast<std::int64_t>(bytes) <= bytes_;
}

void mapped_file::release_below(std::int64_t to)
{
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    // Short of the end, the release stops at a 2 MB boundary: a table of
    // address translations covers 2 MB, and its lock would otherwise be
    // fought over with the workers faulting in the pages just after `to`.
    to = to >= bytes_ ? (bytes_ + page - 1) / page * page : to / RELEASE_ALIGN * RELEASE_ALIGN;
    if (base_ != nullptr && released_ < to) {
        ::madvise(base_ + released_, static_cast<std::size_t>(to - released_), MADV_DONTNEED);
        released_ = to;
    }
}

std::size_t mapped_file::read_values(double* buf, std::int64_t first_value, std::size_t count) const
{
    const std::int64_t offset = first_value * static_cast<std::int64_t>(sizeof(double));
    const std::size_t bytes = count * sizeof(double);
    if (covers(offset, bytes)) {
        copy_args a{buf, base_ + offset, bytes};
        if (run_guarded(copy_bytes, &a) && file_length(file_) >= offset + static_cast<std::int64_t>(bytes))
            return count;
    }
    return read_values_at(file_, buf, first_value, count);
}

namespace {

struct mapped_args {
    void (*read)(void*, const double*);
    void (*write)(void*, double*);
    void* arg;
    void* at;  // the first value in the map, which holds doubles
};

void run_mapped(void* p)
{
    const mapped_args* a = static_cast<const mapped_args*>(p);
    if (a->read != nullptr)
        a->read(a->arg, static_cast<const double*>(a->at));
    else
        a->write(a->arg, static_cast<double*>(a->at));
}

}  // namespace

bool mapped_file::read_mapped(std::int64_t first_value, std::size_t count,
                              void (*fn)(void*, const double*), void* arg) const
{
    const std::int64_t offset = first_value * static_cast<std::int64_t>(sizeof(double));
    const std::size_t bytes = count * sizeof(double);
    if (!covers(offset, bytes))
        return false;
    mapped_args a{fn, nullptr, arg, base_ + offset};
    return run_guarded(run_mapped, &a) &&
           file_length(file_) >= offset + static_cast<std::int64_t>(bytes);
}

bool mapped_file::write_mapped(std::int64_t first_value, std::size_t count,
                               void (*fn)(void*, double*), void* arg) const
{
    const std::int64_t offset = first_value * static_cast<std::int64_t>(sizeof(double));
    const std::size_t bytes = count * sizeof(double);
    if (!covers(offset, bytes))
        return false;
    mapped_args a{nullptr, fn, arg, base_ + offset};
    return run_guarded(run_mapped, &a) &&
           file_length(file_) >= offset + static_cast<std::int64_t>(bytes);
}

std::size_t mapped_file::write_values(const double* buf, std::int64_t first_value,
                                      std::size_t count) const
{
    const std::int64_t offset = first_value * static_cast<std::int64_t>(sizeof(double));
    const std::size_t bytes = count * sizeof(double);
    if (covers(offset, bytes)) {
        copy_args a{base_ + offset, buf, bytes};
        // Bytes put into a page beyond a new end would be lost; pwrite puts
        // them back into the file.
        if (run_guarded(copy_bytes, &a) && file_length(file_) >= offset + static_cast<std::int64_t>(bytes))
            return count;
    }
    return write_values_at(file_, buf, first_value, count);
}
