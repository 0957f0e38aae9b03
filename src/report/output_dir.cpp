#include "report/output_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/console.h"
#include "base/signals.h"
#include "files/count_files.h"
#include "files/output_target.h"

namespace {

// Whether `file` is one of the files a report on data set `name` writes:
// "summary.csv", "index.html" and the memberships, model and classes
// files of each count.
bool report_file(std::string_view file, std::string_view name)
{
    if (file == "summary.csv" || file == "index.html")
        return true;
    const auto part = split_count_file(file, name);
    return part && (part->rest == count_ending::MEMBERSHIPS ||
                    part->rest == count_ending::MEMBERSHIPS_GZ || part->rest == count_ending::MODEL ||
                    part->rest == count_ending::CLASSES);
}

// Why no folder stands at a path whose status `st` lstat gave (zeroed
// when it gave none); `err` is the error of making it.
const char* why_no_folder(const struct stat& st, int err)
{
    if (S_ISLNK(st.st_mode))
        return "dort steht eine symbolische Verknuepfung; den Ordner selbst angeben (die "
               "Verknuepfung wird nicht verfolgt)";
    if (S_ISREG(st.st_mode))
        return "dort steht eine Datei; einen anderen Ordner angeben";
    if (st.st_mode != 0)
        return "dort steht etwas anderes als ein Ordner; einen anderen Ordner angeben";
    switch (err) {
    case EACCES:
    case EPERM: return "keine Berechtigung im Ordner darueber";
    case EROFS: return "das Dateisystem ist nur lesbar";
    case ENOSPC:
    case EDQUOT: return "die Platte ist voll";
    case ENOTDIR: return "ein Teil des Pfades ist kein Ordner";
    case ENAMETOOLONG: return "der Pfad ist zu lang";
    default: return "das System verweigert es";
    }
}

}  // namespace

output_dir::output_dir(const std::string& dir, const std::string& name) : dir_(dir)
{
    std::error_code ec;
    made_ = std::filesystem::create_directories(dir_, ec);
    try {
        struct stat st {};
        if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            fail("Ausgabeordner %s kann nicht angelegt werden: %s", dir_.c_str(),
                 why_no_folder(st, ec.value()));
        if (::access(dir_.c_str(), W_OK | X_OK) != 0)
            fail("Ausgabeordner %s ist nicht beschreibbar", dir_.c_str());
        const std::string what = "Ausgabeordner " + dir_;
        const std::string busy = "in den Ausgabeordner " + dir_ + " schreibt bereits ein anderer Bericht";
        lock_ = std::make_unique<directory_lock>(dir_, what.c_str(), busy.c_str());
        // Made for this report, it goes again on an interruption (once empty).
        if (made_)
            slot_ = remove_on_interrupt(dir_);
    } catch (...) {
        if (made_)
            ::rmdir(dir_.c_str());
        throw;
    }
    remove_leftover_temps_if(dir_, [&](std::string_view file) { return report_file(file, name); });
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
    const std::string path = path_of(name);
    check_output_target(path, "Ausgabedatei " + path, {}, "");
    files_.push_back(std::make_unique<temp_file>(path, "Ausgabedatei"));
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
        t->finish();
    {
        // All files renamed, or (a signal before) none: never an old
        // report's files mixed with this one's.
        const cleanup_signals_held held;
        for (auto& t : files_)
            t->rename_over();
        committed_ = true;
        if (slot_ >= 0)
            forget_on_interrupt(slot_);
        slot_ = -1;
    }
    files_.clear();
}
