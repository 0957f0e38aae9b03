#include "report/output_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "run/console.h"

output_dir::output_dir(const std::string& dir) : dir_(dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail("Ausgabeordner %s kann nicht angelegt werden", dir_.c_str());
    if (::access(dir_.c_str(), W_OK | X_OK) != 0)
        fail("Ausgabeordner %s ist nicht beschreibbar", dir_.c_str());
}

output_dir::~output_dir()
{
    for (auto& p : files_) {
        if (p.file != nullptr)
            std::fclose(p.file);
        if (!p.temp_path.empty())
            std::remove(p.temp_path.c_str());
    }
}

std::FILE* output_dir::create(const std::string& name)
{
    std::string temp = dir_ + "/." + name + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        fail("Ausgabedatei %s kann nicht angelegt werden", path_of(name).c_str());
    // mkstemp makes the file private; a report is for reading, like the
    // program's other result files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        std::remove(temp.c_str());
        fail("Ausgabedatei %s kann nicht angelegt werden", path_of(name).c_str());
    }
    files_.push_back({name, temp, f});
    return f;
}

void output_dir::finish(std::FILE* f)
{
    for (auto& p : files_) {
        if (p.file != f)
            continue;
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        ok = std::fclose(f) == 0 && ok;
        p.file = nullptr;
        if (!ok)
            fail("Ausgabedatei %s kann nicht vollstaendig geschrieben werden (Platte voll?)",
                 path_of(p.final_name).c_str());
        return;
    }
}

void output_dir::commit()
{
    for (auto& p : files_) {
        if (p.file != nullptr)
            finish(p.file);
    }
    for (auto& p : files_) {
        if (std::rename(p.temp_path.c_str(), path_of(p.final_name).c_str()) != 0)
            fail("Ausgabedatei %s kann nicht angelegt werden", path_of(p.final_name).c_str());
        p.temp_path.clear();
    }
}
