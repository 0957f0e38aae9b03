// fuzzclust-report attacked: hostile column names and labels, a file-size
// limit while the page is drawn, signals at random moments and with a
// relative TMPDIR, leftovers of a killed report, a standard output that
// takes nothing, bad options and a full scratch directory, centres that
// coincide. Each situation runs the built report in a fresh tree with its
// own TMPDIR. Whatever happens: never a crash, nothing on standard error
// but the progress lines and warnings, no temporary file left in the output
// folder or under TMPDIR, the data set unchanged; a stop is a "Fehler: "
// line with status 1 and leaves the output folder as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/run_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned SEED = 20261219;
constexpr const char* NO_STDOUT = "Fehler: Standardausgabe kann nicht geschrieben werden\n";

// The report's own TMPDIR inside the tree, and the folder it writes.
fs::path tmp_of(const run_tree& t) { return t.root / "tmp"; }
fs::path out_of(const run_tree& t, const std::string& name) { return t.dats / (name + "-report"); }

std::vector<std::string> report_env(const run_tree& t)
{
    return {"TMPDIR=" + tmp_of(t).string(), "FUZZCLUST_THREADS=2"};
}

// The report with the tree's own TMPDIR and two workers, unless the
// situation gives the environment itself.
run_result isolated_report(const run_tree& t, const std::vector<std::string>& args,
                           run_options opt = {})
{
    if (opt.env.empty())
        opt.env = report_env(t);
    return run_report(t, args, std::move(opt));
}

// Records of an RFC 4180 text: fields split at commas, quoted fields with
// doubled quotes, records ended by LF, CR or CRLF outside quotes.
std::vector<std::vector<std::string>> csv_records(const std::string& text)
{
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char ch = text[k];
        if (quoted) {
            if (ch == '"' && k + 1 < text.size() && text[k + 1] == '"')
                records.back().back().push_back(text[++k]);
            else if (ch == '"')
                quoted = false;
            else
                records.back().back().push_back(ch);
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            records.back().emplace_back();
        } else if (ch == '\n' || ch == '\r') {
            if (ch == '\r' && k + 1 < text.size() && text[k + 1] == '\n')
                ++k;
            records.emplace_back(1);
        } else {
            records.back().back().push_back(ch);
        }
    }
    if (records.back().size() == 1 && records.back()[0].empty())
        records.pop_back();
    return records;
}

// The text of every SVG text element of the page, tags dropped and the
// character references PLplot writes ("&#x62;") decoded.
std::vector<std::string> page_texts(const std::string& html)
{
    std::vector<std::string> texts;
    const std::regex element("<text[^>]*>(.*?)</text>");
    const std::regex tag("<[^>]*>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), element);
         it != std::sregex_iterator(); ++it) {
        const std::string inner = std::regex_replace((*it)[1].str(), tag, "");
        std::string text;
        for (std::size_t k = 0; k < inner.size(); ++k) {
            if (inner.compare(k, 3, "&#x") == 0) {
                const std::size_t end = inner.find(';', k);
                const unsigned long code = std::stoul(inner.substr(k + 3, end - k - 3), nullptr, 16);
                text.push_back(code < 0x80 ? static_cast<char>(code) : '?');
                k = end;
            } else {
                text.push_back(inner[k]);
            }
        }
        texts.push_back(text);
    }
    return texts;
}

bool whole_page(const std::string& html)
{
    std::size_t open = 0, closed = 0;
    for (std::size_t p = html.find("<svg"); p != std::string::npos; p = html.find("<svg", p + 1))
        ++open;
    for (std::size_t p = html.find("</svg>"); p != std::string::npos; p = html.find("</svg>", p + 1))
        ++closed;
    return open > 0 && open == closed && html.ends_with("</html>\n");
}

// iris with the models of counts 2-4 stored.
void iris(const run_tree& t)
{
    t.add_sample("iris");
    const std::vector<std::string> rows = sample_lines("iris.ind");
    std::string inz = "150 2 4 4\n";
    for (int r : {0, 50, 100, 25, 75, 125, 10, 60, 110})
        inz += rows.at(static_cast<std::size_t>(r)) + "\n";
    t.put("dats/iris.inz", inz);
}

