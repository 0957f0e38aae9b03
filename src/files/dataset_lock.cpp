#include "files/dataset_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/dataset_replace.h"
#include "files/temp_files.h"
#include "base/console.h"

dataset_lock::dataset_lock(const std::string& dir, const std::string& name, if_missing missing)
{
    const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name + ".inz";
    // A file renamed over the one just locked would leave this run holding
    // a lock that no other run looks at; such a lock is let go and the new
    // file locked instead. The bound only matters against a busy replacer.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT && missing == if_missing::allow)
                return;
            // A first import cut short may have left the set without one.
            if (errno == ENOENT)
                refuse_half_replaced(dir, name);
            fail("Parameterdatei %s kann nicht geoeffnet werden", path.c_str());
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                break;
            fail("Parameterdatei %s kann nicht gesperrt werden", path.c_str());
        }
        struct stat locked {}, now {};
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &now) == 0 &&
            locked.st_dev == now.st_dev && locked.st_ino == now.st_ino) {
            fd_ = fd;
            remove_leftover_temps(dir, name);
            if (missing == if_missing::refuse) {
                try {
                    refuse_half_replaced(dir, name);
                } catch (...) {
                    ::close(std::exchange(fd_, -1));
                    throw;
                }
            }
            return;
        }
        ::close(fd);
    }
    fail("mit dem Datensatz %s laeuft bereits ein anderer Lauf", name.c_str());
}

dataset_lock::~dataset_lock()
{
    if (fd_ >= 0)
        ::close(fd_);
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
