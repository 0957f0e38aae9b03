#include "files/dataset_replace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/console.h"
#include "base/signals.h"
#include "base/tokens.h"

void (*replace_step_hook)(int done) = nullptr;

namespace {

std::string in_dir(const std::string& dir, const std::string& file)
{
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + file;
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

// An exclusive lock on a file of our own, held until destroyed.
class own_lock {
public:
    explicit own_lock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC))
    {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    own_lock(const own_lock&) = delete;
    own_lock& operator=(const own_lock&) = delete;
    ~own_lock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

void put_mark(const std::string& dir, const std::string& mark)
{
    temp_file file(mark, "Importmarke");
    std::fputs("fuzzclust-import ersetzt diesen Datensatz; solange diese Datei besteht, ist er "
               "unvollstaendig\n",
               file.get());
    file.sync();
    file.commit();
    if (!sync_directory(dir)) {
        ::unlink(mark.c_str());
        fail("Datenverzeichnis %s kann nicht auf die Platte geschrieben werden", dir.c_str());
    }
}

void step_done(int& done)
{
    ++done;
    if (replace_step_hook != nullptr)
        replace_step_hook(done);
}

}  // namespace

void refuse_half_replaced(const std::string& dir, const std::string& name)
{
    struct stat st {};
    const std::string mark = in_dir(dir, name + REPLACE_MARK_SUFFIX);
    if (::lstat(mark.c_str(), &st) == 0)
        fail("Datensatz %s in %s ist unvollstaendig ersetzt (Import unterbrochen, %s besteht "
             "noch); mit fuzzclust-import --force neu einlesen",
             printable(name).c_str(), dir.c_str(), printable(mark).c_str());
}

void replace_dataset(const std::string& dir, const std::string& name,
                     std::span<temp_file* const> files, std::span<const std::string> gone)
{
    for (temp_file* f : files) {
        f->sync();
        f->finish();
    }
    // Readers that open the new parameter file once it is in place find it
    // locked until the mark is gone.
    const own_lock lock(files.back()->temp_path());
    if (!lock.held())
        fail("Parameterdatei %s kann nicht gesperrt werden", files.back()->temp_path().c_str());
    const std::string mark = in_dir(dir, name + REPLACE_MARK_SUFFIX);
    put_mark(dir, mark);

    const cleanup_signals_held held;
    int done = 0;
    for (temp_file* f : files) {
        f->rename_over();
        step_done(done);
    }
    for (const std::string& path : gone) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            fail("alte Datei %s kann nicht entfernt werden", path.c_str());
        step_done(done);
    }
    if (!sync_directory(dir))
        fail("Datenverzeichnis %s kann nicht auf die Platte geschrieben werden", dir.c_str());
    if (::unlink(mark.c_str()) != 0)
        fail("Importmarke %s kann nicht entfernt werden", mark.c_str());
    // A mark that comes back after a crash only makes readers refuse.
    static_cast<void>(sync_directory(dir));
}
