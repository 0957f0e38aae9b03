// The data set's text files and the scratch files: header fields and
// limits, the conversion into "data.zx" whatever the token layout, the
// seeded "data.zw", and the model sets stored in the parameter file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/work_dir.h"
#include "files/dataset_files.h"
#include "files/dataset_lock.h"
#include "base/console.h"
#include "support/run_tree.h"

namespace {

struct header_row {
    const char* text;
    const char* error;  // part of the message, or null when accepted
    int n_data = 0, c_min = 0, c_max = 0, dim = 0;
};

TEST(ReadHeader, WholeIntegerTokensFieldsTwoToFourAtMostFiveCharacters)
{
    const header_row rows[] = {
        {"150 2 4 4\n", nullptr, 150, 2, 4, 4},
        {"150\t2\r\n4\r\n4\r\n", nullptr, 150, 2, 4, 4},
        {"  150   2 4 4", nullptr, 150, 2, 4, 4},
        // the first field has no width; a sign counts as one of the five
        {"0000000150 00002 +0004 00004\n", nullptr, 150, 2, 4, 4},
        {"-5 -9999 99999 -0001\n", nullptr, -5, -9999, 99999, -1},
        {"150 000002 4 4\n", "Feld 2 (kleinste Clusterzahl) '000002' hat mehr als 5 Zeichen"},
        {"150 2 +00004 4\n", "Feld 3 (groesste Clusterzahl) '+00004' hat mehr als 5 Zeichen"},
        {"150 2 4 123456\n", "Feld 4 (Dimensionen) '123456' hat mehr als 5 Zeichen"},
        {"150 2 4\n", "Kopfzeile endet vor Feld 4 (Dimensionen)"},
        {"150 2 4 4.0\n", "Feld 4 (Dimensionen) '4.0' ist keine ganze Zahl"},
        {"1e2 2 4 4\n", "Feld 1 (Anzahl der Daten) '1e2' ist keine ganze Zahl"},
        {"150 2,4 4 4\n", "Feld 2 (kleinste Clusterzahl) '2,4' ist keine ganze Zahl"},
    };
    for (const header_row& r : rows) {
        SCOPED_TRACE(r.text);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), std::fclose);
        std::fputs(r.text, f.get());
        std::rewind(f.get());
        auto in = std::make_unique<text_reader>(f.get(), "../dats/h.inz");
        auto rs = std::make_unique<run_state>();
        try {
            read_header(*rs, *in);
            EXPECT_EQ(r.error, nullptr) << "accepted";
            EXPECT_EQ(rs->n_data, r.n_data);
            EXPECT_EQ(rs->c_min, r.c_min);
            EXPECT_EQ(rs->c_max, r.c_max);
            EXPECT_EQ(rs->dim, r.dim);
        } catch (const run_error& e) {
            ASSERT_NE(r.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      std::string("Fehler: ../dats/h.inz: ") + r.error);
        }
    }
}

TEST(ReadHeader, LeavesTheStreamBehindDim)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), std::fclose);
    std::fputs("3 1 2 2\n5.5 ", f.get());
    std::rewind(f.get());
    auto in = std::make_unique<text_reader>(f.get(), "h.inz");
    auto rs = std::make_unique<run_state>();
    read_header(*rs, *in);
    std::string_view tok;
    ASSERT_TRUE(in->next(tok));
    EXPECT_EQ(tok, "5.5");
}