// 20,000 records in two clouds, one count with its stored centres: the
// replay is quick, so the drawing is much of the run; the page is mostly
// one scatter of all records, whose SVG as PLplot writes it is about twice
// its size inlined, so larger than the whole page.
void clouds(const run_tree& t)
{
    std::mt19937 gen(SEED);
    std::string ind;
    char line[64];
    for (int l = 0; l < 20000; ++l) {
        const int c = (l % 2) * 10;
        std::snprintf(line, sizeof line, "%.3f %.3f\n", c + static_cast<double>(gen() % 3000) / 1000.0,
                      c + static_cast<double>(gen() % 3000) / 1000.0);
        ind += line;
    }
    t.put_dataset("pts", "20000 2 2 2\n1.5 1.5\n11.5 11.5\n", ind);
}

const std::vector<std::string> CLOUDS_ARGS = {"pts", "0", "--sample", "20000"};

// How long an undisturbed report on the clouds takes, its page's size and
// the names of its files.
struct clouds_run {
    std::chrono::milliseconds time{};
    std::size_t page = 0;
    std::vector<std::string> files;
};

std::vector<std::string> names_of(const std::map<std::string, std::string>& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.first);
    return names;
}

const clouds_run& clouds_reference()
{
    static const clouds_run ref = [] {
        run_tree t;
        clouds(t);
        fs::create_directory(tmp_of(t));
        const auto start = std::chrono::steady_clock::now();
        const run_result r = isolated_report(t, CLOUDS_ARGS);
        EXPECT_EQ(r.status, 0) << r.out;
        return clouds_run{std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start),
                          read_file(out_of(t, "pts") / "index.html").size(),
                          names_of(files_below(out_of(t, "pts")))};
    }();
    return ref;
}

// The report as a child hit by `sig` once `ready` holds (checked every few
// milliseconds) and a further `delay` has passed.
run_result interrupted(const run_tree& t, const std::vector<std::string>& args,
                       std::vector<std::string> env, int sig, std::function<bool()> ready,
                       std::chrono::milliseconds delay)
{
    launch_options lo;
    lo.program = FUZZCLUST_REPORT_BIN;
    lo.dir = t.work;
    lo.args = args;
    lo.env = std::move(env);
    const fs::path err = t.root / ".stderr";
    lo.out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    lo.err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = start_program(lo);
    ::close(lo.out);
    ::close(lo.err);
    // Until `ready`, or the child has ended (not reaped: waited for below).
    siginfo_t ended{};
    for (int k = 0; k < 6000 && !ready(); ++k) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == pid)
            break;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, sig);
    run_result r = wait_program(pid);
    r.err = read_file(err);
    return r;
}

bool tree_has(const fs::path& dir, const std::string& file)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == file)
            return true;
    return false;
}

struct situation {
    std::string name;
    std::function<void(const run_tree&)> plant;
    std::vector<std::string> args;
    // The run; the default runs the report straight through.
    std::function<run_result(const run_tree&, const situation&)> run =
        [](const run_tree& t, const situation& s) { return isolated_report(t, s.args); };
    int status = 0;           // -1: ended by `signal`, or completed
    int signal = 0;
    std::string stop = "";    // what the closing "Fehler: " line holds
    std::string data_set = "iris";
    // Further checks of the outcome.
    std::function<void(const run_tree&, const run_result&)> check =
        [](const run_tree&, const run_result&) {};
};

situation signal_at_random(int trial)
{
    const int sig = trial % 2 == 0 ? SIGINT : SIGTERM;
    situation s{.name = "signal_at_random_moment_" + std::to_string(trial),
                .plant = clouds,
                .args = CLOUDS_ARGS};
    s.run = [sig, trial](const run_tree& t, const situation& self) {
        const auto whole = clouds_reference().time;
        std::mt19937 gen(SEED + static_cast<unsigned>(trial));
        const auto delay =
            std::chrono::milliseconds(std::uniform_int_distribution<long>(0, whole.count())(gen));
        SCOPED_TRACE("after " + std::to_string(delay.count()) + " ms of " +
                     std::to_string(whole.count()));
        return interrupted(t, self.args, report_env(t), sig, [] { return true; }, delay);
    };
    s.status = -1;
    s.signal = sig;
    s.data_set = "pts";
    return s;
}

