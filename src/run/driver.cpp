#include "run/driver.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/count.h"
#include "cluster/method.h"
#include "files/count_files.h"
#include "files/count_state.h"
#include "files/dataset_files.h"
#include "files/dataset_lock.h"
#include "files/model_file.h"
#include "files/paths.h"
#include "files/result_files.h"
#include "base/console.h"
#include "base/trace.h"
#include "base/workers.h"
#include "run/spread_run.h"
#include "search/center_search.h"
#include "spread/counts.h"
#include "spread/link.h"
#include "spread/records.h"

namespace {

constexpr const char* USAGE =
    "Aufruf: fuzzclust <datensatz> <verfahren> <startmodus>\n"
    "   oder fuzzclust            (fragt die drei Angaben interaktiv ab)\n"
    "  datensatz   Name der Dateien <datensatz>.inz und <datensatz>.ind in ../dats/,\n"
    "              1 bis 19 Zeichen, ohne / und \\\n"
    "  verfahren   0 FCM, 1 AGG, 2 FCM & AGG\n"
    "  startmodus  0 Zentren suchen (und an <datensatz>.inz anhaengen),\n"
    "              jede andere ganze Zahl: gespeicherte Zentren einlesen\n";

void set_dataset(run_state& rs, const char* name)
{
    std::snprintf(rs.dataset, sizeof rs.dataset, "%s", name);
}

void command_line_choices(run_state& rs, char** argv, int& method)
{
    check_dataset_name(argv[1]);
    if (!parse_int_word(argv[2], method))
        fail("Clusterverfahren '%s' ist keine ganze Zahl: 0 (FCM), 1 (AGG) oder 2 (FCM & AGG)",
             printable(argv[2]).c_str());
    check_method(method);
    int start = 0;
    if (!parse_int_word(argv[3], start))
        fail("Startmodus '%s' ist keine ganze Zahl: 0 sucht die Zentren, jede andere ganze Zahl "
             "liest sie aus der Parameterdatei",
             printable(argv[3]).c_str());
    set_dataset(rs, argv[1]);
    rs.read_models = start != 0;
    say("\nDatensatz %s.ind\nClusterverfahren %s\n%s\n\n", rs.dataset, METHOD_NAMES[method],
        rs.read_models ? "Zentren werden eingelesen" : "Zentren werden gesucht");
}

// Reads one integer answer; a non-number is refused and the question asked
// again. Returns false when the question must be asked again.
bool integer_answer(int& value, const char* what)
{
    answer a = read_int(stdin, value);
    if (a == answer::end)
        fail("Eingabe endet, %s fehlt", what);
    if (a == answer::bad) {
        say("Ungueltige Eingabe: %s ist eine ganze Zahl. Bitte noch einmal.\n", what);
        discard_line(stdin);
        return false;
    }
    return true;
}

void interactive_choices(run_state& rs, int& method)
{
    for (;;) {
        say("<dateiname?>.* <FCM 0 AGG 1 FCM & AGG 2> ");
        char word[MAX_NAME_LEN + 1];
        answer a = read_word(stdin, word, sizeof word);
        if (a == answer::end)
            fail("Eingabe endet vor dem Datensatznamen");
        if (a == answer::bad)
            fail("Datensatzname '%s...' ist laenger als %d Zeichen", printable(word).c_str(),
                 MAX_NAME_LEN);
        check_dataset_name(word);
        set_dataset(rs, word);
        if (integer_answer(method, "das Clusterverfahren"))
            break;
    }
    check_method(method);
    int start = 0;
    do {
        say("Zentren suchen (0) oder einlesen (1) ? ");
    } while (!integer_answer(start, "der Startmodus"));
    rs.read_models = start != 0;
}

// Whether standard input's buffer already holds a character, so that the
// pause takes it and goes on at once (the line end of the last answer).
bool key_buffered()
{
#ifdef __GLIBC__
    return stdin->_IO_read_ptr < stdin->_IO_read_end;
#else
    return false;
#endif
}

// One pause: reads one character from standard input and discards it;
// returns at once at the end of input. Every pause of a run is one call.
// At a terminal it says what it waits for, on standard error, so that
// standard output stays what a run without a terminal shows; not when it
// will not wait.
void wait_key()
{
    flush_console();
    if (::isatty(STDIN_FILENO) == 1 && !key_buffered()) {
        std::fputs("Weiter mit der Eingabetaste ...\n", stderr);
        std::fflush(stderr);
    }
    std::getchar();
}

void read_parameter_file(run_state& rs)
{
    parameter_file inz(rs, make_path(rs.dataset, ".inz").c_str());
    say("\nParameter aus %s.inz:\nAnzahl der Daten %d\nDimensionen %d\nCluster %d-%d\n",
        rs.dataset, rs.n_data, rs.dim, rs.c_min, rs.c_max);
    if (!rs.read_models)
        return;
    say("\nEinlesen der Modelle mit");
    for (int c = rs.c_min; c <= rs.c_max; ++c) {
        if (c == rs.c_min)
            say(" %d", c);
        else if (c < rs.c_max)
            say(", %d", c);
        else
            say(" und %d", c);
    }
    say(" Zentren... OK\n");
    inz.read_models(rs);
}

// `ranks`: the other ranks holding shares of the records, or null.
void cluster_count_loop(run_state& rs, int method, pass_pause pause, record_ranks* ranks)
{
    count_steps steps(rs, method, pause, trace::console(),
                      ranks != nullptr ? ranks->relay() : nullptr);
    // The data set is locked: its digest holds for every count. Without
    // one the run goes on as ever, only without the report's shortcut.
    std::string digest;
    try {
        digest = dataset_digest(make_path(rs.dataset, ""), rs.n_threads);
    } catch (const run_error&) {
    }
    for (int c = rs.c_min; c <= rs.c_max; ++c) {
        if (ranks != nullptr)
            ranks->begin_count(c);
        const count_outcome done = show_count(rs, steps, c);
        if (ranks != nullptr)
            ranks->gather_weights(c);
        wait_key();
        write_results(rs);
        if (!digest.empty())
            write_count_state(make_path(rs.dataset, count_suffix(c, count_ending::STATE).c_str()),
                              state_of_count(rs, method, runs_agg(method), done.fcm_passes,
                                             done.agg_passes, done.fhv, digest));
    }
    steps.close();
    if (ranks != nullptr)
        ranks->finish();
}

void run_steps(run_state& rs, int argc, char** argv, idle_ranks& others)
{
    rs.n_threads = worker_count_from_env();
    const std::optional<spread_kind> kind = spread_kind_from_env();
    const bool interactive = argc == 1;
    // An interactive run pauses inside the passes: it stays here.
    if (interactive)
        others.release();
    int method = 0;
    // One run per working directory: the scratch files there are the run's own.
    const directory_lock lock(".", "Arbeitsverzeichnis",
                              "im Arbeitsverzeichnis laeuft bereits ein anderer Lauf");
    if (interactive)
        interactive_choices(rs, method);
    else
        command_line_choices(rs, argv, method);
    // Before anything of the data set is read or written.
    dataset_lock data_lock(DATA_DIR, rs.dataset);
    check_results_writable(DATA_DIR);
    read_parameter_file(rs);
    // Takes the line end behind the last answer, so that the first pass
    // header waits for a fresh key.
    if (interactive)
        wait_key();
    convert_data(rs, trace::console());
    // A single count has only its records to spread.
    const bool records = kind ? *kind == spread_kind::records : rs.c_min == rs.c_max;
    if (!records && rs.c_min < rs.c_max) {
        if (const spread_link* link = others.take()) {
            spread_counts(rs, method, *link, wait_key);
            return;
        }
    }
    std::unique_ptr<record_ranks> ranks;
    if (records) {
        if (const spread_link* link = others.take())
            ranks = std::make_unique<record_ranks>(
                rs, *link, rank_payload(rs, method, spread_kind::records));
    }
    others.release();
    if (!rs.read_models) {
        search_centres(whole_search(rs), trace::console()).copy_into(rs);
        // The whole set at once: an interrupted search leaves none of it.
        store_models(rs, rs.c_min, rs.c_max);
        wait_key();
    }
    cluster_count_loop(rs, method, {interactive ? pauses::every_pass : pauses::none, wait_key},
                       ranks.get());
}

}  // namespace

int run_program(run_state& rs, int argc, char** argv, const spread_link* link)
{
    idle_ranks others(link);
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        say("%s", USAGE);
        std::fflush(stdout);
        return 0;
    }
    if (argc == 2 || argc == 3) {
        say("Fehler: drei Angaben erwartet, %d erhalten\n%s", argc - 1, USAGE);
        std::fflush(stdout);
        return 1;
    }
    int status = 0;
    try {
        run_steps(rs, argc, argv, others);
    } catch (const run_error& e) {
        // Start the message on a line of its own once anything was printed.
        const bool spoken = argc == 1 || rs.dataset[0] != '\0';
        say("%s%s\n", spoken ? "\n" : "", e.what());
        status = 1;
    } catch (const std::bad_alloc&) {
        say("\nFehler: nicht genug Arbeitsspeicher\n");
        status = 1;
    }
    std::fflush(stdout);
    return status;
}