// The limits at their edges: the last value accepted on each side.
TEST(CheckHeaderLimits, AcceptsUpToEachLimit)
{
    struct row {
        int n_data, c_min, c_max, dim;
        bool read_models;
        bool ok;
    };
    const row rows[] = {
        {1, 1, 1, 1, true, true},         {1, 1, 1, 150, true, true},
        {1, 1, 1, 151, true, false},      {5, 1, 9, 2, true, true},      // 45 models
        {5, 10, 10, 2, true, true},       {5, 2, 10, 2, true, false},    // 10 and 54 models
        {5, 1, 10, 2, false, false},      {5, 99999, 10, 2, true, true}, // empty range
        {50000, 1, 2, 2, false, true},    {2000000, 1, 2, 2, false, true}, // sampled search
        {50001, 1, 2, 2, true, true},
        {5, -3, -5, 2, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.n_data << " " << r.c_min << " " << r.c_max << " "
                                          << r.dim << " read " << r.read_models);
        bool ok = true;
        try {
            check_header_limits(r.n_data, r.c_min, r.c_max, r.dim, "../dats/t.inz");
        } catch (const run_error&) {
            ok = false;
        }
        EXPECT_EQ(ok, r.ok);
    }
}

// One data set, five layouts of its tokens: every one converts to the same
// bytes, n_data * dim little-endian doubles.
TEST(ConvertData, EveryTokenLayoutGivesTheSameDataZx)
{
    const std::vector<std::vector<std::string>> records = {
        {"5.1", "3.5", "-1.4"}, {"4.9", "3", ".2"}, {"1e-3", "-0.25", "2."},
        {"1.2345678900e+02", "7", "0"}, {"-6.5E1", "+8", "9.75"}};
    std::vector<double> values;
    for (const auto& rec : records)
        for (const auto& v : rec)
            values.push_back(std::strtod(v.c_str(), nullptr));
    const std::string want = double_bytes(values);
    ASSERT_EQ(want.size(), 5u * 3u * 8u);

    auto layout = [&](const char* value_sep, const char* record_end, bool final_end) {
        std::string text;
        for (std::size_t l = 0; l < records.size(); ++l) {
            for (std::size_t d = 0; d < records[l].size(); ++d)
                text += records[l][d] + (d + 1 < records[l].size() ? value_sep : "");
            if (l + 1 < records.size() || final_end)
                text += record_end;
        }
        return text;
    };
    struct row {
        const char* name;
        std::string text;
    };
    const row rows[] = {
        {"record per line", layout(" ", "\n", true)},
        {"all on one line", layout(" ", " ", false)},
        {"CR-LF", layout(" ", "\r\n", true)},
        {"no final line end", layout(" ", "\n", false)},
        {"tabs and blank lines", "\n\n" + layout("\t \t", "\n\n", true) + "\n"},
        {"unread tail", layout(" ", "\n", true) + "1 2 3 kein Wert\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        run_tree t;
        t.put_dataset("p", "5 2 1 3\n", r.text);  // empty range: convert only
        const run_result res = t.run({"p", "0", "1"});
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_EQ(t.get("work/data.zx"), want);
    }
}

// More records than one block of the conversion: rows stay in file order.
TEST(ConvertData, ManyRecordsKeepTheirOrder)
{
    const int n = 9000, dim = 2;
    std::string text;
    std::vector<double> values;
    for (int l = 0; l < n; ++l)
        for (int d = 0; d < dim; ++d) {
            const double v = l * 0.5 - d;
            values.push_back(v);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.17g%s", v, d + 1 < dim ? " " : "\n");
            text += buf;
        }
    run_tree t;
    t.put_dataset("p", std::to_string(n) + " 2 1 2\n", text);
    const run_result res = t.run({"p", "0", "1"});
    EXPECT_EQ(res.status, 0) << res.out;
    const std::string zx = t.get("work/data.zx");
    EXPECT_EQ(zx.size(), static_cast<std::size_t>(n) * dim * 8);
    EXPECT_TRUE(zx == double_bytes(values));
}

// The text as a stream of tokens, cut into windows and pieces as small as
// one byte, on 1 to 8 workers: the same data.zx, the same stop, the same
// count of numbers left over as the values listed, whatever the cut.
TEST(ConvertData, AnyWorkersAndWindowsGiveTheSameBytesAndMessages)
{
    const std::string ind = "../dats/t.ind";
    const std::string bom = "\xEF\xBB\xBF";
    const std::string longest = "2." + std::string(text_reader::MAX_TOKEN - 2, '0');
    std::string many;  // 5000 records of one value, the 4500th no number
    std::vector<double> first_block;
    for (int l = 1; l <= 5000; ++l) {
        many += l == 4500 ? "4500,5\n" : std::to_string(l) + "\n";
        if (l <= 4096)
            first_block.push_back(l);
    }
    struct row {
        const char* name;
        int n_data, dim;
        std::string text;
        std::vector<double> values;  // data.zx
        const char* error;           // the stop behind the file's name, or null
        long long further;           // the warning's count
    };
    const row rows[] = {
        {"record over lines, tokens over line ends", 3, 2, "1 2\n3\n4 5\n6",
         {1, 2, 3, 4, 5, 6}, nullptr, 0},
        {"blanks, tabs, CR LF", 2, 2, "\t\t1.5 \r\n  -2e3\r\n\r\n\v3\f 4.25   \r\n",
         {1.5, -2e3, 3, 4.25}, nullptr, 0},
        {"long digits", 2, 2, "0.12345678901234567 -1234567.8901234e-5\n+7.5E+2 .25",
         {0.12345678901234567, -1234567.8901234e-5, 7.5e2, .25}, nullptr, 0},
        {"token of the longest length", 2, 1, "1 " + longest, {1, 2}, nullptr, 0},
        {"first of two bad tokens", 7, 2, "1 2 3 4 5 6 7 8 abc 10 11 xyz 13 14", {},
         ", Datensatz 5, Dimension 1: 'abc' ist keine endliche Zahl", 0},
        {"bad token at the end", 2, 2, "1 2 3 -inf", {},
         ", Datensatz 2, Dimension 2: '-inf' ist keine endliche Zahl", 0},
        {"numbers run out", 3, 2, "1 2 3\n4 5\n", {},
         " endet vor Datensatz 3, Dimension 2 (3 Datensaetze erwartet)", 0},
        {"empty file", 1, 1, "", {}, " endet vor Datensatz 1, Dimension 1 (1 Datensaetze erwartet)",
         0},
        {"numbers left over", 2, 2,
         "1 2 3 4 5 six 7 1e999 " + std::string(text_reader::MAX_TOKEN + 1, '8') + " 8\n",
         {1, 2, 3, 4}, nullptr, 3},
        {"token too long", 2, 1, "1 " + longest + "5 2", {},
         ": Eintrag laenger als 4096 Zeichen", 0},
        {"too long at the end", 3, 1, "1 2 " + longest + "5", {},
         ": Eintrag laenger als 4096 Zeichen", 0},
        {"byte order mark", 1, 1, bom + "1", {},
         " beginnt mit einer Byte-Order-Markierung (UTF-8-BOM, Bytes EF BB BF); die Datei ohne "
         "sie speichern", 0},
        {"blocks before the fault are written", 5000, 1, many, first_block,
         ", Datensatz 4500, Dimension 1: '4500,5' ist keine endliche Zahl", 0},
    };
    // A regular file is read in slices at its offsets, a pipe by the reads
    // it gives, of a window at most: a few bytes with pieces of one byte.
    struct way {
        bool pipe;
        std::size_t piece;
        int workers;
    };
    std::vector<way> ways;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 << 10}})
        for (int workers = 1; workers <= 8; ++workers)
            ways.push_back({false, piece, workers});
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}})
        ways.push_back({true, piece, 4});
    // A conversion that stops closes the pipe before the writer is done.
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    for (const row& r : rows) {
        for (const way& w : ways) {
            SCOPED_TRACE(::testing::Message() << r.name << (w.pipe ? ", pipe" : ", file")
                                              << ", pieces of " << w.piece << ", " << w.workers
                                              << " workers");
            work_dir wd;
            std::thread writer;
            if (w.pipe) {
                ASSERT_EQ(::mkfifo(ind.c_str(), 0600), 0);
                writer = std::thread([&] {
                    const int fd = ::open(ind.c_str(), O_WRONLY | O_CLOEXEC);
                    for (std::size_t at = 0; fd >= 0 && at < r.text.size();) {
                        const ssize_t put = ::write(fd, r.text.data() + at, r.text.size() - at);
                        if (put <= 0)
                            break;
                        at += static_cast<std::size_t>(put);
                    }
                    ::close(fd);
                });
            } else {
                write_file(ind, r.text);
            }
            auto rs = std::make_unique<run_state>();
            rs->n_data = r.n_data;
            rs->dim = r.dim;
            rs->n_threads = w.workers;
            std::string stop;
            ::testing::internal::CaptureStderr();
            try {
                convert_data_from(*rs, ind.c_str(), trace(), w.piece);
            } catch (const run_error& e) {
                stop = e.what();
            }
            const std::string warned = ::testing::internal::GetCapturedStderr();
            if (writer.joinable())
                writer.join();
            if (r.error == nullptr)
                EXPECT_EQ(stop, "");
            else
                EXPECT_EQ(stop, "Fehler: " + ind + r.error);
            EXPECT_TRUE(read_file(DATA_FILE) == double_bytes(r.values));
            EXPECT_EQ(warned, r.further == 0
                                  ? std::string()
                                  : "Warnung: ../dats/t.ind enthaelt hinter den 2 x 2 Werten noch " +
                                        std::to_string(r.further) +
                                        " weitere Zahlen; Anzahl der Daten und Dimensionen in "
                                        "../dats/t.inz pruefen\n");
        }
    }
    std::signal(SIGPIPE, old_pipe);
}

