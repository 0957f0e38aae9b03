// Shared data sets stay whole. Each situation runs the built program in a
// fresh tree: a second run on the same data set from another working
// directory, links and leftovers in place of result names, links in place
// of scratch names, signals while results are written, an import stopped
// inside its commit, a standard output that cannot be written, a low
// address-space limit, a search over an incomplete model set, a read-only
// data directory, "data.zx" cut during a pass. Afterwards every entry of
// the data directory is either what the situation put there, or byte for
// byte what an undisturbed run of the same words leaves; a run that
// completes leaves exactly that.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "base/console.h"
#include "files/dataset_lock.h"
#include "files/dataset_replace.h"
#include "files/temp_files.h"
#include "import/importer.h"
#include "reliability/damage_checks.h"
#include "support/child_process.h"
#include "support/run_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned SEED = 20261218;
constexpr const char* BUSY = "Fehler: mit dem Datensatz iris laeuft bereits ein anderer Lauf\n";
constexpr const char* NO_STDOUT = "Fehler: Standardausgabe kann nicht geschrieben werden\n";

enum class data { iris, iris_bare, pts, wide, slow, twins };

// iris: the sample with stored models; iris_bare: the sample with its
// header alone. pts: 300,000 records of one value in two clouds with their
// stored centres, so that writing the assignments takes a while and FCM
// settles in one pass. wide: 30,000 records of 50 values, whose search
// needs 12 MB of working set. slow: 300,000 records of one value spread
// evenly, with three close starting centres: AGG takes a dozen passes of
// tens of milliseconds on one worker. twins: 5 records, 2 of them distinct.
void put_data(const run_tree& t, data d)
{
    std::string ind;
    std::mt19937 gen(SEED);
    switch (d) {
    case data::iris:
        t.add_sample("iris");
        t.put("dats/iris.inz", reliability::iris_with_models());
        return;
    case data::iris_bare:
        t.add_sample("iris");
        t.put("dats/iris.inz", "150 2 4 4\n");
        return;
    case data::slow:
        for (int l = 0; l < 300000; ++l)
            ind += std::to_string(gen() % 10000 / 1000.0) + "\n";
        t.put_dataset("slow", "300000 3 3 1\n0.5\n0.51\n0.52\n", ind);
        return;
    case data::twins:
        t.put_dataset("twins", "5 2 4 1\n", "1\n1\n1\n2\n2\n");
        return;
    case data::pts:
        for (int l = 0; l < 300000; ++l)
            ind += std::to_string((l % 2) * 20 + static_cast<int>(gen() % 10)) + ".5\n";
        t.put_dataset("pts", "300000 2 2 1\n5\n25\n", ind);
        return;
    case data::wide:
        for (int l = 0; l < 30000; ++l)
            for (int k = 0; k < 50; ++k)
                ind += std::to_string(gen() % 10) + (k == 49 ? "\n" : " ");
        t.put_dataset("wide", "30000 2 2 50\n", ind);
        return;
    }
}

// Every entry of a directory: a regular file's bytes, or "-> target" for a
// link (a run must never turn one into the other unasked).
std::map<std::string, std::string> entries(const fs::path& dir)
{
    std::map<std::string, std::string> all;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        all[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                                   : read_file(e.path());
    }
    return all;
}

// What an undisturbed run leaves.
struct reference {
    std::string out;
    std::map<std::string, std::string> dats;
};

const reference& reference_of(data d, const std::vector<std::string>& args)
{
    static std::map<std::pair<data, std::vector<std::string>>, reference> cache;
    auto [it, fresh] = cache.try_emplace({d, args});
    if (fresh) {
        run_tree t;
        put_data(t, d);
        const run_result r = t.run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        it->second = {r.out, entries(t.dats)};
    }
    return it->second;
}

