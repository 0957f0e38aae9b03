#include "import/importer.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "base/console.h"
#include "files/dataset_files.h"
#include "files/paths.h"
#include "import/column_choice.h"
#include "import/column_scales.h"
#include "import/csv_input.h"
#include "import/dialect.h"
#include "import/import_commit.h"
#include "import/import_files.h"
#include "import/import_options.h"
#include "import/import_plan.h"
#include "import/import_summary.h"
#include "import/principal_components.h"
#include "import/record_passes.h"

void read_dialect(plan& p, csv_input& in)
{
    const dialect d = guess_dialect(in, p.options.dialect);
    p.delimiter = d.delimiter;
    p.decimal_comma = d.decimal_comma;
    p.header = d.header;
    p.fields = d.fields;
    p.header_fields = d.header_fields;
    for (std::size_t j = 0; j < p.fields; ++j)
        p.cols.push_back(column{column_name(d, static_cast<int>(j)), static_cast<int>(j) + 1});
    p.row_names = d.row_names;
}

namespace {

// The header's limits, with the program's own messages, for the data as
// far as it is known.
void check_size(const import_options& o, const outputs& out, long long n_data, std::size_t dim)
{
    check_header_limits(static_cast<int>(n_data), o.c_min, o.c_max,
                        static_cast<int>(std::min<std::size_t>(dim, INT_MAX)), out.inz.c_str());
}

void import_dataset(const import_options& o)
{
    check_dataset_name(o.name.c_str());
    const outputs out(o);
    // The centre search's own limit is the run's matter: the import writes
    // no centres.
    check_size(o, out, 1, 1);

    // Opened before any lock is taken: the file is refused at once when it
    // is not a regular one (a FIFO would wait for a writer).
    csv_input in(o.file, o.lines);
    dataset_claim claim(o);

    plan p(o);
    p.source = in.path();
    read_dialect(p, in);
    const column_roles roles = resolve_columns(p);
    claim.make_directory();
    // Standard input and gzip are read once; later passes read the copy.
    in.spool_into(o.dats);

    // The first pass writes the files already, on its guess of the used
    // columns (scaled values need the statistics first, components the
    // covariances too).
    const bool scaled = o.scale != scaling::none;
    const bool rotated = o.components > 0 || o.components_share > 0.0;
    const bool rewritten = scaled || rotated;
    data_files files{out, roles.label >= 0, {}, {}, {}, o.dats, roles.id >= 0, {}};
    if (!rewritten)
        files.open();
    const survey cells = survey_records(p, roles, in, rewritten ? nullptr : &files);
    const column_choice choice = choose_columns(p, roles, cells.counts);
    check_size(o, out, cells.records, choice.used.size());
    check_component_count(o, choice.used.size());

    // When the guess failed, a second pass takes the records.
    const kept_pass pass(p, roles, choice.used, cells.records);
    const kept_records taken = cells.taken && cells.guessed == choice.used
                                   ? *cells.taken
                                   : take_records(pass, in, rewritten ? nullptr : &files);
    const long long kept = cells.records - taken.dropped.count;
    if (kept == 0)
        fail("%s: alle %lld Datensaetze haben fehlende Werte", p.source.c_str(), cells.records);
    const std::vector<column_scale> scales = scale_columns(p, choice.used, taken, kept, pass, in);
    const column_rotation rotation =
        rotated ? principal_components(p, taken, kept, scales, pass, in) : column_rotation{};
    if (rewritten)
        write_scaled(pass, in, scaled, scales, rotation, files);
    check_size(o, out, kept, rotated ? rotation.count() : choice.used.size());

    // What was read is printed before anything is renamed: a standard
    // output that cannot be written stops the import with the data set
    // unchanged. What was written follows the renames.
    const import_findings found{p, roles, cells, choice, taken, scales, rotation};
    const id_findings ids_found =
        files.ids_seen ? files.ids_seen->finish() : id_findings{};
    print_reading(found, out);
    flush_console();
    claim.commit(found, out, files);
    print_written(found, out);
    for (const std::string& w : id_warnings(ids_found, out.ids))
        warn("%s", w.c_str());
}

}  // namespace

int run_import(int argc, char** argv)
{
    return status_of([&] {
        const import_options o = parse_options(argc, argv);
        if (o.help)
            say("%s", IMPORT_USAGE);
        else
            import_dataset(o);
    });
}