TEST(SeedWeights, OnesForEveryRecordAndCluster)
{
    struct row {
        int n_data, n_clust;
    };
    for (const row r : {row{3, 2}, row{1, 1}, row{5000, 3}, row{4096, 10}}) {
        SCOPED_TRACE(::testing::Message() << r.n_data << " x " << r.n_clust);
        work_dir wd;
        write_file(WEIGHT_FILE, std::string(100000, 'x'));  // an older, longer file
        auto rs = std::make_unique<run_state>();
        rs->n_data = r.n_data;
        rs->n_clust = r.n_clust;
        seed_weights(*rs);
        const std::string zw = read_file(WEIGHT_FILE);
        EXPECT_EQ(zw, double_bytes(std::vector<double>(
                          static_cast<std::size_t>(r.n_data) * r.n_clust, 1.0)));
        for (int i = 0; i < r.n_clust; ++i)
            EXPECT_EQ(rs->n_i[i], static_cast<double>(r.n_data));
    }
    EXPECT_EQ(double_bytes({1.0}), std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8));
}

// Where a new set goes: behind everything when a whole set (here 4 values)
// is there, otherwise behind the header line.
TEST(StoreModels, KeepsTheHeaderLineWhenNoWholeSetIsStored)
{
    const std::size_t npos = std::string_view::npos;
    const struct {
        const char* text;
        std::size_t kept;
    } cases[] = {
        {"3 1 2 2\n1 2\n3 4\n", npos},
        {"3 1 2 2\n1 2 3 4 abc", npos},     // what follows a whole set is never read
        {"3 1 2 2\n1 2\n3\n", 8},
        {"3 1 2 2\n", 8},
        {"3 1 2 2", 7},                      // no line end behind dim
        {"3 1 2 2  \r\n1 2\r\n", 11},
        {"3 1 2 2\r1 2\r", 8},               // line ends of carriage returns alone
        {"3\n1\n2\n2\n\n5\n", 8},            // a header over several lines
        {"3 1 2 2\n1 abc 2 3 4\n", 8},       // a stray word ends the values
        {"3 1 2 2 5.5 1\n", 7},              // values on the header line go too
        {"3 1 2 2 x\n1 2 3 4\n", 10},        // a stray word there is the header's own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kept_before_new_set(c.text, 4), c.kept);
    }
}