// How long a run with one pause takes from that pause to its end: held
// there (its output is then complete), let go, timed.
std::chrono::milliseconds last_stretch(data d, const std::vector<std::string>& args)
{
    static std::map<std::pair<data, std::vector<std::string>>, std::chrono::milliseconds> cache;
    auto [it, fresh] = cache.try_emplace({d, args});
    if (fresh) {
        run_tree t;
        put_data(t, d);
        child_process held(t.work, args);
        EXPECT_TRUE(held.read_until(reference_of(d, args).out, 60s)) << held.out();
        const auto start = std::chrono::steady_clock::now();
        held.close_stdin();
        held.wait();
        it->second = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
    return it->second;
}

struct situation {
    std::string name;
    data set;
    std::vector<std::string> args;
    // Whatever the situation puts into dats/ (and outside/) before the run.
    std::function<void(const run_tree&)> plant = [](const run_tree&) {};
    // The run itself; the default runs straight through.
    std::function<run_result(const run_tree&, const situation&)> run =
        [](const run_tree& t, const situation& s) { return t.run(s.args); };
    int status = 0;       // expected exit status; -1: ended by `signal` or completed
    int signal = 0;
    std::string out = "";  // "": the reference run's output; "*": only `tail` checked
    std::string tail = "";  // with out "*": a pattern the end of the output matches
    std::optional<std::string> err = {};  // standard error, when checked
    std::vector<std::string> gone = {};  // planted entries that the run must remove
    // A further step once the checks are done, for what must work afterwards.
    std::function<void(const run_tree&)> then = {};
};

// Signals at a seeded random moment while results are written: the run is
// held at its last pause, let go, and hit within the time that writing the
// results takes.
// Under an address-space limit; anything on standard error (a library's
// abort message) counts as output.
[[maybe_unused]] run_result limited_run(const run_tree& t, const std::vector<std::string>& args,
                                        long long bytes, std::vector<std::string> env)
{
    run_options opt;
    opt.address_space_limit = bytes;
    opt.env = std::move(env);
    run_result r = t.run(args, opt);
    r.out += r.err;
    return r;
}

situation interrupted(int sig, int trial)
{
    situation s{.name = "signal_" + std::to_string(sig) + "_" + std::to_string(trial),
                .set = data::pts,
                .args = {"pts", "0", "1"}};
    s.run = [sig, trial](const run_tree& t, const situation& self) {
        const reference& ref = reference_of(self.set, self.args);
        const auto stretch = last_stretch(self.set, self.args);
        std::mt19937 gen(SEED + static_cast<unsigned>(sig * 16 + trial));
        std::uniform_int_distribution<long> moment(0, stretch.count());
        const auto delay = std::chrono::milliseconds(moment(gen));
        SCOPED_TRACE("after " + std::to_string(delay.count()) + " ms of " +
                     std::to_string(stretch.count()));
        child_process run(t.work, self.args);
        EXPECT_TRUE(run.read_until(ref.out, 60s)) << run.out();
        run.close_stdin();
        std::this_thread::sleep_for(delay);
        run.signal(sig);
        return run.wait();
    };
    s.status = -1;
    s.signal = sig;
    s.out = "*";
    return s;
}

// A search in w1 holds the data set at its closing pause, its centres
// stored; a search in w2 is refused at once; then the first completes as
// if alone.
situation side_by_side(const std::string& name, data set,
                       std::function<void(const run_tree&)> plant)
{
    situation side_by_side{.name = name, .set = set, .args = {"iris", "0", "0"}};
    side_by_side.plant = std::move(plant);
    side_by_side.run = [](const run_tree& t, const situation& self) {
        const reference& ref = reference_of(self.set, self.args);
        child_process first(t.work, self.args);
        EXPECT_TRUE(first.read_until(ref.out.substr(0, ref.out.find("\nCenter: ")), 60s))
            << first.out();
        const auto before = entries(t.dats);
        fs::create_directory(t.root / "w2");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"iris", "1", "0"}, {"iris", "0", "1"}}) {
            child_process second(t.root / "w2", args);
            second.close_stdin();
            const run_result r = second.wait();
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(last_line(r.out) + "\n", BUSY) << r.out;
            EXPECT_EQ(entries(t.dats), before);
        }
        first.close_stdin();
        return first.wait();
    };
    return side_by_side;
}

// The first six of the nine rows a search over iris stores: the set of an
// interrupted search, or a hand-written file that stops early.
void incomplete_set(const run_tree& t)
{
    const std::string whole = reliability::iris_with_models();
    std::size_t end = 0;
    for (int line = 0; line < 7; ++line)
        end = whole.find('\n', end) + 1;
    t.put("dats/iris.inz", whole.substr(0, end));
}

