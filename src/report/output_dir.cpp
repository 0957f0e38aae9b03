#include "report/output_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/console.h"

output_dir::output_dir(const std::string& dir) : dir_(dir)
{
    std::error_code ec;
    made_ = std::filesystem::create_directories(dir_, ec);
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail("Ausgabeordner %s kann nicht angelegt werden", dir_.c_str());
    if (::access(dir_.c_str(), W_OK | X_OK) != 0)
        fail("Ausgabeordner %s ist nicht beschreibbar", dir_.c_str());
    // Made for this report, it goes again on an interruption (once empty).
    if (made_)
        slot_ = remove_on_interrupt(dir_);
}

output_dir::~output_dir()
{
    // The temporary files first, then the folder, only when empty.
    files_.clear();
    if (slot_ >= 0)
        forget_on_interrupt(slot_);
    if (made_ && !committed_)
        ::rmdir(dir_.c_str());
}

std::FILE* output_dir::create(const std::string& name)
{
    files_.push_back(std::make_unique<temp_file>(path_of(name), "Ausgabedatei"));
    return files_.back()->get();
}

void output_dir::finish(std::FILE* f)
{
    for (auto& t : files_)
        if (t->get() == f)
            t->flush();
}

void output_dir::commit()
{
    for (auto& t : files_)
        t->flush();
    for (auto& t : files_)
        t->commit();
    files_.clear();
    committed_ = true;
    if (slot_ >= 0)
        forget_on_interrupt(slot_);
    slot_ = -1;
}
