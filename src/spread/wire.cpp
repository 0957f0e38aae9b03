/*
 * Carries a run's set-up from rank 0's state into that of another rank, and words the failure
 * lines. setup_of and put_setup work on the sending side, get_setup and apply_setup on the
 * receiving side; the check in get_setup has to come before apply_setup, which divides by the
 * dimension and writes into a fixed table.
 */
#include "spread/wire.h"

#include <cstdio>

#include "files/dataset_files.h"

namespace {

constexpr const char* FAILURE_PREFIX = "Fehler: ";

}  // namespace

run_setup setup_of(const run_state& rs, int method)
{
    run_setup st;
    st.name = rs.dataset;
    st.method = method;
    st.search = !rs.read_models;
    st.n_data = rs.n_data;
    st.dim = rs.dim;
    st.c_min = rs.c_min;
    st.c_max = rs.c_max;
    if (rs.read_models)
        st.models = rows_of(rs.models, 0, models_needed(rs.c_min, rs.c_max), rs.dim);
    return st;
}

void put_setup(packer& p, const run_setup& st)
{
    // The fields carry no names, so get_setup must read them in exactly this order.
    p.put(st.name).put(st.method).put(st.search).put(st.n_data).put(st.dim).put(st.c_min);
    p.put(st.c_max).put(st.models);
}

run_setup get_setup(unpacker& u)
{
    run_setup st;
    u.get(st.name);
    u.get(st.method);
    u.get(st.search);
    u.get(st.n_data);
    u.get(st.dim);
    u.get(st.c_min);
    u.get(st.c_max);
    u.get(st.models);
    // The dimension is tested first because the later terms divide by it; the last term bounds the
    // rows that apply_setup writes.
    if (st.dim < 1 || st.dim > MAX_DIM ||
        st.models.size() % static_cast<std::size_t>(st.dim) != 0 ||
        st.models.size() / static_cast<std::size_t>(st.dim) > MAX_MODELS)
        fail("MPI: Einrichtung mit %d Dimensionen und %zu Modellwerten passt nicht", st.dim,
             st.models.size());
    return st;
}

void apply_setup(const run_setup& st, run_state& rs)
{
    std::snprintf(rs.dataset, sizeof rs.dataset, "%s", st.name.c_str());
    rs.read_models = !st.search;
    rs.n_data = st.n_data;
    rs.dim = st.dim;
    rs.c_min = st.c_min;
    rs.c_max = st.c_max;
    // The row count follows from the size: 12 values at dim 4 are 3 rows, and no values leave the
    // table untouched.
    set_rows(rs.models, 0, static_cast<int>(st.models.size()) / st.dim, st.dim, st.models);
}

std::string without_failure_prefix(const std::string& line)
{
    const std::string prefix = FAILURE_PREFIX;
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
}

std::string rank_failure(int rank, const std::string& what)
{
    return FAILURE_PREFIX + ("Rang " + std::to_string(rank)) + ": " +
           without_failure_prefix(what);
}

std::string count_failure(int rank, int c, const std::string& what)
{
    if (rank == 0)
        return what;
    // The inner parentheses make a std::string first, as two C strings cannot be added. Rank 2
    // failing count 5 with "Fehler: x" gives "Fehler: Rang 2 (Clusterzahl 5): x".
    return FAILURE_PREFIX + ("Rang " + std::to_string(rank)) + " (Clusterzahl " +
           std::to_string(c) + "): " + without_failure_prefix(what);
}