// A run in which "data.zx" is cut to nothing by another program while a
// pass reads it: the short read's line and the stop, never a signal. One
// worker reads with pread, several through a shared map of the file.
situation cut_during_a_pass(int workers)
{
    situation s{.name = workers == 1 ? "data_file_cut_during_a_pass"
                                     : "data_file_cut_during_a_pass_of_several_workers",
                .set = data::slow,
                .args = {"slow", "1", "1"}};
    s.run = [workers](const run_tree& t, const situation& self) {
        child_process run(t.work, self.args, {"FUZZCLUST_THREADS=" + std::to_string(workers)});
        run.close_stdin();
        EXPECT_TRUE(run.read_until("AGG-Iteration Nr. 3", 60s)) << run.out();
        fs::resize_file(t.work / "data.zx", 0);
        return run.wait();
    };
    s.status = 1;
    s.out = "*";
    s.tail = "\n(a_mtrx_pi\\(\\) dat\\.zx-r1|agg\\(\\) dat\\.zx-r2)-error +[0-9]+ for j= *[0-9]+\n\n"
             "Fehler: Lesefehler von data\\.zx bei Datensatz [0-9]+: [0-9]+ von 1 Werten\n";
    return s;
}

// A data directory that the run cannot write to: refused before the first
// count is computed. Root writes anywhere, so a root test runs the program
// as another user, to whom the test's tree is read-only: the tree and its
// data set readable whatever root's umask, the working directory open.
situation read_only_data_directory()
{
    situation s{.name = "read_only_data_directory", .set = data::iris, .args = {"iris", "0", "1"}};
    s.run = [](const run_tree& t, const situation& self) {
        run_options opt;
        const bool root = ::geteuid() == 0;
        if (root) {
            opt.user = 65534;
            fs::permissions(t.root, fs::perms(0755));
            fs::permissions(t.dats, fs::perms(0755));
            for (const auto& e : fs::directory_iterator(t.dats))
                fs::permissions(e.path(), fs::perms(0644));
            fs::permissions(t.work, fs::perms::all);
        } else {
            fs::permissions(t.dats, fs::perms(0555));
        }
        run_result r = t.run(self.args, opt);
        fs::permissions(t.dats, fs::perms(0755));
        EXPECT_EQ(r.out.find("Iteration"), std::string::npos) << r.out;
        return r;
    };
    s.status = 1;
    s.out = "*";
    s.tail = "\nFehler: Datenverzeichnis \\.\\./dats/ ist nicht beschreibbar; die Ergebnisdateien "
             "koennen dort nicht angelegt werden\n";
    return s;
}

// Links in place of a scratch name of the working directory: a symbolic
// one into dats/, a dangling one, a hard one. The run writes files of its
// own there and completes as if the names were free.
situation scratch_link(const std::string& scratch, const std::string& kind)
{
    situation s{.name = kind + "_link_in_place_of_" + scratch,
                .set = data::iris,
                .args = {"iris", "2", "0"}};
    s.name.replace(s.name.find('.'), 1, "_");
    s.plant = [scratch, kind](const run_tree& t) {
        if (kind == "symbolic")
            fs::create_symlink(scratch == "data.zw" ? "../dats/iris.inz" : "../dats/iris.ind",
                               t.work / scratch);
        else if (kind == "dangling")
            fs::create_symlink("../dats/nothere", t.work / scratch);
        else
            fs::create_hard_link(t.dats / "iris.inz", t.work / scratch);
    };
    s.run = [scratch](const run_tree& t, const situation& self) {
        const run_result r = t.run(self.args);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.work / scratch)));
        EXPECT_EQ(fs::hard_link_count(t.work / scratch), 1u);
        return r;
    };
    return s;
}

// An import with --force that replaces iris by another data set (200
// records, so that the old parameter file beside the new data file would
// run): its files as the importer writes them, taken from an import in a
// tree of their own.
const char* const FORCED_IMPORT[] = {"../new.csv", "iris", "--force", "--label", "kind",
                                     "--clusters", "2-3"};
// The importer's order: the parameter file last.
const char* const NEW_SET_FILES[] = {"iris.ind", "iris.labels", "iris.ids", "iris.columns",
                                     "iris.inz"};

