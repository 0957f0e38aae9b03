#include "files/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/console.h"
#include "base/signals.h"
#include "files/count_files.h"

namespace {

constexpr int TEMP_SLOTS = 96;    // temporary files open at once, all programs (a report: 2 per count, 2 more, its scratch tree, and as many again received from other ranks)
constexpr int TEMP_PATH_CAP = 512;

// The names the signal handler removes. A slot is claimed (1) while its
// name is copied in and live (2) once complete; the handler reads only live
// slots. Lock-free atomics and unlink are safe in a signal handler.
struct temp_slot {
    std::atomic<int> state{0};
    char path[TEMP_PATH_CAP];
};
temp_slot slots[TEMP_SLOTS];
static_assert(std::atomic<int>::is_always_lock_free);

// The line the handler writes first, when one is set: two buffers, the
// one not in use written and then made current, so the handler never
// reads a line half written.
constexpr int NOTE_CAP = 1024;
struct note_buffer {
    char text[NOTE_CAP];
    std::size_t len;
};
note_buffer notes[2];
std::atomic<int> current_note{-1};

void write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put <= 0 && errno != EINTR)
            return;
        if (put > 0) {
            p += put;
            n -= static_cast<std::size_t>(put);
        }
    }
}

extern "C" void remove_temps_and_die(int sig)
{
    const int note = current_note.load(std::memory_order_acquire);
    if (note >= 0)
        write_all(1, notes[note].text, notes[note].len);
    for (auto& s : slots) {
        if (s.state.load(std::memory_order_acquire) == 2)
            ::unlink(s.path);
    }
    // Then the directories named there, emptied by the sweep above.
    for (auto& s : slots) {
        if (s.state.load(std::memory_order_acquire) == 2)
            ::rmdir(s.path);
    }
    // A run that says why it stopped ends like every stopped run.
    if (note >= 0)
        ::_exit(1);
    // The signal is blocked while its handler runs: raised again with the
    // default action, it ends the program as soon as the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

int claim_slot(const std::string& path)
{
    if (path.size() >= TEMP_PATH_CAP)
        fail("Pfad %.60s... ist zu lang", path.c_str());
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        int free_slot = 0;
        if (slots[i].state.compare_exchange_strong(free_slot, 1, std::memory_order_acq_rel)) {
            std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
            slots[i].state.store(2, std::memory_order_release);
            return i;
        }
    }
    fail("zu viele temporaere Dateien zugleich (hoechstens %d)", TEMP_SLOTS);
}

void release_slot(int slot)
{
    if (slot >= 0)
        slots[slot].state.store(0, std::memory_order_release);
}

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned ALPHABET_LEN = sizeof ALPHABET - 1;

std::string random_part()
{
    unsigned char bytes[TEMP_RANDOM_LEN];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // No kernel randomness: still unique through O_EXCL, only guessable.
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                               (static_cast<unsigned long long>(::getpid()) << 32);
        for (auto& b : bytes) {
            v = v * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(v >> 56);
        }
    }
    std::string s;
    for (unsigned char b : bytes)
        s.push_back(ALPHABET[b % ALPHABET_LEN]);
    return s;
}

// The final name of a temporary file name of the pattern, or empty.
std::string_view final_of_temp(std::string_view entry)
{
    const std::size_t infix = std::strlen(TEMP_INFIX);
    if (entry.size() <= infix + TEMP_RANDOM_LEN)
        return {};
    const std::size_t at = entry.size() - TEMP_RANDOM_LEN - infix;
    if (entry.substr(at, infix) != TEMP_INFIX)
        return {};
    for (char ch : entry.substr(at + infix))
        if (std::memchr(ALPHABET, ch, ALPHABET_LEN) == nullptr)
            return {};
    return entry.substr(0, at);
}

// Whether `rest` is one of a data set's own suffixes, then the temporary
// pattern, to its end.
bool leftover_suffix(std::string_view rest)
{
    bool own = false;
    for (std::string_view s : {".inz", ".ind", ".labels", ".ids", ".columns", ".import"}) {
        if (rest.starts_with(s)) {
            rest.remove_prefix(s.size());
            own = true;
            break;
        }
    }
    const auto part = own ? std::nullopt : split_count_suffix(rest);
    if (part) {
        for (std::string_view ending : {count_ending::MEM, count_ending::ZEN, count_ending::STATE}) {
            if (part->rest.starts_with(ending)) {
                rest = part->rest.substr(ending.size());
                own = true;
                break;
            }
        }
    }
    if (!own || !rest.starts_with(TEMP_INFIX))
        return false;
    rest.remove_prefix(std::strlen(TEMP_INFIX));
    if (rest.size() != TEMP_RANDOM_LEN)
        return false;
    for (char ch : rest) {
        if (std::memchr(ALPHABET, ch, ALPHABET_LEN) == nullptr)
            return false;
    }
    return true;
}

}  // namespace

