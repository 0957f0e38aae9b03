// fuzzclust-report: replays a run of every cluster count with the
// program's engine and reports memberships, validity indices and pictures
// for choosing the number of clusters.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>

#include "base/console.h"
#include "base/tokens.h"
#include "cluster/method.h"
#include "files/count_files.h"
#include "files/dataset_lock.h"
#include "files/model_file.h"
#include "files/paths.h"
#include "files/temp_files.h"
#include "report/flat_memberships.h"
#include "report/output_dir.h"
#include "report/page.h"
#include "report/replay.h"
#include "report/scratch_tree.h"
#include "report/summary.h"
#include "spread/counts.h"
#include "spread/link.h"

namespace {

// Records drawn per scatter at most: beyond this a scatter is tens of
// megabytes of SVG per count, more than a browser draws in useful time.
constexpr long MAX_SAMPLE = 100000;

// Standard output is checked before the report's files are renamed into
// place: a summary that cannot be shown stops the run with nothing changed.
void show(const std::string& text)
{
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0 || std::ferror(stdout))
        throw console_error();
}

int report(const report_options& opt, idle_ranks& others)
{
    const std::string out_dir =
        std::filesystem::absolute(opt.out.empty() ? default_report_dir(opt.dats, opt.name)
                                                  : opt.out)
            .lexically_normal()
            .string();
    // The data set's files stay as they are while the report reads them.
    dataset_lock lock(opt.dats + "/", opt.name);
    output_dir out(out_dir, opt.name);
    report_data rd;
    {
        scratch_tree tree;
        try {
            rd = run_replay(opt, out, tree, others);
        } catch (const run_error& e) {
            tree.stop(e);
        }
    }
    note_ineligible_counts(rd);
    if (std::string hint = flat_memberships_hint(rd); !hint.empty())
        rd.notes.push_back(std::move(hint));
    const report_choice choice = choose_count(rd);
    write_summary_csv(rd, choice, out);
    write_page(rd, choice, out);
    show(summary_text(rd, choice) + "\nZugehoerigkeiten: " + out_dir + "/" +
         count_file_pattern(rd.name,
                            rd.gzip ? count_ending::MEMBERSHIPS_GZ : count_ending::MEMBERSHIPS) +
         "\nSeite: " +
         out.path_of("index.html") + "\n");
    out.commit();
    return 0;
}

// The methods as the other programs list them: "0 FCM, 1 AGG, 2 FCM & AGG".
std::string method_list()
{
    std::string list;
    for (int m = 0; m < METHOD_COUNT; ++m)
        list += (m == 0 ? "" : ", ") + std::to_string(m) + " " + METHOD_NAMES[m];
    return list;
}

// In the language and layout of the other programs' help, not CLI11's.
std::string usage(int sample)
{
    return "Aufruf: fuzzclust-report [Optionen] NAME METHOD\n"
           "  spielt fuer den Datensatz NAME jede Clusterzahl von NAME.inz mit dem Verfahren\n"
           "  METHOD (" +
           method_list() +
           ") nach und schreibt je Clusterzahl C die\n"
           "  Zugehoerigkeiten NAMEc<C>.csv (id oder record,cluster,u1,...,uC,far[,label];\n"
           "  far 1: fern von jedem Zentrum), das Modell NAMEc<C>-model.csv, die Gueteindizes\n"
           "  summary.csv und die Seite index.html; auf der Standardausgabe die Tabelle der\n"
           "  Indizes und die empfohlene Clusterzahl\n"
           "Optionen:\n"
           "  --dats DIR            anderes Datenverzeichnis (Vorgabe ../dats)\n"
           "  --out DIR             Ausgabeordner (Vorgabe DIR/NAME-report)\n"
           "  --gzip                die Zugehoerigkeiten gzip-komprimiert als NAMEc<C>.csv.gz\n"
           "  --start stored|search Startzentren: die in NAME.inz gespeicherten (Vorgabe) oder\n"
           "                        eine neue Suche, die nur im Speicher bleibt (NAME.inz bleibt)\n"
           "  --sample N            hoechstens N Datensaetze je Streudiagramm, 0 bis " +
           std::to_string(MAX_SAMPLE) + "\n                        (Vorgabe " +
           std::to_string(sample) +
           ")\n"
           "  -h, --help            diese Hilfe\n";
}