void put_new_csv(const run_tree& t)
{
    std::string csv = "a,b,c,d,kind\n";
    for (int l = 0; l < 200; ++l) {
        const int cloud = l % 2;
        csv += std::to_string(cloud * 6 + l % 5) + "." + std::to_string(l % 10) + "," +
               std::to_string(cloud * 3 + l % 3) + ".5," + std::to_string(l % 7) + "," +
               std::to_string(cloud * 10 + l % 4) + ".25,k" + std::to_string(cloud) + "\n";
    }
    t.put("new.csv", csv);
}

run_result run_program(const run_tree& t, const char* program, std::vector<std::string> args)
{
    run_options opt;
    opt.program = program;
    return t.run(args, opt);
}

// The data directory after the import, done whole in a tree of its own.
std::map<std::string, std::string> imported_whole()
{
    run_tree whole;
    put_data(whole, data::iris);
    put_new_csv(whole);
    const run_result r = run_program(
        whole, FUZZCLUST_IMPORT_BIN,
        std::vector<std::string>(std::begin(FORCED_IMPORT), std::end(FORCED_IMPORT)));
    EXPECT_EQ(r.status, 0) << r.out;
    return entries(whole.dats);
}

// That import's commit in a child of the test, holding the data set lock
// as the importer does: `steps` of its renames done, then `sig` raised; the
// rest of the commit follows (for a signal it holds off).
run_result commit_stopped(const run_tree& t, int steps, int sig)
{
    const auto files = imported_whole();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(t.work.c_str()) != 0)
            ::_exit(126);
        install_interrupt_cleanup();
        const int status = status_of([&] {
            const dataset_lock lock("../dats", "iris", dataset_lock::if_missing::allow);
            std::vector<std::unique_ptr<temp_file>> made;
            std::vector<temp_file*> written;
            for (const char* f : NEW_SET_FILES) {
                made.push_back(std::make_unique<temp_file>(std::string("../dats/") + f, "Datei"));
                std::fputs(files.at(f).c_str(), made.back()->get());
                written.push_back(made.back().get());
            }
            dataset_replacement commit("../dats", "iris", written, {});
            commit.run(steps);
            ::raise(sig);
            commit.run(commit.steps());
            commit.finish();
        });
        std::fflush(nullptr);
        ::_exit(status);
    }
    return wait_program(pid);
}

constexpr const char* RUN_OPENING =
    "\nDatensatz iris.ind\nClusterverfahren FCM & AGG\nZentren werden eingelesen\n\n\n";
// The run on the new set, which has no stored centres.
constexpr const char* RUN_ON_NEW_SET =
    "\nDatensatz iris.ind\nClusterverfahren FCM & AGG\nZentren werden eingelesen\n\n\n"
    "Parameter aus iris.inz:\nAnzahl der Daten 200\nDimensionen 4\nCluster 2-3\n\n"
    "Einlesen der Modelle mit 2 und 3 Zentren... OK\n\n"
    "Fehler: ../dats/iris.inz enthaelt 0 Modellwerte, 20 benoetigt; Zentren mit "
    "Startmodus 0 suchen lassen\n";

// Killed inside the commit, and one of the new files not yet renamed
// removed by hand: the set can go neither back nor forward, and every
// reader refuses it, saying what was replaced and what --force costs; an
// import with --force then replaces it, and the new set runs.
constexpr const char* HALF_REPLACED =
    "Fehler: Datensatz iris in ../dats/ ist unvollstaendig ersetzt (Import unterbrochen, "
    "../dats/iris.import besteht noch; schon ersetzt: iris.ind, iris.labels; neue Datei fehlt: "
    "iris.ids); mit fuzzclust-import --force neu einlesen (die in iris.inz gespeicherten "
    "Zentren gehen dabei verloren)";

