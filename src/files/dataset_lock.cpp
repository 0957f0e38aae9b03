#include "files/dataset_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "files/dataset_replace.h"
#include "files/temp_files.h"
#include "base/console.h"

namespace {

// The data set locks this process holds, for a replacement of one of their
// files to find its lock. Locks are taken and released on the main thread.
std::vector<dataset_lock*>& held_locks()
{
    static std::vector<dataset_lock*> locks;
    return locks;
}

std::string in_dir(const std::string& dir, const std::string& file)
{
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + file;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A mark of a set without a parameter file is settled under the data
// directory's lock, which an import creating the set holds. Returns the
// descriptor locked on the parameter file that a roll forward put in
// place, or -1; stops the run as refuse_half_replaced when `refuse` and the
// mark stays (also when the directory is busy).
int settle_without_parameter_file(const std::string& dir, const std::string& name, bool refuse)
{
    struct stat st {};
    if (::lstat(in_dir(dir, name + REPLACE_MARK_SUFFIX).c_str(), &st) != 0)
        return -1;
    const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || ::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
        if (dir_fd >= 0)
            ::close(dir_fd);
        if (refuse)
            refuse_half_replaced(dir, name);
        return -1;
    }
    int fd = -1;
    try {
        fd = settle_half_replaced(dir, name, refuse);
    } catch (...) {
        ::close(dir_fd);
        throw;
    }
    ::close(dir_fd);
    return fd;
}

}  // namespace

void dataset_lock::adopt(int fd, const std::string& dir, const std::string& name)
{
    fd_ = fd;
    // New files beside a mark that stays are what it names; an import with
    // --force replaces them with its own.
    struct stat st {};
    if (::lstat(in_dir(dir, name + REPLACE_MARK_SUFFIX).c_str(), &st) != 0)
        remove_leftover_temps(dir, name);
    held_locks().push_back(this);
}

dataset_lock::dataset_lock(const std::string& dir, const std::string& name, if_missing missing)
{
    const std::string path = in_dir(dir, name + ".inz");
    // A file renamed over the one just locked would leave this run holding
    // a lock that no other run looks at; such a lock is let go and the new
    // file locked instead. The bound only matters against a busy replacer.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // A first import cut short may have left the set without one.
            fd = settle_without_parameter_file(dir, name, missing == if_missing::refuse);
            if (fd >= 0) {
                adopt(fd, dir, name);
                return;
            }
            if (missing == if_missing::allow)
                return;
        }
        if (fd < 0)
            fail("Parameterdatei %s kann nicht geoeffnet werden", path.c_str());
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                break;
            fail("Parameterdatei %s kann nicht gesperrt werden", path.c_str());
        }
        struct stat locked {}, now {};
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &now) == 0 &&
            same_file(locked, now)) {
            int moved = -1;
            try {
                moved = settle_half_replaced(dir, name, missing == if_missing::refuse);
            } catch (...) {
                ::close(fd);
                throw;
            }
            if (moved >= 0)
                ::close(std::exchange(fd, moved));
            adopt(fd, dir, name);
            return;
        }
        ::close(fd);
    }
    fail("mit dem Datensatz %s laeuft bereits ein anderer Lauf", name.c_str());
}

dataset_lock::~dataset_lock()
{
    if (fd_ >= 0) {
        auto& locks = held_locks();
        locks.erase(std::remove(locks.begin(), locks.end(), this), locks.end());
        ::close(fd_);
    }
}

lock_handover::lock_handover(const std::string& final_path, int fd)
{
    struct stat target {};
    if (::stat(final_path.c_str(), &target) != 0)
        return;
    for (dataset_lock* lock : held_locks()) {
        struct stat locked {};
        if (::fstat(lock->fd_, &locked) == 0 && same_file(locked, target)) {
            lock_ = lock;
            break;
        }
    }
    if (lock_ == nullptr)
        return;
    // A descriptor of its own: the lock must outlive the writer's close.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0)
        return;
    if (fd_ >= 0)
        ::close(fd_);
    fail("Parameterdatei %s kann nicht gesperrt werden", final_path.c_str());
}

lock_handover::~lock_handover()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void lock_handover::done()
{
    if (lock_ == nullptr)
        return;
    ::close(lock_->fd_);
    lock_->fd_ = fd_;
    fd_ = -1;
    lock_ = nullptr;
}

directory_lock::directory_lock(const std::string& dir, const char* what, const char* busy)
{
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        fail("%s kann nicht geoeffnet werden", what);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
        fail("%s", busy);
    }
}

directory_lock::~directory_lock()
{
    if (fd_ >= 0)
        ::close(fd_);
}
