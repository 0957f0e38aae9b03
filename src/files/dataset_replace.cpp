/*
 * Swaps a set of new files into a data set so that an interruption at any step can be settled
 * later. The writer records the planned renames and removals in a mark file, then carries them
 * out, and takes the mark away last. A later run that finds the mark compares device and inode
 * numbers to see which renames happened. With none done it drops the new files, with some done it
 * finishes the rest, and with an unreadable mark or a missing new file it changes nothing. The
 * mark's text is thus the state that both halves share.
 */
#include "files/dataset_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/console.h"
#include "base/tokens.h"

namespace {

// Written as the mark's first line and compared exactly by read_plan, so a changed wording makes
// marks already on disk unreadable.
constexpr const char* MARK_TITLE =
    "fuzzclust-import ersetzt diesen Datensatz; solange diese Datei besteht, ist er "
    "unvollstaendig";
// The trailing space belongs to the word: read_plan cuts off exactly its length and expects the
// device number next.
constexpr const char* RENAME_WORD = "umbenennen ";
constexpr const char* REMOVE_WORD = "entfernen ";
// 65536 bytes. read_plan must hit the end of the file within this size, so a mark of 65535 bytes
// still passes and one of 65536 counts as unreadable.
constexpr long MARK_CAP = 64 << 10;  // a mark names a handful of files

std::string in_dir(const std::string& dir, const std::string& file)
{
    // An empty `dir` adds no slash, which keeps the path relative to the working directory instead
    // of the root.
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + file;
}

std::string base_name(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the directory's entries as they are now survive a crash. A file
// system that cannot sync a directory (EINVAL) orders its entries itself.
bool sync_directory(const std::string& dir)
{
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

// A descriptor with an exclusive lock on a file of our own, or -1.
int lock_own(const std::string& path)
{
    // The lock belongs to the open file, not to its name, so it stays on the file through the
    // rename that follows. A symbolic link at `path` makes the open fail.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_file(const std::string& path, dev_t dev, ino_t ino)
{
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to the wanted file does not match.
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// What a mark names, and where each step stands.
struct mark_plan {
    struct rename_step {
        std::string temp, final;  // base names in the data directory
        dev_t dev = 0;
        ino_t ino = 0;
        // pending: the new file still has its temporary name; done: it stands under its final
        // name; lost: it is at neither. A step starts as lost and read_plan changes that only on a
        // match.
        enum { pending, done, lost } state = lost;
    };
    // Stays false on every early return of read_plan, which may leave `renames` partly filled, so
    // look at this before using the lists.
    bool readable = false;
    std::vector<rename_step> renames;
    std::vector<std::string> removals;

    int count(decltype(rename_step::state) s) const
    {
        int n = 0;
        for (const rename_step& r : renames)
            n += r.state == s;
        return n;
    }
};

// The final name of a temporary one ("<final>.tmp.<random>"), or empty.
std::string final_of(std::string_view temp)
{
    const std::size_t tail = std::strlen(TEMP_INFIX) + TEMP_RANDOM_LEN;
    // `<=` also rejects a name with nothing before the infix, as its final name would be empty.
    if (temp.size() <= tail || temp.substr(temp.size() - tail, std::strlen(TEMP_INFIX)) != TEMP_INFIX)
        return {};
    return std::string(temp.substr(0, temp.size() - tail));
}

mark_plan read_plan(const std::string& dir, const std::string& mark)
{
    mark_plan plan;
    std::FILE* f = std::fopen(mark.c_str(), "re");
    if (f == nullptr)
        return plan;
    std::string text(MARK_CAP, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    const bool whole = std::feof(f) && !std::ferror(f);
    std::fclose(f);
    // The closing line feed shows that the last line is complete, and it guarantees that each
    // search for '\n' in the loop below finds one.
    if (!whole || text.empty() || text.back() != '\n')
        return plan;
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::string_view line(text.data() + at, nl - at);
        at = nl + 1;
        if (first) {
            if (line != MARK_TITLE)
                return plan;
            first = false;
        } else if (line.starts_with(RENAME_WORD)) {
            mark_plan::rename_step r;
            unsigned long long dev = 0, ino = 0;
            const std::string_view rest = line.substr(std::strlen(RENAME_WORD));
            const char* const end = rest.data() + rest.size();
            // For "2049 77 " and a name, this reads device 2049 and stops at the space, the next
            // call reads inode 77, and the rest of the line is the temporary name.
            const auto d = std::from_chars(rest.data(), end, dev);
            if (d.ec != std::errc() || d.ptr == end || *d.ptr != ' ')
                return plan;
            const auto i = std::from_chars(d.ptr + 1, end, ino);
            if (i.ec != std::errc() || i.ptr == end || *i.ptr != ' ')
                return plan;
            r.temp = std::string(i.ptr + 1, end);
            r.final = final_of(r.temp);
            // A slash could lead out of the data directory; such a line makes the whole mark
            // unreadable.
            if (r.final.empty() || r.temp.find('/') != std::string::npos)
                return plan;
            r.dev = static_cast<dev_t>(dev);
            r.ino = static_cast<ino_t>(ino);
            // A rename keeps the inode, so the new file is recognised under either name. The final
            // name alone proves nothing, since the old file may still stand there.
            if (is_file(in_dir(dir, r.final), r.dev, r.ino))
                r.state = mark_plan::rename_step::done;
            else if (is_file(in_dir(dir, r.temp), r.dev, r.ino))
                r.state = mark_plan::rename_step::pending;
            plan.renames.push_back(std::move(r));
        } else if (line.starts_with(REMOVE_WORD) && line.find('/') == std::string_view::npos) {
            plan.removals.emplace_back(line.substr(std::strlen(REMOVE_WORD)));
        } else {
            return plan;
        }
    }
    // A mark without a single rename gives nothing to decide by, so it counts as unreadable.
    plan.readable = !plan.renames.empty();
    return plan;
}

std::string joined(const mark_plan& plan, decltype(mark_plan::rename_step::state) s)
{
    std::string names;
    for (const auto& r : plan.renames)
        if (r.state == s)
            names += (names.empty() ? "" : ", ") + printable(r.final);
    return names;
}

[[noreturn]] void refuse(const std::string& dir, const std::string& name, const std::string& mark,
                         const mark_plan& plan)
{
    std::string detail;
    if (!plan.readable) {
        detail = "; welche Dateien schon ersetzt sind, ist nicht bekannt";
    } else {
        if (plan.count(mark_plan::rename_step::done) > 0)
            detail += "; schon ersetzt: " + joined(plan, mark_plan::rename_step::done);
        if (plan.count(mark_plan::rename_step::lost) > 0)
            detail += "; neue Datei fehlt: " + joined(plan, mark_plan::rename_step::lost);
    }
    fail("Datensatz %s in %s ist unvollstaendig ersetzt (Import unterbrochen, %s besteht "
         "noch%s); mit fuzzclust-import --force neu einlesen (die in %s.inz gespeicherten "
         "Zentren gehen dabei verloren)",
         printable(name).c_str(), dir.c_str(), printable(mark).c_str(), detail.c_str(),
         printable(name).c_str());
}

void remove_mark(const std::string& dir, const std::string& mark)
{
    // The renames and removals must be on disk before the mark goes; otherwise a crash could leave
    // a half replaced set with nothing to show it.
    if (!sync_directory(dir))
        fail("Datenverzeichnis %s kann nicht auf die Platte geschrieben werden", dir.c_str());
    if (::unlink(mark.c_str()) != 0)
        fail("Importmarke %s kann nicht entfernt werden", mark.c_str());
    // A mark that comes back after a crash is settled again.
    static_cast<void>(sync_directory(dir));
}

}  // namespace

// Returns only when there is no mark. It does not ask whether the mark could be settled, which
// suits a caller that could not get the directory's lock.
void refuse_half_replaced(const std::string& dir, const std::string& name)
{
    struct stat st {};
    const std::string mark = in_dir(dir, name + REPLACE_MARK_SUFFIX);
    if (::lstat(mark.c_str(), &st) == 0)
        refuse(dir, name, mark, read_plan(dir, mark));
}

int settle_half_replaced(const std::string& dir, const std::string& name, bool refuse_unsettled)
{
    struct stat st {};
    const std::string mark = in_dir(dir, name + REPLACE_MARK_SUFFIX);
    if (::lstat(mark.c_str(), &st) != 0)
        return -1;
    mark_plan plan = read_plan(dir, mark);
    if (!plan.readable || plan.count(mark_plan::rename_step::lost) > 0) {
        if (refuse_unsettled)
            refuse(dir, name, mark, plan);
        // -1 stands for no mark, a mark that stays and a rollback alike; dataset_lock::adopt
        // therefore looks for the mark again.
        return -1;
    }
    const int renamed = plan.count(mark_plan::rename_step::done);
    const int total = static_cast<int>(plan.renames.size());
    // Renames come before removals, so with no rename done no old file has been removed either and
    // the old set is complete.
    if (renamed == 0) {
        // The mark first: new files without it are plain leftovers.
        if (::unlink(mark.c_str()) != 0)
            fail("Importmarke %s kann nicht entfernt werden", mark.c_str());
        // Comes before the new files are deleted: a mark that returned after a crash without them
        // would count them as lost and could not be settled.
        static_cast<void>(sync_directory(dir));
        for (const auto& r : plan.renames)
            ::unlink(in_dir(dir, r.temp).c_str());
        warn("Datensatz %s in %s: Import unterbrochen, bevor eine Datei ersetzt war; der "
             "bisherige Datensatz gilt weiter (%s und %d neue Dateien entfernt)",
             printable(name).c_str(), dir.c_str(), printable(mark).c_str(), total);
        return -1;
    }
    int lock_fd = -1;
    {
        const cleanup_signals_held held;
        for (const auto& r : plan.renames) {
            if (r.state != mark_plan::rename_step::pending)
                continue;
            const std::string temp = in_dir(dir, r.temp), final = in_dir(dir, r.final);
            // The new parameter file is locked before it is in place, as
            // in the import's own commit.
            if (r.final == name + ".inz") {
                // Reached only if the parameter file is still pending; the caller then swaps its
                // lock on the old file for this one. If that rename was already done, -1 is
                // returned and the caller keeps the lock it has.
                lock_fd = lock_own(temp);
                if (lock_fd < 0)
                    fail("Parameterdatei %s kann nicht gesperrt werden", temp.c_str());
            }
            // A stop here or further down leaves the mark, and the next attempt reads the renames
            // made so far as done and goes on from there.
            if (std::rename(temp.c_str(), final.c_str()) != 0) {
                if (lock_fd >= 0)
                    ::close(lock_fd);
                fail("Datei %s kann nicht angelegt werden", final.c_str());
            }
        }
        for (const std::string& gone : plan.removals) {
            const std::string path = in_dir(dir, gone);
            // The mark does not record which removals were done, so a file already gone is an
            // expected case.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                if (lock_fd >= 0)
                    ::close(lock_fd);
                fail("alte Datei %s kann nicht entfernt werden", path.c_str());
            }
        }
        try {
            remove_mark(dir, mark);
        } catch (...) {
            if (lock_fd >= 0)
                ::close(lock_fd);
            throw;
        }
    }
    warn("Datensatz %s in %s: unterbrochener Import zu Ende gefuehrt (%d von %d Dateien waren "
         "schon ersetzt); es gilt der neue Datensatz",
         printable(name).c_str(), dir.c_str(), renamed, total);
    return lock_fd;
}

// The last of `files` must be the parameter file, as that one gets locked. All paths must lie in
// `dir`, because the mark stores base names and settling looks them up there.
dataset_replacement::dataset_replacement(const std::string& dir, const std::string& name,
                                         std::span<temp_file* const> files,
                                         std::span<const std::string> gone)
    : dir_(dir), mark_(in_dir(dir, name + REPLACE_MARK_SUFFIX)), files_(files.begin(), files.end()),
      gone_(gone.begin(), gone.end())
{
    std::string plan = std::string(MARK_TITLE) + "\n";
    for (temp_file* f : files_) {
        // Comes before the mark is written, since settling checks a new file's identity but never
        // its contents.
        f->sync();
        struct stat st {};
        if (::fstat(::fileno(f->get()), &st) != 0)
            fail("Datei %s kann nicht vollstaendig geschrieben werden", f->temp_path().c_str());
        char ids[64];
        std::snprintf(ids, sizeof ids, "%llu %llu ", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
        plan += RENAME_WORD + std::string(ids) + base_name(f->temp_path()) + "\n";
        f->finish();
    }
    for (const std::string& path : gone_)
        plan += REMOVE_WORD + base_name(path) + "\n";
    // Readers that open the new parameter file once it is in place find it
    // locked until the mark is gone.
    lock_fd_ = lock_own(files_.back()->temp_path());
    if (lock_fd_ < 0)
        fail("Parameterdatei %s kann nicht gesperrt werden", files_.back()->temp_path().c_str());
    temp_file file(mark_, "Importmarke");
    std::fputs(plan.c_str(), file.get());
    file.sync();
    file.commit();
    // No rename may happen before the mark's entry is on disk. On failure the mark is withdrawn
    // while the old set is still untouched.
    if (!sync_directory(dir_)) {
        ::unlink(mark_.c_str());
        fail("Datenverzeichnis %s kann nicht auf die Platte geschrieben werden", dir_.c_str());
    }
}

// Leaves the mark and the files as they are, so a replacement dropped halfway can still be
// settled.
dataset_replacement::~dataset_replacement()
{
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

void dataset_replacement::run(int count)
{
    // Held from the first call until finish(), across any number of calls in between.
    if (!held_)
        held_.emplace();
    const int files = static_cast<int>(files_.size());
    // One counter runs over renames, then removals: with 3 files, 2 removals, done_ 2 and count 2,
    // step 2 renames the last file and step 3 removes gone_[0]. It moves on only after a step
    // succeeds, so a failed step is the next one tried.
    for (int end = std::min(done_ + count, steps()); done_ < end; ++done_) {
        if (done_ < files) {
            files_[static_cast<std::size_t>(done_)]->rename_over();
            continue;
        }
        const std::string& path = gone_[static_cast<std::size_t>(done_ - files)];
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            fail("alte Datei %s kann nicht entfernt werden", path.c_str());
    }
}

// Call this once run() has taken all steps; after the mark is gone nothing records a step still
// open.
void dataset_replacement::finish()
{
    remove_mark(dir_, mark_);
    held_.reset();
}

void replace_dataset(const std::string& dir, const std::string& name,
                     std::span<temp_file* const> files, std::span<const std::string> gone)
{
    dataset_replacement commit(dir, name, files, gone);
    commit.run(commit.steps());
    commit.finish();
}