situation import_killed_and_damaged_in_commit()
{
    situation s{.name = "import_killed_inside_its_commit_then_a_new_file_removed",
                .set = data::iris,
                .args = {"iris", "2", "1"}};
    s.plant = [](const run_tree& t) {
        put_new_csv(t);
        const run_result r = commit_stopped(t, 2, SIGKILL);
        EXPECT_EQ(r.signal, SIGKILL) << r.status;
        for (const auto& e : fs::directory_iterator(t.dats))
            if (e.path().filename().string().starts_with("iris.ids.tmp."))
                fs::remove(e.path());
    };
    s.run = [](const run_tree& t, const situation& self) {
        const run_result r = t.run(self.args);
        const auto before = entries(t.dats);
        std::vector<std::string> words(std::begin(FORCED_IMPORT), std::end(FORCED_IMPORT));
        words.erase(words.begin() + 2);
        for (const run_result& other : {run_program(t, FUZZCLUST_IMPORT_BIN, words),
                                        run_program(t, FUZZCLUST_REPORT_BIN, {"iris", "2"})}) {
            EXPECT_EQ(other.status, 1);
            EXPECT_EQ(last_line(other.out), HALF_REPLACED) << other.out;
        }
        EXPECT_EQ(entries(t.dats), before);
        return r;
    };
    s.status = 1;
    s.out = std::string(RUN_OPENING) + HALF_REPLACED + "\n";
    s.then = [](const run_tree& t) {
        const run_result again = run_program(
            t, FUZZCLUST_IMPORT_BIN,
            std::vector<std::string>(std::begin(FORCED_IMPORT), std::end(FORCED_IMPORT)));
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_FALSE(t.exists("dats/iris.import"));
        EXPECT_EQ(t.run({"iris", "2", "0"}).status, 0);
    };
    return s;
}

// Interrupted inside the commit, the import completes it before the signal
// ends it: the new set whole (here without stored centres), the old gone.
situation import_interrupted_in_commit()
{
    situation s{.name = "import_interrupted_inside_its_commit",
                .set = data::iris,
                .args = {"iris", "2", "1"}};
    s.plant = [](const run_tree& t) {
        put_new_csv(t);
        const run_result r = commit_stopped(t, 1, SIGINT);
        EXPECT_EQ(r.signal, SIGINT) << r.status;
        EXPECT_EQ(entries(t.dats), imported_whole());
    };
    s.status = 1;
    s.out = RUN_ON_NEW_SET;
    return s;
}

// Killed inside the commit after `steps` of its five renames: the next
// reader settles the set before it reads it, back when nothing was renamed
// (the stored centres stay), forward otherwise, and says which once on
// standard error; a reader after it finds a whole set and says nothing. So
// also for a first import, which has no parameter file to lock.
TEST(ImportCommitKilled, NextReaderRollsBackOrForwardAndSaysWhich)
{
    constexpr const char* BACK =
        "Warnung: Datensatz iris in ../dats/: Import unterbrochen, bevor eine Datei ersetzt "
        "war; der bisherige Datensatz gilt weiter (../dats/iris.import und 5 neue Dateien "
        "entfernt)\n";
    const auto forward = [](int renamed) {
        return "Warnung: Datensatz iris in ../dats/: unterbrochener Import zu Ende gefuehrt (" +
               std::to_string(renamed) + " von 5 Dateien waren schon ersetzt); es gilt der neue "
               "Datensatz\n";
    };
    const struct {
        const char* name;
        bool first_import;  // no iris before
        int steps;
    } cases[] = {
        {"nothing_renamed", false, 0},
        {"two_renamed", false, 2},
        {"all_renamed_mark_left", false, 5},
        {"first_import_nothing_renamed", true, 0},
        {"first_import_two_renamed", true, 2},
    };
    const auto whole = imported_whole();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_tree t;
        if (!c.first_import)
            put_data(t, data::iris);
        const auto original = entries(t.dats);
        put_new_csv(t);
        ASSERT_EQ(commit_stopped(t, c.steps, SIGKILL).signal, SIGKILL);
        ASSERT_TRUE(t.exists("dats/iris.import"));

        const run_result r = t.run({"iris", "2", "1"});
        const bool back = c.steps == 0;
        EXPECT_EQ(r.err, back ? std::string(BACK) : forward(c.steps));
        if (back && !c.first_import) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, reference_of(data::iris, {"iris", "2", "1"}).out);
            EXPECT_EQ(entries(t.dats), reference_of(data::iris, {"iris", "2", "1"}).dats);
        } else if (back) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(entries(t.dats), original);
        } else {
            EXPECT_EQ(r.out, RUN_ON_NEW_SET);
            EXPECT_EQ(entries(t.dats), whole);
        }
        const run_result next = run_program(t, FUZZCLUST_REPORT_BIN, {"iris", "2", "--out", "../rep"});
        EXPECT_EQ(next.err.find("Warnung"), std::string::npos) << next.err;
    }
}