std::vector<situation> situations()
{
    std::vector<situation> all;

    // A 1000-character column name (two of them share an axis label),
    // PLplot's escape character and an unfinished escape: every text is
    // drawn as it reads, cut short, and PLplot says nothing.
    all.push_back(
        {.name = "long_names_and_escape_characters",
         .plant =
             [](const run_tree& t) {
                 iris(t);
                 t.put("dats/iris.columns", std::string(1000, 'a') + "\nb#ub\nc#[x\n" +
                                                std::string(1000, 'd') + "\n");
             },
         .args = {"iris", "0"},
         .check = [](const run_tree& t, const run_result&) {
             const auto texts = page_texts(read_file(out_of(t, "iris") / "index.html"));
             bool superscript_kept = false, bracket_kept = false;
             for (const auto& text : texts) {
                 EXPECT_LE(text.size(), 80u) << text;
                 superscript_kept = superscript_kept || text.find("b#ub") != std::string::npos;
                 bracket_kept = bracket_kept || text.find("c#[x") != std::string::npos;
             }
             EXPECT_TRUE(superscript_kept);
             EXPECT_TRUE(bracket_kept);
         }});

    // Line ends, quotes and the delimiter in column names (from a JSON
    // column list) and in labels: every CSV file reads back field for field.
    all.push_back(
        {.name = "line_breaks_in_names_and_labels",
         .plant =
             [](const run_tree& t) {
                 iris(t);
                 t.put("dats/iris.columns",
                       R"({"used": ["len\ngth", "wi\rdth", "a,b", "say \"x\""]})");
                 std::string labels;
                 for (int k = 0; k < 150; ++k)
                     labels += k % 3 == 0 ? "set\rosa\n" : k % 3 == 1 ? "v,\"c\"\n" : " vi \n";
                 t.put("dats/iris.labels", labels);
             },
         .args = {"iris", "1"},
         .check = [](const run_tree& t, const run_result&) {
             const fs::path out = out_of(t, "iris");
             const auto model = csv_records(read_file(out / "irisc3-model.csv"));
             // The heading, centres and variances, the method row, the
             // record count and digest of the data set, and the last pass's
             // centres, log-determinants and priors.
             ASSERT_EQ(model.size(), 19u);
             EXPECT_EQ(model[0], (std::vector<std::string>{"cluster", "kind", "len\ngth", "wi\rdth",
                                                           "a,b", "say \"x\""}));
             const auto members = csv_records(read_file(out / "irisc3.csv"));
             ASSERT_EQ(members.size(), 151u);
             for (std::size_t k = 1; k < members.size(); ++k) {
                 ASSERT_EQ(members[k].size(), 7u) << "record " << k;
                 EXPECT_EQ(members[k][6], (k - 1) % 3 == 0   ? "set\rosa"
                                          : (k - 1) % 3 == 1 ? "v,\"c\""
                                                             : " vi ")
                     << "record " << k;
             }
             const auto summary = csv_records(read_file(out / "summary.csv"));
             ASSERT_EQ(summary.size(), 4u);
             for (const auto& row : summary)
                 EXPECT_EQ(row.size(), summary[0].size());
         }});

    // A file-size limit just above the page's size: what PLplot writes
    // while drawing (larger than the page) fails, the page itself fits. The
    // page is then whole, or the run stops and the folder stays as it was.
    all.push_back({.name = "file_size_limit_while_drawing",
                   .plant = clouds,
                   .args = CLOUDS_ARGS,
                   .run =
                       [](const run_tree& t, const situation& self) {
                           run_options opt;
                           opt.file_size_limit =
                               static_cast<long long>(clouds_reference().page) + 4096;
                           return isolated_report(t, self.args, opt);
                       },
                   .status = -1,
                   .data_set = "pts"});

    for (int trial = 0; trial < 8; ++trial)
        all.push_back(signal_at_random(trial));

    // A relative TMPDIR: the scratch tree is named absolutely for the
    // interrupt handler, so SIGINT in the search (which takes seconds
    // after the conversion) leaves nothing there.
    all.push_back({.name = "sigint_with_relative_tmpdir",
                   .plant = clouds,
                   .args = {"pts", "0", "--start", "search"},
                   .run =
                       [](const run_tree& t, const situation& self) {
                           const fs::path tmp = tmp_of(t);
                           return interrupted(t, self.args, {"TMPDIR=../tmp", "FUZZCLUST_THREADS=2"},
                                              SIGINT, [tmp] { return tree_has(tmp, "data.zx"); }, 0ms);
                       },
                   .status = -1,
                   .signal = SIGINT,
                   .data_set = "pts"});

    // What a killed report left in its folder goes with the next report;
    // names of another pattern stay.
    all.push_back(
        {.name = "leftovers_of_a_killed_report",
         .plant =
             [](const run_tree& t) {
                 iris(t);
                 const fs::path out = out_of(t, "iris");
                 fs::create_directory(out);
                 for (const char* f : {"irisc2.csv.tmp.AbCdEfGh1234", "irisc10-model.csv.tmp.Zz0123456789",
                                       "summary.csv.tmp.000000000000", "index.html.tmp.abcdefghijkl",
                                       "notes.txt.tmp.AbCdEfGh1234", "irisc2.csv.tmp.short",
                                       "otherc2.csv.tmp.AbCdEfGh1234"})
                     write_file(out / f, "x");
             },
         .args = {"iris", "0"},
         .check = [](const run_tree& t, const run_result&) {
             const auto left = files_below(out_of(t, "iris"));
             for (const char* f : {"notes.txt.tmp.AbCdEfGh1234", "irisc2.csv.tmp.short",
                                   "otherc2.csv.tmp.AbCdEfGh1234"})
                 EXPECT_EQ(left.count(f), 1u) << f;
             EXPECT_EQ(left.size(), 3u + 8u);
         }});

    // Another report writing to the same folder: refused before any work.
    all.push_back({.name = "output_folder_in_use",
                   .plant = [](const run_tree& t) {
                       iris(t);
                       fs::create_directory(out_of(t, "iris"));
                   },
                   .args = {"iris", "0"},
                   .run =
                       [](const run_tree& t, const situation& self) {
                           const int fd = ::open(out_of(t, "iris").c_str(), O_RDONLY | O_CLOEXEC);
                           ::flock(fd, LOCK_EX);
                           run_result r = isolated_report(t, self.args);
                           ::close(fd);
                           return r;
                       },
                   .status = 1,
                   .stop = "schreibt bereits ein anderer Bericht"});

    // A FIFO where a report file goes is no file to replace: refused, and
    // it stays a FIFO.
    all.push_back({.name = "fifo_in_place_of_a_report_file",
                   .plant = [](const run_tree& t) {
                       iris(t);
                       fs::create_directory(out_of(t, "iris"));
                       ASSERT_EQ(::mkfifo((out_of(t, "iris") / "irisc2.csv").c_str(), 0600), 0);
                   },
                   .args = {"iris", "0"},
                   .status = 1,
                   .stop = "irisc2.csv ist eine FIFO, keine gewoehnliche Datei",
                   .check = [](const run_tree& t, const run_result&) {
                       EXPECT_TRUE(fs::is_fifo(out_of(t, "iris") / "irisc2.csv"));
                   }});

    // A .mem file of 100 records beside a data set of 150 was written for
    // another data set, and is called so.
    all.push_back({.name = "mem_file_of_another_record_count",
                   .plant = [](const run_tree& t) {
                       iris(t);
                       std::string mem;
                       for (int k = 1; k <= 100; ++k)
                           mem += std::to_string(k) + " 1\n";
                       t.put("dats/irisc2.mem", mem);
                   },
                   .args = {"iris", "0"},
                   .check = [](const run_tree& t, const run_result& r) {
                       EXPECT_NE(r.out.find("eines anderen Datensatzes (100 Datensaetze)"),
                                 std::string::npos)
                           << r.out;
                       const auto summary = csv_records(read_file(out_of(t, "iris") / "summary.csv"));
                       ASSERT_EQ(summary.size(), 4u);
                       EXPECT_EQ(summary[1].at(15), "eines anderen Datensatzes (100 Datensaetze)");
                   }});

    // --out onto a symbolic link to a folder, or onto a file: refused, and
    // the message says what stands there.
    struct not_a_folder {
        const char* name;
        std::function<void(const run_tree&)> plant;
        std::string why;
    };
    for (const not_a_folder& c : std::vector<not_a_folder>{
             {"out_onto_a_symbolic_link",
              [](const run_tree& t) {
                  fs::create_directory(t.root / "elsewhere");
                  fs::create_directory_symlink(t.root / "elsewhere", t.root / "out");
              },
              "dort steht eine symbolische Verknuepfung; den Ordner selbst angeben (die "
              "Verknuepfung wird nicht verfolgt)"},
             {"out_onto_a_file", [](const run_tree& t) { t.put("out", "keep\n"); },
              "dort steht eine Datei; einen anderen Ordner angeben"}})
        all.push_back({.name = c.name,
                       .plant = [plant = c.plant](const run_tree& t) {
                           iris(t);
                           plant(t);
                       },
                       .args = {"iris", "0", "--out", "../out"},
                       .status = 1,
                       .stop = "kann nicht angelegt werden: " + c.why,
                       .check = [why = c.why](const run_tree& t, const run_result& r) {
                           EXPECT_EQ(last_line(r.out), "Fehler: Ausgabeordner " +
                                                              (t.root / "out").string() +
                                                              " kann nicht angelegt werden: " + why);
                       }});

    // Standard output takes nothing: the earlier report stays as it was.
    all.push_back({.name = "stdout_full",
                   .plant = [](const run_tree& t) {
                       iris(t);
                       EXPECT_EQ(isolated_report(t, {"iris", "0", "--sample", "7"}).status, 0);
                   },
                   .args = {"iris", "0"},
                   .run =
                       [](const run_tree& t, const situation& self) {
                           run_options opt;
                           opt.stdout_to = "/dev/full";
                           run_result r = isolated_report(t, self.args, opt);
                           EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(NO_STDOUT)), NO_STDOUT);
                           r.err.resize(r.err.size() - std::strlen(NO_STDOUT));
                           r.out = NO_STDOUT;
                           return r;
                       },
                   .status = 1,
                   .stop = "Standardausgabe"});
    all.push_back({.name = "help_to_full_stdout",
                   .plant = iris,
                   .args = {"--help"},
                   .run =
                       [](const run_tree& t, const situation& self) {
                           run_options opt;
                           opt.stdout_to = "/dev/full";
                           run_result r = isolated_report(t, self.args, opt);
                           EXPECT_EQ(r.err, NO_STDOUT);
                           r.err.clear();
                           r.out = NO_STDOUT;
                           return r;
                       },
                   .status = 1,
                   .stop = "Standardausgabe"});

    // Messages in German that name what is wrong and where.
    all.push_back({.name = "tmpdir_missing",
                   .plant = iris,
                   .args = {"iris", "0"},
                   .run =
                       [](const run_tree& t, const situation& self) {
                           run_options opt;
                           opt.env = {"TMPDIR=" + (t.root / "nosuch").string()};
                           return isolated_report(t, self.args, opt);
                       },
                   .status = 1,
                   .check = [](const run_tree& t, const run_result& r) {
                       EXPECT_NE(last_line(r.out).find("TMPDIR '" + (t.root / "nosuch").string() + "'"),
                                 std::string::npos)
                           << r.out;
                   }});
    for (const auto& [name, sample] : std::vector<std::pair<std::string, std::string>>{
             {"negative", "-1"}, {"above_range", "100001"}, {"huge", "1e400"}, {"word", "x"}})
        all.push_back({.name = "sample_" + name,
                       .plant = iris,
                       .args = {"iris", "0", "--sample", sample},
                       .status = 1,
                       .stop = "Option --sample '" + sample +
                               "': erlaubt ist eine ganze Zahl von 0 bis 100000"});
    all.push_back({.name = "start_unknown",
                   .plant = iris,
                   .args = {"iris", "0", "--start", "random"},
                   .status = 1,
                   .stop = "Option --start 'random': erlaubt sind stored und search"});
    all.push_back({.name = "method_missing",
                   .plant = iris,
                   .args = {"iris"},
                   .status = 1,
                   .stop = "NAME und METHOD erwartet"});
    // A scratch directory that takes no more: the message says where it is.
    all.push_back({.name = "scratch_directory_full",
                   .plant = iris,
                   .args = {"iris", "0", "--start", "search"},
                   .run =
                       [](const run_tree& t, const situation& self) {
                           run_options opt;
                           opt.file_size_limit = 1024;
                           return isolated_report(t, self.args, opt);
                       },
                   .status = 1,
                   .check = [](const run_tree& t, const run_result& r) {
                       const std::regex place("Schreibfehler von data\\.zx .* \\(im privaten "
                                              "Arbeitsverzeichnis " +
                                              tmp_of(t).string() + "/fuzzclust-report-[^/]+/work\\)");
                       EXPECT_TRUE(std::regex_match(last_line(r.out), std::regex("Fehler: .*")) &&
                                   std::regex_search(last_line(r.out), place))
                           << r.out;
                   }});

    // Five records, two distinct, counts 2-4: the search takes one record
    // for several centres, so every count has two equal centres; none is
    // best nor recommended, and each is named.
    all.push_back({.name = "coinciding_centres",
                   .plant = [](const run_tree& t) {
                       t.put_dataset("dup", "5 2 4 2\n", "1 1\n1 1\n1 1\n5 5\n5 5\n");
                   },
                   .args = {"dup", "1", "--start", "search"},
                   .data_set = "dup",
                   .check = [](const run_tree& t, const run_result& r) {
                       EXPECT_NE(r.out.find("Beste Clusterzahl (*): keine\n"), std::string::npos)
                           << r.out;
                       for (int c = 2; c <= 4; ++c)
                           EXPECT_NE(r.out.find("Warnung: c=" + std::to_string(c) +
                                                ": zwei Zentren fallen zusammen"),
                                     std::string::npos)
                               << r.out;
                       EXPECT_NE(r.out.find("Empfehlung: keine Clusterzahl"), std::string::npos) << r.out;
                       const auto summary = csv_records(read_file(out_of(t, "dup") / "summary.csv"));
                       ASSERT_EQ(summary.size(), 4u);
                       const auto& head = summary.front();
                       const auto column = [&](const char* name) {
                           return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) -
                                                           head.begin());
                       };
                       for (std::size_t row = 1; row < summary.size(); ++row) {
                           EXPECT_EQ(summary[row].at(column("best_for")), "") << row;
                           EXPECT_EQ(summary[row].at(column("recommended")), "0") << row;
                       }
                   }});
    return all;
}

