// What both programs send between their ranks: the set-up of a run, tables
// of centres as rows, and the "Fehler: " lines of a rank's failure.
#pragma once

#include <string>
#include <vector>

#include "base/run_state.h"
#include "spread/packing.h"

// What every rank knows of the run before its first count.
struct run_setup {
    std::string name;
    int method = 0;
    bool search = false;  // the centres are searched per count, not read
    int n_data = 0, dim = 0, c_min = 0, c_max = 0;
    std::vector<double> models;  // the read models, [q * dim + d]; none when searched
};

run_setup setup_of(const run_state& rs, int method);
void put_setup(packer& p, const run_setup& st);
run_setup get_setup(unpacker& u);

// The run state of a rank other than 0: the set-up's name, sizes and models.
void apply_setup(const run_setup& st, run_state& rs);

// Rows first .. first + count - 1 of a table of centres, dim values each
// ([i * dim + d]), and back.
template <int COLUMNS>
std::vector<double> rows_of(const double (&table)[MAX_DIM][COLUMNS], int first, int count,
                            int dim)
{
    std::vector<double> v;
    for (int i = 0; i < count; ++i)
        for (int d = 0; d < dim; ++d)
            v.push_back(table[d][first + i]);
    return v;
}

template <int COLUMNS>
void set_rows(double (&table)[MAX_DIM][COLUMNS], int first, int count, int dim,
              const std::vector<double>& rows)
{
    for (int i = 0; i < count; ++i)
        for (int d = 0; d < dim; ++d)
            table[d][first + i] = rows[static_cast<std::size_t>(i * dim + d)];
}

// A "Fehler: " line without its prefix, to be put into another one; any
// other text as it is.
std::string without_failure_prefix(const std::string& line);

// The failure of a rank other than 0 outside any count: "Fehler: Rang r: ...".
std::string rank_failure(int rank, const std::string& what);

// The failure of count c names the rank it ran on, unless that is rank 0,
// whose lines are those of one process.
std::string count_failure(int rank, int c, const std::string& what);
