// fuzzclust-report: replays a run of every cluster count with the
// program's engine and reports memberships, validity indices and pictures
// for choosing the number of clusters.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <new>

#include "cluster/method.h"
#include "files/dataset_lock.h"
#include "files/paths.h"
#include "files/temp_files.h"
#include "report/output_dir.h"
#include "report/page.h"
#include "report/replay.h"
#include "base/console.h"
#include "spread/counts.h"
#include "spread/link.h"

namespace {

int report(const report_options& opt, idle_ranks& others)
{
    const std::string out_dir =
        std::filesystem::absolute(opt.out.empty() ? opt.dats + "/" + opt.name + "-report" : opt.out)
            .lexically_normal()
            .string();
    // The data set's files stay as they are while the report reads them.
    dataset_lock lock(opt.dats + "/", opt.name);
    output_dir out(out_dir);
    const report_data rd = run_replay(opt, out, others);
    const auto best = best_positions(rd);
    write_summary_csv(rd, best, out);
    write_page(rd, best, out);
    out.commit();
    std::fputs(summary_text(rd, best).c_str(), stdout);
    std::printf("\nZugehoerigkeiten: %s/%sc<c>.csv\nSeite: %s\n", out_dir.c_str(), rd.name.c_str(),
                out.path_of("index.html").c_str());
    return 0;
}

}  // namespace

// The whole program but its last line of defence.
static int report_main(int argc, char** argv, const spread_link& link)
{
    idle_ranks others(&link);
    CLI::App app{"fuzzclust-report: Zugehoerigkeiten, Gueteindizes und Bilder je Clusterzahl"};
    report_options opt;
    std::string start = "stored";
    app.add_option("NAME", opt.name, "Datensatz: NAME.inz und NAME.ind im Datenordner")->required();
    app.add_option("METHOD", opt.method, "Verfahren: 0 FCM, 1 AGG, 2 FCM & AGG")->required();
    app.add_option("--start", start, "stored: gespeicherte Zentren; search: neu suchen (privat)")
        ->check(CLI::IsMember({"stored", "search"}));
    app.add_option("--dats", opt.dats, "Datenordner (Vorgabe ../dats)");
    app.add_option("--out", opt.out, "Ausgabeordner (Vorgabe <dats>/NAME-report)");
    app.add_option("--sample", opt.sample, "hoechstens so viele Datensaetze je Streudiagramm")
        ->check(CLI::NonNegativeNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::printf("Fehler: ungueltiger Aufruf (%s); fuzzclust-report --help\n", e.what());
        return 1;
    }
    opt.search = start == "search";
    install_interrupt_cleanup();
    int status = 1;
    try {
        check_dataset_name(opt.name.c_str());
        check_method(opt.method);
        status = report(opt, others);
    } catch (const run_error& e) {
        std::printf("%s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::printf("Fehler: nicht genug Arbeitsspeicher\n");
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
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
    spread_link link(argc, argv);
    const int status = report_rank(link, argc, argv);
    // A report that stopped ends every rank with it.
    if (link.spread() && link.rank() == 0 && status != 0)
        link.abort(status);
    return status;
}
