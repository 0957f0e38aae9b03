#include "import/import_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/console.h"
#include "files/dataset_replace.h"
#include "files/output_target.h"
#include "files/temp_files.h"

data_directory::data_directory(const std::string& dir)
{
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::error_code ec;
    for (std::filesystem::path p = path; !p.empty() && !std::filesystem::exists(p, ec);
         p = p.parent_path())
        made_.push_back(p);
    // Named for the interrupt handler before they exist, so that no
    // moment is left in which one is made and not named (removing one
    // not yet made does nothing). The handler removes directories in
    // the order of its table, after the files in them; no temporary
    // file exists yet, so the deepest takes the first place.
    for (const auto& p : made_)
        slots_.push_back(remove_on_interrupt(p.string()));
    std::filesystem::create_directories(path, ec);
    if (ec)
        fail("Datenverzeichnis %s kann nicht angelegt werden", dir.c_str());
}

data_directory::~data_directory()
{
    if (!kept_) {
        for (const auto& p : made_)
            ::rmdir(p.c_str());
    }
    forget();
}

void data_directory::keep()
{
    kept_ = true;
    forget();
}

void data_directory::forget()
{
    for (int slot : slots_)
        forget_on_interrupt(slot);
    slots_.clear();
}

namespace {

void refuse_existing(const outputs& out)
{
    struct stat st {};
    if (::lstat(out.inz.c_str(), &st) == 0)
        fail("%s gibt es schon (sie kann gespeicherte Zentren enthalten); --force "
             "ueberschreibt sie",
             out.inz.c_str());
    if (::lstat(out.ind.c_str(), &st) == 0)
        fail("%s gibt es schon; --force ueberschreibt sie", out.ind.c_str());
}

}  // namespace

dataset_claim::dataset_claim(const import_options& o) : o_(o)
{
    lock_.emplace(o.dats, o.name, dataset_lock::if_missing::allow);
    // A new data set has no parameter file to lock: two imports of the same
    // new name would mix their files. The data directory is locked instead,
    // and the parameter file looked for again under that lock, since another
    // import may just have made it.
    if (!lock_->held()) {
        dir_.emplace(o.dats);
        // A fuzzclust run whose working directory this is holds the same
        // lock, so the message does not guess which of the two it is.
        dir_lock_.emplace(o.dats, ("Datenverzeichnis " + o.dats).c_str(),
                          ("im Datenverzeichnis " + o.dats +
                           " laeuft bereits ein anderer Lauf oder Import")
                              .c_str());
        lock_.reset();
        lock_.emplace(o.dats, o.name, dataset_lock::if_missing::allow);
    }
    // Not even --force renames over a device or a FIFO.
    const outputs out(o);
    for (const std::string* f : {&out.inz, &out.ind, &out.labels, &out.ids, &out.columns})
        check_output_target(*f, *f, {}, "");
    if (!o.force) {
        refuse_half_replaced(o.dats, o.name);
        refuse_existing(out);
    }
}

void dataset_claim::make_directory()
{
    if (!dir_)
        dir_.emplace(o_.dats);
}

void dataset_claim::commit(const import_findings& f, const outputs& out, data_files& files)
{
    temp_file columns(out.columns, "Spaltendatei");
    const std::string json = columns_json(f);
    std::fputs(json.c_str(), columns.get());
    temp_file inz(out.inz, "Parameterdatei");
    std::fprintf(inz.get(), "%d %d %d %d\n", static_cast<int>(f.kept()), o_.c_min, o_.c_max,
                 static_cast<int>(f.written_dim()));

    // Every file written in full before the first rename.
    std::vector<temp_file*> written = files.written();
    written.push_back(&columns);
    written.push_back(&inz);
    std::vector<std::string> gone;
    if (!files.labels)
        gone.push_back(out.labels);
    replace_dataset(o_.dats, o_.name, written, gone);
    dir_->keep();
}
