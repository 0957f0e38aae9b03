/*
 * Creates, tracks and removes a rank's private directory, and switches the working directory for a
 * scope. Each tracked file holds an interrupt slot from track() until remove() or the destructor
 * gives it back, so normal removal and the interrupt handler cover the same paths. Directories
 * left by killed ranks are found by their name pattern alone.
 */
#include "spread/rank_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/console.h"
#include "files/temp_files.h"

rank_dir::rank_dir(const std::string& parent, int rank)
{
    std::string name = parent + "/.fuzzclust-rank" + std::to_string(rank) + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        fail("privates Verzeichnis in %s kann nicht angelegt werden", parent.c_str());
    path_ = name;
    try {
        dir_slot_ = remove_on_interrupt(path_);
        for (const char* f : RANK_SCRATCH_FILES)
            track(f);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the slots taken so far and
        // the directory are given back here.
        for (const auto& t : files_)
            forget_on_interrupt(t.slot);
        if (dir_slot_ >= 0)
            forget_on_interrupt(dir_slot_);
        ::rmdir(path_.c_str());
        throw;
    }
}

rank_dir::~rank_dir()
{
    // Files go first because rmdir removes only an empty directory; each slot is given up after
    // its unlink, so an interrupt in between still finds the path registered.
    for (const auto& t : files_) {
        ::unlink(path_of(t.name).c_str());
        forget_on_interrupt(t.slot);
    }
    ::rmdir(path_.c_str());
    forget_on_interrupt(dir_slot_);
}

std::string rank_dir::track(const std::string& name)
{
    const std::string p = path_of(name);
    files_.push_back({name, remove_on_interrupt(p)});
    return p;
}

void rank_dir::remove(const std::string& name)
{
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->name == name) {
            ::unlink(path_of(name).c_str());
            forget_on_interrupt(it->slot);
            files_.erase(it);
            return;
        }
    }
}

void remove_leftover_rank_dirs(const std::string& parent)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
        const std::string name = e.path().filename().string();
        // ".fuzzclust-rank" <digits> "-" <6 characters of mkdtemp>
        const std::string_view head = ".fuzzclust-rank";
        if (name.compare(0, head.size(), head) != 0)
            continue;
        std::size_t at = head.size();
        const std::size_t digits = name.find_first_not_of("0123456789", at);
        // For ".fuzzclust-rank12-Ab3xYz" at is 15, digits is 17 and the size is 24 = 17 + 7.
        // is_directory follows links, hence the separate symlink test.
        if (digits == at || digits == std::string::npos || name[digits] != '-' ||
            name.size() != digits + 7 || !e.is_directory(ec) || e.is_symlink(ec))
            continue;
        std::filesystem::remove_all(e.path(), ec);
    }
}

working_in::working_in(const std::string& dir)
{
    home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || ::chdir(dir.c_str()) != 0) {
        if (home_ >= 0)
            ::close(home_);
        fail("Verzeichnis %s kann nicht betreten werden", dir.c_str());
    }
}

working_in::~working_in()
{
    if (::fchdir(home_) != 0) {
        // The former directory is gone; the run ends in the one it is in.
    }
    ::close(home_);
}