// CLI11's own messages are English; the ones it can raise here are told
// in German, naming the option.
[[noreturn]] void refuse(const CLI::ParseError& e)
{
    const std::string what = e.what();
    const std::string option = what.substr(0, what.find(':'));
    if (e.get_name() == "RequiredError")
        fail("NAME und METHOD erwartet; fuzzclust-report --help zeigt die Optionen");
    if (e.get_name() == "ArgumentMismatch" && what.find("missing") != std::string::npos)
        fail("Option %s braucht einen Wert", printable(option).c_str());
    if (e.get_name() == "ArgumentMismatch")
        fail("Option %s ist nur einmal erlaubt", printable(option).c_str());
    fail("Aufruf ungueltig; fuzzclust-report --help zeigt die Optionen");
}

// The words of the command line, checked; --help ends with `help` set.
report_options parse_options(CLI::App& app, int argc, char** argv, bool& help)
{
    report_options opt;
    std::string method, start = "stored", sample = std::to_string(opt.sample);
    app.allow_extras();
    // The help is usage(); CLI11 only parses.
    app.add_option("NAME", opt.name)->required();
    app.add_option("METHOD", method)->required();
    app.add_option("--start", start);
    app.add_option("--dats", opt.dats);
    app.add_option("--out", opt.out);
    app.add_flag("--gzip", opt.gzip);
    app.add_option("--sample", sample);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        help = true;
        return opt;
    } catch (const CLI::ParseError& e) {
        refuse(e);
    }
    for (const std::string& word : app.remaining()) {
        if (word.size() > 1 && word[0] == '-' && word != "--")
            fail("unbekannte Option '%s'; fuzzclust-report --help zeigt die Optionen",
                 printable(word).c_str());
        if (word != "--")
            fail("Angabe '%s' zu viel: erwartet NAME METHOD", printable(word).c_str());
    }
    check_dataset_name(opt.name.c_str());
    if (!parse_int_word(method.c_str(), opt.method))
        fail("Clusterverfahren '%s' ist keine ganze Zahl: 0 (FCM), 1 (AGG) oder 2 (FCM & AGG)",
             printable(method).c_str());
    check_method(opt.method);
    if (start != "stored" && start != "search")
        fail("Option --start '%s': erlaubt sind stored und search", printable(start).c_str());
    opt.search = start == "search";
    int drawn = 0;
    if (!parse_int_word(sample.c_str(), drawn) || drawn < 0 || drawn > MAX_SAMPLE)
        fail("Option --sample '%s': erlaubt ist eine ganze Zahl von 0 bis %ld",
             printable(sample).c_str(), MAX_SAMPLE);
    opt.sample = drawn;
    return opt;
}

}  // namespace

// The whole program but its last line of defence.
static int report_main(int argc, char** argv, const spread_link& link)
{
    install_interrupt_cleanup();
    // The other ranks wait until the report either hands them counts or
    // lets them go (at the latest when this ends).
    idle_ranks others(&link);
    int status = 1;
    bool no_stdout = false;
    try {
        CLI::App app;
        bool help = false;
        const report_options opt = parse_options(app, argc, argv, help);
        if (help) {
            std::cout << usage(report_options{}.sample) << std::flush;
            status = std::cout ? 0 : 1;
        } else {
            status = report(opt, others);
        }
    } catch (const run_error& e) {
        std::printf("%s\n", e.what());
    } catch (const console_error&) {
        no_stdout = true;
    } catch (const std::bad_alloc&) {
        std::printf("Fehler: nicht genug Arbeitsspeicher\n");
    }
    if (no_stdout || std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
        std::fprintf(stderr, "Fehler: Standardausgabe kann nicht geschrieben werden\n");
        status = 1;
    }
    return status;
}

static int report_rank(const spread_link& link, int argc, char** argv)
{
    // The other ranks of an MPI launch replay counts for rank 0.
    if (link.rank() > 0) {
        install_interrupt_cleanup();
        return serve_report(link);
    }
    try {
        return report_main(argc, argv, link);
    } catch (const std::exception& e) {
        std::printf("Fehler: %s\n", e.what());
    } catch (...) {
        std::printf("Fehler: unerwarteter Abbruch\n");
    }
    return 1;
}

int main(int argc, char** argv)
{
    process_link link(argc, argv);
    const int status = report_rank(link, argc, argv);
    // A report that stopped ends every rank with it: some may still be at
    // work on counts it no longer waits for.
    if (link.spread() && link.rank() == 0 && status != 0 && !link.released())
        link.abort(status);
    return status;
}