void PrintTo(const situation& s, std::ostream* os) { *os << s.name; }

class ReportReliability : public ::testing::TestWithParam<situation> {};

TEST_P(ReportReliability, NoCrashNoLeftoversAndAStopChangesNothing)
{
    const situation& s = GetParam();
    run_tree t;
    fs::create_directory(tmp_of(t));
    s.plant(t);
    const fs::path out = out_of(t, s.data_set);
    const auto data_before = t.dats_files();
    const auto out_before = files_below(out);

    const run_result r = s.run(t, s);

    if (s.status == -1) {
        EXPECT_TRUE((s.signal != 0 && r.signal == s.signal) || (r.signal == 0 && r.status <= 1))
            << r.status << " " << r.signal << "\n" << r.out;
    } else {
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, s.status) << r.out << r.err;
    }
    // Progress lines and warnings only: a sanitizer or PLplot would say more.
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
        EXPECT_TRUE(std::regex_match(line, std::regex("c=[0-9]+: [0-9]+ Durchlaeufe, [0-9.]+ s")) ||
                    line.rfind("Warnung: ", 0) == 0)
            << line;
    if (r.status == 1) {
        EXPECT_EQ(last_line(r.out).rfind("Fehler: ", 0), 0u) << r.out;
        EXPECT_NE(last_line(r.out).find(s.stop), std::string::npos) << r.out;
    }

    // Nowhere a temporary file of this report, nor its scratch tree.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp_of(t)))
        left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "left under TMPDIR";
    const auto out_after = files_below(out);
    for (const auto& [name, bytes] : out_after) {
        if (name.find(".tmp.") != std::string::npos) {
            EXPECT_EQ(out_before.count(name), 1u) << name << " left in the output folder";
        }
    }
    // The data set as it was (a report never writes there).
    auto data_after = t.dats_files();
    std::erase_if(data_after, [&](const auto& e) { return e.first.starts_with(s.data_set + "-report/"); });
    auto data_planted = data_before;
    std::erase_if(data_planted, [&](const auto& e) { return e.first.starts_with(s.data_set + "-report/"); });
    EXPECT_EQ(data_after, data_planted);

    if (r.signal == 0 && r.status == 0) {
        EXPECT_TRUE(whole_page(out_after.count("index.html") ? out_after.at("index.html") : ""));
    } else if (r.signal != 0 && out_after != out_before) {
        // Hit after the renames: the whole new report, never a part of it.
        EXPECT_EQ(names_of(out_after), clouds_reference().files);
        EXPECT_TRUE(whole_page(out_after.count("index.html") ? out_after.at("index.html") : ""));
    } else {
        // Stopped or interrupted: the folder as before (a folder made for
        // this report gone again).
        EXPECT_EQ(out_after, out_before);
    }
    s.check(t, r);
}

INSTANTIATE_TEST_SUITE_P(Situations, ReportReliability, ::testing::ValuesIn(situations()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