TEST(StoreModels, RowsOfTenDigitMantissasInOneSet)
{
    work_dir wd;
    const std::string inz = "../dats/p.inz";
    auto rs = std::make_unique<run_state>();
    std::snprintf(rs->dataset, sizeof rs->dataset, "p");
    rs->dim = 2;
    const double a[] = {5.006, 3.418};
    const double b[] = {-1.5e-123, 1.0 / 3.0};
    const double c[] = {1.0, -2.0};
    for (int d = 0; d < 2; ++d) {
        rs->models[d][0] = a[d];
        rs->models[d][1] = b[d];
        rs->models[d][2] = c[d];
    }
    const std::string rows = "5.0060000000e+00 3.4180000000e+00 \n"
                             "-1.5000000000e-123 3.3333333333e-01 \n"
                             "1.0000000000e+00 -2.0000000000e+00 \n";

    // A file without a whole set keeps its header line only.
    write_file(inz, "3 1 2 2");
    store_models(*rs, 1, 2);
    EXPECT_EQ(read_file(inz), "3 1 2 2\n" + rows);
    write_file(inz, "3 1 2 2\r\n1 2 3\n");
    std::filesystem::permissions(inz, std::filesystem::perms(0640));
    store_models(*rs, 1, 2);
    EXPECT_EQ(read_file(inz), "3 1 2 2\r\n" + rows);
    EXPECT_EQ(std::filesystem::status(inz).permissions(), std::filesystem::perms(0640));

    // A whole set stays; the new one follows, behind a line feed of its own.
    const std::string whole = "3 1 2 2\n1 2\n3 4\n5 6";
    write_file(inz, whole);
    store_models(*rs, 1, 2);
    EXPECT_EQ(read_file(inz), whole + "\n" + rows);
    store_models(*rs, 1, 2);
    EXPECT_EQ(read_file(inz), whole + "\n" + rows + rows);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("../dats"),
                            std::filesystem::directory_iterator{}),
              1);

    // read back, a model is the value rounded to 11 significant digits
    write_file(inz, "1 1 1 2\n");
    store_models(*rs, 2, 1);  // an empty range stores nothing
    store_models(*rs, 1, 1);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(inz.c_str(), "r"), std::fclose);
    auto in = std::make_unique<text_reader>(f.get(), inz.c_str());
    read_header(*rs, *in);
    read_model_rows(*rs, *in, 1);
    EXPECT_EQ(rs->models[0][0], 5.006);
    EXPECT_EQ(rs->models[1][0], 3.418);

    std::filesystem::remove(inz);
    try {
        store_models(*rs, 1, 1);
        ADD_FAILURE() << "no stop";
    } catch (const run_error& e) {
        EXPECT_STREQ(e.what(),
                     "Fehler: Parameterdatei ../dats/p.inz kann nicht zum Anhaengen geoeffnet "
                     "werden");
    }
    EXPECT_FALSE(std::filesystem::exists(inz)) << "no parameter file is created";
}

// The replaced file is locked before it takes the name: a second run on the
// data set is refused as long as the first holds it.
TEST(StoreModels, ReplacedFileStaysLockedByTheRun)
{
    work_dir wd;
    write_file("../dats/p.inz", "3 1 1 1\n");
    auto rs = std::make_unique<run_state>();
    std::snprintf(rs->dataset, sizeof rs->dataset, "p");
    rs->dim = 1;
    rs->models[0][0] = 2.5;
    {
        const dataset_lock held("../dats/", "p");
        store_models(*rs, 1, 1);
        EXPECT_EQ(read_file("../dats/p.inz"), "3 1 1 1\n2.5000000000e+00 \n");
        try {
            const dataset_lock second("../dats/", "p");
            ADD_FAILURE() << "a second lock on the replaced file";
        } catch (const run_error& e) {
            EXPECT_STREQ(e.what(), "Fehler: mit dem Datensatz p laeuft bereits ein anderer Lauf");
        }
    }
    const dataset_lock after("../dats/", "p");  // let go with the run
    EXPECT_TRUE(after.held());
}

}  // namespace
