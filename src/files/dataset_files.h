// The data set's text files and the two scratch files of a run: the
// parameter file ".inz" (header, stored centre models, appended rows), the
// data file ".ind", "data.zx" (rows of dim doubles) and "data.zw" (rows of
// n_clust weights). Every value read is checked; nothing unread is used.
#pragma once

#include <cstddef>
#include <string_view>

#include "files/text_reader.h"
#include "base/run_state.h"
#include "base/trace.h"

constexpr const char* DATA_FILE = "data.zx";
constexpr const char* WEIGHT_FILE = "data.zw";
constexpr int HEADER_FIELD_WIDTH = 5;  // fields 2 to 4 of the header are at most 5 characters

// Reads n_data, c_min, c_max and dim from the first four tokens.
void read_header(dataset_header& header, text_reader& in);

// Refuses a header (its four values) that the fixed arrays cannot hold;
// the messages name `file`, the parameter file the header belongs to.
void check_header_limits(int n_data, int c_min, int c_max, int dim, const char* file);

// Number of models a run uses: c_min + ... + c_max (0 for an empty range).
int models_needed(int c_min, int c_max);

// Reads `count` models of dim values each into models[d][q].
void read_model_rows(run_state& rs, text_reader& in, int count);

// A parameter file open for reading, named by its path: the header is read
// and checked against the limits on opening, the stored models on request,
// so that a caller can report the header before the models are read.
class parameter_file {
public:
    parameter_file(run_state& rs, const char* path);

    // The models of every count from c_min to c_max into models[d][q].
    void read_models(run_state& rs);

private:
    text_file file_;
};

// Converts the data file into "data.zx"; a short write traces its line
// into `out` before the stop.
void convert_data(run_state& rs, const trace& out);

// The same from the data file at `source`, wherever it lives. The text is
// read a window at a time and parsed on rs.n_threads workers in pieces of
// about `piece_bytes`; data.zx, the messages and their order are the same
// for any number of workers and any piece size.
void convert_data_from(run_state& rs, const char* source, const trace& out,
                       std::size_t piece_bytes = number_windows::PIECE_BYTES);

// Writes the all-ones "data.zw" for n_clust and sets every n_i to n_data.
void seed_weights(run_state& rs);

// Stores the models of a search over c_min .. c_max, models[d][0 ..
// total - 1], in the parameter file: one row each (dim values, "%3.10e "
// each, then a line feed), all rows in one write that reaches the file
// whole or not at all, so a search that stops early leaves none of its set.
// A file holding fewer model values than one whole set for these counts
// (the file start mode 1 refuses) first loses them: it is replaced by its
// header line and the new rows, so the new set is the one start mode 1
// reads. Any other file keeps its bytes and gains the rows at its end.
void store_models(run_state& rs, int c_min, int c_max);

// Where the rows of a new set go in a parameter file whose text is `text`,
// for a set of `values` model values: npos when the file already holds a
// whole set (the rows are appended), otherwise the length of the part that
// stays, its header line (a model value standing on that line does not
// stay).
std::size_t kept_before_new_set(std::string_view text, int values);