int remove_on_interrupt(const std::string& path)
{
    return claim_slot(path);
}

void forget_on_interrupt(int slot)
{
    release_slot(slot);
}

void set_interrupt_note(const std::string& line)
{
    if (line.empty()) {
        current_note.store(-1, std::memory_order_release);
        return;
    }
    const int next = current_note.load(std::memory_order_acquire) == 0 ? 1 : 0;
    const std::size_t n = std::min<std::size_t>(line.size(), NOTE_CAP);
    std::memcpy(notes[next].text, line.data(), n);
    notes[next].len = n;
    current_note.store(next, std::memory_order_release);
}

void install_interrupt_cleanup()
{
    struct sigaction act {};
    act.sa_handler = remove_temps_and_die;
    sigemptyset(&act.sa_mask);
    for_each_cleanup_signal([&](int sig) { sigaddset(&act.sa_mask, sig); });
    for_each_cleanup_signal([&](int sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            return;
        ::sigaction(sig, &act, nullptr);
    });
}

temp_file::temp_file(const std::string& final_path, const char* what)
    : final_(final_path), what_(what)
{
    // A clash of two random names is all but impossible; a few more tries
    // cover it, and any other failure is the directory's.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp_ = final_ + TEMP_INFIX + random_part();
        cleanup_signals_held held;
        const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        try {
            slot_ = claim_slot(temp_);
        } catch (...) {
            ::close(fd);
            ::unlink(temp_.c_str());
            throw;
        }
        file_ = ::fdopen(fd, "w");
        if (file_ == nullptr) {
            ::close(fd);
            discard();
            break;
        }
        return;
    }
    fail("%s %s kann nicht angelegt werden", what_, final_.c_str());
}

temp_file::~temp_file()
{
    if (slot_ >= 0)
        discard();
}

void temp_file::discard()
{
    cleanup_signals_held held;
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
    ::unlink(temp_.c_str());
    release_slot(slot_);
    slot_ = -1;
}

void temp_file::flush()
{
    if (std::fflush(file_) != 0 || std::ferror(file_))
        fail("%s %s kann nicht vollstaendig geschrieben werden", what_, final_.c_str());
}

void temp_file::sync()
{
    flush();
    if (::fsync(::fileno(file_)) != 0)
        fail("%s %s kann nicht vollstaendig geschrieben werden", what_, final_.c_str());
}

void temp_file::commit()
{
    finish();
    rename_over();
}

void temp_file::finish()
{
    bool ok = !std::ferror(file_);
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) {
        discard();
        fail("%s %s kann nicht vollstaendig geschrieben werden", what_, final_.c_str());
    }
}

void temp_file::rename_over()
{
    cleanup_signals_held held;
    if (std::rename(temp_.c_str(), final_.c_str()) != 0) {
        discard();
        fail("%s %s kann nicht angelegt werden", what_, final_.c_str());
    }
    release_slot(slot_);
    slot_ = -1;
}

int open_unnamed_file(const std::string& dir)
{
    const std::string where = dir.empty() ? "." : dir;
    const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path =
            where + (where.back() == '/' ? "" : "/") + ".spool" + TEMP_INFIX + random_part();
        cleanup_signals_held held;
        const int named =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (named < 0 && errno == EEXIST)
            continue;
        if (named >= 0)
            ::unlink(path.c_str());
        return named;
    }
    return -1;
}

int remove_leftover_temps(const std::string& dir, const std::string& name)
{
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr)
        return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view entry(e->d_name);
        if (entry.starts_with(name) && leftover_suffix(entry.substr(name.size())) &&
            ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}

int remove_leftover_temps_if(const std::string& dir,
                             const std::function<bool(std::string_view)>& own)
{
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr)
        return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view final_name = final_of_temp(e->d_name);
        if (!final_name.empty() && own(final_name) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}
