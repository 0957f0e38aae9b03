// The command line of fuzzclust-import, read with CLI11. CLI11 only splits
// the words; every check and message is the program's own (German), and the
// usage text is written here rather than generated.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "import/dialect.h"

// How the written values are scaled, column by column.
enum class scaling {
    none,    // as read
    z,       // (value - mean) / sample standard deviation
    minmax,  // (value - minimum) / (maximum - minimum)
    robust,  // (value - median) / (MAD * 1.482602218505602)
};

struct import_options {
    std::string file;                   // the CSV file, "-" for standard input
    std::string name;                   // the data set name
    std::string dats = "../dats/";      // data directory, ends in '/'
    dialect_options dialect;            // delimiter, header line, decimal sign
    line_rules lines;                   // --skip-lines, --comment
    std::vector<std::string> columns;   // names or 1-based numbers, in the order given
    std::vector<std::string> skip;
    std::optional<std::string> label;
    std::optional<std::string> id;      // --id: the records' ids for NAME.ids
    bool drop_missing = false;          // --missing drop
    scaling scale = scaling::none;      // --scale, --standardize (z)
    std::string scale_option;           // as given, for messages: "--scale z", "--standardize"
    // --components: the first `components` principal axes replace the
    // columns, or (components_share > 0) the fewest that keep that share of
    // the variance; 0 and 0: no rotation.
    int components = 0;
    double components_share = 0.0;      // from P%, as a fraction (0, 1]
    std::string components_option;      // as given, for messages
    int c_min = 2;
    int c_max = 5;
    bool force = false;
    bool help = false;
};

extern const char* const IMPORT_USAGE;

// Reads the command line; a bad one stops with a run_error. The cluster
// range is checked against the program's limits by the caller.
import_options parse_options(int argc, char** argv);

// The delimiter a --delimiter word names (",", ";", "|", "tab"); another
// word stops with a run_error.
char delimiter_from(const std::string& word);

namespace CLI {
class App;
class ParseError;
}

// The options by which both companions read a CSV file: --delimiter,
// --header/--no-header, --decimal-comma/--decimal-point, --missing.
struct csv_words {
    std::optional<std::string> delimiter;
    std::string missing = "refuse";
    bool header = false, no_header = false, comma = false, point = false;

    // Registers them with `app`, which only splits the words.
    void add_to(CLI::App& app);
    // Checks them and sets the dialect and whether records with a missing
    // value are dropped.
    void apply(dialect_options& dialect, bool& drop_missing) const;
};

// A flag takes no value: CLI11 would read --force=no as "off" and refuse
// --force=x in English. Stops on the first of `flags` given with one.
void refuse_flag_values(int argc, char** argv, std::span<const char* const> flags);

// CLI11's own messages are English; the few it can raise for a companion
// are said in German, naming the option they concern.
[[noreturn]] void refuse_parse_error(const CLI::ParseError& e, const char* program);
