#include "report/scratch_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/tokens.h"
#include "files/temp_files.h"

namespace fs = std::filesystem;

namespace {

// Every file the engine may make in work/.
constexpr const char* SCRATCH_FILES[] = {"data.zx", "data.zw", "sum5.zw", "out1.zx", "out2.zx"};

// Whether a message names a file as the engine sees it from work/: a
// scratch file or the searched parameter file, as a word of its own.
bool names_tree_file(std::string_view text)
{
    auto named = [&](std::string_view file) {
        for (std::size_t at = text.find(file); at != std::string_view::npos;
             at = text.find(file, at + 1))
            if (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\''))
                return true;
        return false;
    };
    for (const char* f : SCRATCH_FILES)
        if (named(f))
            return true;
    return named("../dats/");
}

// A path as a message shows it: whole, every byte that is not printable
// ASCII escaped as printable() does (which alone would cut it at 40 bytes).
std::string shown_path(std::string_view path)
{
    constexpr std::size_t PIECE = 40;
    std::string shown;
    for (std::size_t at = 0; at < path.size(); at += PIECE)
        shown += printable(path.substr(at, PIECE));
    return shown;
}

}  // namespace

fs::path private_temp_dir()
{
    const char* env = std::getenv("TMPDIR");
    const std::string given = env != nullptr && *env != '\0' ? env : "/tmp";
    std::error_code ec;
    const fs::path dir = fs::absolute(given, ec);
    struct stat st {};
    if (ec || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail("TMPDIR '%s' ist kein Verzeichnis; dort legt der Bericht sein privates "
             "Arbeitsverzeichnis an",
             shown_path(given).c_str());
    return dir.lexically_normal();
}

scratch_tree::scratch_tree()
{
    const fs::path base = private_temp_dir();
    std::string made = (base / "fuzzclust-report-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr)
        fail("privates Arbeitsverzeichnis unter %s kann nicht angelegt werden",
             shown_path(base.string()).c_str());
    root_ = made;
    // Named for the interrupt handler before anything is made inside:
    // files first, then the directories from the inside out, the order in
    // which the handler removes them.
    try {
        for (const char* f : SCRATCH_FILES)
            slots_.push_back(remove_on_interrupt((root_ / "work" / f).string()));
        for (const char* d : {"work", "dats"})
            slots_.push_back(remove_on_interrupt((root_ / d).string()));
        slots_.push_back(remove_on_interrupt(root_.string()));
    } catch (...) {
        for (int s : slots_)
            forget_on_interrupt(s);
        ::rmdir(root_.c_str());
        throw;
    }
    if (::mkdir((root_ / "dats").c_str(), 0700) != 0 ||
        ::mkdir((root_ / "work").c_str(), 0700) != 0) {
        remove_tree();
        fail("privates Arbeitsverzeichnis %s kann nicht angelegt werden",
             shown_path(root_.string()).c_str());
    }
}

scratch_tree::~scratch_tree()
{
    remove_tree();
}

void scratch_tree::remove_tree()
{
    if (home_ >= 0) {
        if (::fchdir(home_) != 0) {
            // Nowhere to return to; the tree is removed all the same.
        }
        ::close(home_);
        home_ = -1;
    }
    // Removed while still in the interrupt table: a signal meanwhile
    // removes what is left.
    std::error_code ec;
    fs::remove_all(root_, ec);
    for (int s : slots_)
        forget_on_interrupt(s);
    slots_.clear();
}

void scratch_tree::enter()
{
    home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || ::chdir((root_ / "work").c_str()) != 0)
        fail("privates Arbeitsverzeichnis %s kann nicht benutzt werden",
             shown_path(root_.string()).c_str());
}

void scratch_tree::stop(const run_error& e) const
{
    if (home_ < 0 || !names_tree_file(e.what()))
        throw e;
    throw run_error(std::string(e.what()) + " (im privaten Arbeitsverzeichnis " +
                    shown_path((root_ / "work").string()) + ")");
}