std::vector<situation> situations()
{
    std::vector<situation> all;

    all.push_back(side_by_side("second_run_from_another_directory", data::iris,
                               [](const run_tree&) {}));
    // The same while the first run's search has replaced the parameter
    // file that it holds locked.
    all.push_back(side_by_side("second_run_after_the_first_replaced_its_parameter_file",
                               data::iris_bare, incomplete_set));

    // A search over a parameter file without a whole set drops what it
    // holds: the file ends as after a search over its header alone, and so
    // a later run reads the new set.
    all.push_back({.name = "search_over_an_incomplete_set",
                   .set = data::iris_bare,
                   .args = {"iris", "2", "0"},
                   .plant = incomplete_set});

    // Centres that coincide are named on standard error, once per count.
    all.push_back({.name = "search_with_equal_centres",
                   .set = data::twins,
                   .args = {"twins", "0", "0"},
                   .err = "Warnung: Zentrensuche fuer 2 Cluster: Zentrum 1 und Zentrum 2 sind "
                          "gleich, die Partition hat damit weniger als 2 verschiedene Cluster\n"
                          "Warnung: Zentrensuche fuer 3 Cluster: Zentrum 1 und Zentrum 2 sind "
                          "gleich, die Partition hat damit weniger als 3 verschiedene Cluster\n"
                          "Warnung: Zentrensuche fuer 4 Cluster: Zentrum 1 und Zentrum 2 sind "
                          "gleich, die Partition hat damit weniger als 4 verschiedene Cluster\n"});
    all.push_back({.name = "search_with_distinct_centres",
                   .set = data::iris_bare,
                   .args = {"iris", "0", "0"},
                   .err = ""});

    all.push_back(read_only_data_directory());
    all.push_back(cut_during_a_pass(1));
    all.push_back(cut_during_a_pass(4));

    // Links where result files go: the old fixed temporary name, a final
    // name pointing at a file elsewhere, a dangling one. Nothing outside
    // changes or appears; the final names become the run's own files.
    all.push_back({.name = "links_in_place_of_result_names",
                   .set = data::iris,
                   .args = {"iris", "0", "1"},
                   .plant = [](const run_tree& t) {
                       fs::create_directory(t.root / "outside");
                       t.put("outside/victim", "keep\n");
                       fs::create_symlink(t.root / "outside/victim", t.dats / "irisc2.mem.tmp");
                       fs::create_symlink(t.root / "outside/victim", t.dats / "irisc3.mem");
                       fs::create_symlink(t.root / "outside/nothere", t.dats / "irisc4.zen");
                   }});

    // What a killed run leaves is removed by the next run on the data set;
    // names of other data sets or of another pattern stay.
    all.push_back({.name = "leftovers_of_a_killed_run",
                   .set = data::iris,
                   .args = {"iris", "0", "1"},
                   .plant = [](const run_tree& t) {
                       fs::create_directory(t.root / "outside");
                       t.put("outside/victim", "keep\n");
                       t.put("dats/irisc2.mem.tmp.AbCdEfGh1234", "1 1\n2 ");
                       fs::create_symlink(t.root / "outside/victim",
                                          t.dats / "irisc10.zen.tmp.Zz0123456789");
                       t.put("dats/irisc2.mem.tmp.short", "x");
                       t.put("dats/irisc2.mem.tmp", "x");
                       t.put("dats/otherc2.mem.tmp.AbCdEfGh1234", "x");
                       t.put("dats/iris.ind.tmp.AbCdEfGh1234", "x");
                   },
                   .gone = {"irisc2.mem.tmp.AbCdEfGh1234", "irisc10.zen.tmp.Zz0123456789",
                            "iris.ind.tmp.AbCdEfGh1234"}});

    for (int trial = 0; trial < 2; ++trial)
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            all.push_back(interrupted(sig, trial));

    for (const char* scratch : {"data.zx", "data.zw", "sum5.zw", "out1.zx", "out2.zx"})
        all.push_back(scratch_link(scratch, "symbolic"));
    all.push_back(scratch_link("data.zw", "dangling"));
    all.push_back(scratch_link("out1.zx", "hard"));

    // After the first rename; after the last, before the mark goes.
    all.push_back(import_killed_and_damaged_in_commit());
    all.push_back(import_interrupted_in_commit());

    // A standard output that takes nothing: one line on standard error.
    // A standard output that takes nothing: one line on standard error.
    for (const char* to : {"/dev/full", "-"}) {
        situation s{.name = to[0] == '-' ? "stdout_closed" : "stdout_full",
                    .set = data::iris,
                    .args = {"iris", "2", "1"}};
        s.run = [to](const run_tree& t, const situation& self) {
            run_options opt;
            opt.stdout_to = to;
            run_result r = t.run(self.args, opt);
            EXPECT_EQ(r.out, "");
            r.out = r.err;
            return r;
        };
        s.status = 1;
        s.out = NO_STDOUT;
        all.push_back(s);
    }

#ifndef __SANITIZE_ADDRESS__  // the sanitizer reserves more address space than any such limit
    // Too little address space for every worker's stack: the run goes on
    // with the workers it has and prints what an unlimited run prints.
    all.push_back({.name = "address_space_for_few_threads",
                   .set = data::iris,
                   .args = {"iris", "2", "0"},
                   .run = [](const run_tree& t, const situation& self) {
                       return limited_run(t, self.args, 100000 * 1024, {});
                   }});
    // Too little for the search's working set: a "Fehler: " line, status 1.
    all.push_back({.name = "address_space_for_no_search",
                   .set = data::wide,
                   .args = {"wide", "0", "0"},
                   .run = [](const run_tree& t, const situation& self) {
                       return limited_run(t, self.args, 14000 * 1024, {"FUZZCLUST_THREADS=1"});
                   },
                   .status = 1,
                   .out = "*",
                   .tail = "\nFehler: nicht genug Arbeitsspeicher\n"});
#endif
    return all;
}

