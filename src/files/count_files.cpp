/*
 * Joins a data set's name, the letter c, a count and an ending into one file name, and takes such
 * a name apart again. The helpers for single kinds of file differ only in the ending they hand to
 * count_file_name, which gets everything behind the name from count_suffix. Splitting runs the
 * other way: split_count_file strips the name and leaves the rest to split_count_suffix.
 */
#include "files/count_files.h"

#include <cctype>
#include <charconv>

std::string count_suffix(int n_clust, std::string_view ending)
{
    std::string s = "c";
    s += std::to_string(n_clust);
    s += ending;
    return s;
}

std::string count_file_name(std::string_view name, int n_clust, std::string_view ending)
{
    std::string s(name);
    s += count_suffix(n_clust, ending);
    return s;
}

std::string count_file_pattern(std::string_view name, std::string_view ending)
{
    std::string s(name);
    // Spelled out apart from count_suffix, so a change to the form there has to be made here too.
    s += "c<c>";
    s += ending;
    return s;
}

std::string mem_name(std::string_view name, int n_clust)
{
    return count_file_name(name, n_clust, count_ending::MEM);
}

std::string state_name(std::string_view name, int n_clust)
{
    return count_file_name(name, n_clust, count_ending::STATE);
}

std::string memberships_name(std::string_view name, int n_clust, bool gzip)
{
    return count_file_name(name, n_clust,
                           gzip ? count_ending::MEMBERSHIPS_GZ : count_ending::MEMBERSHIPS);
}

std::string csv_name(std::string_view name, int n_clust)
{
    return count_file_name(name, n_clust, count_ending::MEMBERSHIPS);
}

std::string model_file_name(std::string_view name, int n_clust)
{
    return count_file_name(name, n_clust, count_ending::MODEL);
}

std::string classes_name(std::string_view name, int n_clust)
{
    return count_file_name(name, n_clust, count_ending::CLASSES);
}

std::optional<count_file_part> split_count_suffix(std::string_view suffix)
{
    if (!suffix.starts_with('c'))
        return std::nullopt;
    // Counts the digits behind the letter: "c12.mem" gives 2, so n_clust becomes 12 and rest
    // ".mem".
    std::size_t digits = 0;
    while (1 + digits < suffix.size() &&
           std::isdigit(static_cast<unsigned char>(suffix[1 + digits])))
        ++digits;
    // No count has more than two digits (MAX_CLUST).
    if (digits < 1 || digits > 2)
        return std::nullopt;
    count_file_part part;
    std::from_chars(suffix.data() + 1, suffix.data() + 1 + digits, part.n_clust);
    // A view into the caller's text, which must outlive the returned part.
    part.rest = suffix.substr(1 + digits);
    return part;
}

std::optional<count_file_part> split_count_file(std::string_view file, std::string_view name)
{
    if (!file.starts_with(name))
        return std::nullopt;
    return split_count_suffix(file.substr(name.size()));
}
