/*
 * Decides whether an output name may be taken before anything is written there. The caller gathers
 * the files to protect, for a data set through dataset_kept_files, and hands them to
 * check_output_target, which first looks at what stands at the path and then at the name itself.
 * Files and folders are compared by device and inode, so a different spelling or a link does not
 * hide a match.
 */
#include "files/output_target.h"

#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "base/console.h"
#include "base/run_state.h"

namespace {

// The suffixes of a data set's own files after its name, beside the result
// files "c<count>.mem" and "c<count>.zen".
constexpr std::string_view OWN_SUFFIXES[] = {".inz", ".ind", ".labels", ".ids", ".columns",
                                             ".import"};

bool result_suffix(std::string_view rest)
{
    // "c12.mem" leaves "12.mem", then two digits and ".mem": accepted. "c.mem" has no digit and
    // "c123.mem" has three, so both are refused.
    if (!rest.starts_with('c'))
        return false;
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])))
        ++digits;
    rest.remove_prefix(digits);
    return digits >= 1 && digits <= 2 && (rest == ".mem" || rest == ".zen");
}

// Whether `file` (a name without folder) is a name some data set's own
// file could have: any name before one of the suffixes.
bool dataset_file_name(std::string_view file)
{
    for (std::string_view s : OWN_SUFFIXES)
        if (file.size() > s.size() && file.ends_with(s))
            return true;
    // Every 'c' is tried, as the data set's name may hold some itself: in "abcc3.mem" the first
    // fails and the second matches. Starting at 1 keeps at least one character for the name.
    for (std::size_t at = 1; at < file.size(); ++at)
        if (file[at] == 'c' && result_suffix(file.substr(at)))
            return true;
    return false;
}

const char* kind_of(mode_t mode)
{
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "ein Geraet";
    if (S_ISFIFO(mode))
        return "eine FIFO";
    if (S_ISSOCK(mode))
        return "ein Socket";
    if (S_ISDIR(mode))
        return "ein Ordner";
    return "keine gewoehnliche Datei";
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string folder_of(const std::string& path)
{
    // "x.csv" gives ".", "/x.csv" gives "/", and "../dats/x.csv" gives "../dats".
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<kept_file> dataset_kept_files(const std::string& dats, const std::string& name)
{
    std::vector<std::string> suffixes(std::begin(OWN_SUFFIXES), std::end(OWN_SUFFIXES));
    for (int c = 1; c <= MAX_CLUST; ++c)
        for (const char* kind : {".mem", ".zen"})
            suffixes.push_back(std::string(1, 'c').append(std::to_string(c)).append(kind));
    std::vector<kept_file> kept;
    struct stat st {};
    for (const std::string& s : suffixes) {
        const std::string path = dats + "/" + name + s;
        if (::stat(path.c_str(), &st) == 0)
            kept.push_back({path, "die Datei " + path + " des Datensatzes " + name});
    }
    return kept;
}

void check_output_target(const std::string& path, const std::string& named,
                         std::span<const kept_file> kept, const std::string& dats)
{
    struct stat at {};
    // lstat sees the link itself, so a link to nothing still counts as present; with plain stat it
    // would look like a free name.
    if (::lstat(path.c_str(), &at) == 0) {
        // A link is followed to what it names; one to nothing only goes.
        struct stat target = at;
        const bool resolved = !S_ISLNK(at.st_mode) || ::stat(path.c_str(), &target) == 0;
        if (resolved && !S_ISREG(target.st_mode))
            fail("%s ist %s, keine gewoehnliche Datei; die Ausgabe geht nur in eine "
                 "gewoehnliche Datei (einen anderen Namen angeben)",
                 named.c_str(), kind_of(target.st_mode));
        struct stat other {};
        // stat follows links on the kept side too, and a kept file that has vanished is passed
        // over.
        for (const kept_file& k : kept)
            if (resolved && ::stat(k.path.c_str(), &other) == 0 && same_file(target, other))
                fail("%s ist %s (dieselbe Datei); einen anderen Namen angeben", named.c_str(),
                     k.what.c_str());
    }
    const std::size_t slash = path.find_last_of('/');
    const std::string_view file =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // Stands outside the lstat block because the name alone matters: a new file called like a data
    // set's would later be taken for one.
    if (!dats.empty() && dataset_file_name(file) && names_file_in(path, dats))
        fail("%s traegt im Datenverzeichnis %s den Namen einer Datei eines Datensatzes; einen "
             "anderen Namen angeben",
             named.c_str(), dats.c_str());
}

bool names_file_in(const std::string& path, const std::string& dir)
{
    // The file itself need not exist, but when either folder cannot be examined the answer is
    // false.
    struct stat a {}, b {};
    return ::stat(folder_of(path).c_str(), &a) == 0 && ::stat(dir.c_str(), &b) == 0 &&
           same_file(a, b);
}