void PrintTo(const situation& s, std::ostream* os) { *os << s.name; }

class SharedDataSet : public ::testing::TestWithParam<situation> {};

TEST_P(SharedDataSet, DataDirectoryHoldsOnlyWholeFilesOfOneRun)
{
    const situation& s = GetParam();
    run_tree t;
    put_data(t, s.set);
    const auto original = entries(t.dats);
    s.plant(t);
    const auto planted = entries(t.dats);
    const auto outside = fs::exists(t.root / "outside") ? entries(t.root / "outside")
                                                        : std::map<std::string, std::string>{};

    const run_result r = s.run(t, s);

    if (s.status == -1) {
        EXPECT_TRUE(r.signal == s.signal || (r.signal == 0 && r.status == 0))
            << r.status << " " << r.signal;
    } else {
        EXPECT_EQ(r.status, s.status) << r.out;
    }
    const bool completed = r.signal == 0 && r.status == 0;
    const std::map<std::string, std::string> none;
    const auto& ref = completed || s.status == -1 ? reference_of(s.set, s.args).dats : none;
    if (s.out.empty()) {
        EXPECT_EQ(r.out, reference_of(s.set, s.args).out);
    } else if (s.out != "*") {
        EXPECT_EQ(r.out, s.out);
    } else if (!s.tail.empty()) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex(s.tail + "$")))
            << r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0);
    }
    if (s.err) {
        EXPECT_EQ(r.err, *s.err);
    }

    const auto after = entries(t.dats);
    for (const auto& [name, bytes] : after) {
        const auto in_ref = ref.find(name);
        const auto in_planted = planted.find(name);
        const bool as_ref = in_ref != ref.end() && in_ref->second == bytes;
        const bool as_planted = in_planted != planted.end() && in_planted->second == bytes;
        const bool as_original = original.count(name) != 0 && original.at(name) == bytes;
        EXPECT_TRUE(as_ref || as_planted || as_original) << name << " is not whole or not its own";
    }
    for (const auto& name : s.gone)
        EXPECT_EQ(after.count(name), 0u) << name << " was left";
    if (completed) {
        for (const auto& [name, bytes] : ref)
            EXPECT_EQ(after.count(name) ? after.at(name) : "<missing>", bytes) << name;
    }
    if (!outside.empty()) {
        EXPECT_EQ(entries(t.root / "outside"), outside);
    }
    if (s.then)
        s.then(t);
}

INSTANTIATE_TEST_SUITE_P(Situations, SharedDataSet, ::testing::ValuesIn(situations()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
