// Rates the replays of fuzzclust-report on labelled data sets as the report
// will: reads each data set (NAME.inz, NAME.ind, NAME.labels) and, per
// method, the report's memberships (NAMEc<c>.csv) and models
// (NAMEc<c>-model.csv) from <dats>/NAME-m<method>/, recomputes every index
// in record order with the report's own functions (index_sums, the fuzzy
// silhouette, the mixture likelihood), judges the indices and the counts
// and prints per data set and method the true count (number of labels),
// the recommendation, its runner-up, the ARI there and each index's best
// count; then how often each named the true count. With --dump every
// count's values as CSV instead, with the ICL, the clusters no record
// holds above 1/2 and the BIC of one Gaussian, for candidate rules.
//
// usage: recommend_eval [--dump] DATS NAME...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "report/full_mixture.h"
#include "report/indices.h"
#include "report/recommend.h"
#include "report/validity.h"

namespace {

// One data set in memory: records row by row in x, so value d of record j sits at j * dim + d.
// Without a labels file, label stays empty and n_labels is 0, and users of label must test for
// that first.
struct dataset {
    std::int64_t n = 0;
    int c_min = 0, c_max = 0, dim = 0;
    std::vector<double> x;     // [j * dim + d]
    std::vector<int> label;    // codes from 0
    int n_labels = 0;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "recommend_eval: %s\n", what.c_str());
    std::exit(1);
}

// Reads the header of four numbers first because n and dim size x, which is then filled record by
// record; line breaks in the .ind file carry no meaning, only the order of its tokens does.
// Unreadable headers and too few values end the program, while an absent labels file is accepted.
dataset read_dataset(const std::string& base)
{
    dataset ds;
    std::ifstream inz(base + ".inz");
    if (!(inz >> ds.n >> ds.c_min >> ds.c_max >> ds.dim))
        die(base + ".inz unreadable");
    std::ifstream ind(base + ".ind");
    ds.x.resize(static_cast<std::size_t>(ds.n) * static_cast<std::size_t>(ds.dim));
    std::string tok;
    for (auto& v : ds.x) {
        if (!(ind >> tok))
            die(base + ".ind too short");
        v = std::strtod(tok.c_str(), nullptr);
    }
    std::ifstream lab(base + ".labels");
    std::map<std::string, int> codes;
    std::string line;
    while (std::getline(lab, line)) {
        // The size is taken before the insertion and emplace leaves a known label alone, so codes
        // follow first appearance: the lines b, a, b give 0, 1, 0.
        auto [it, fresh] = codes.emplace(line, static_cast<int>(codes.size()));
        ds.label.push_back(it->second);
    }
    ds.n_labels = static_cast<int>(codes.size());
    // Labels are looked up by record number later, so a non-empty list must have exactly n
    // entries.
    if (!ds.label.empty() && static_cast<std::int64_t>(ds.label.size()) != ds.n)
        die(base + ".labels: wrong length");
    return ds;
}

// Plain comma split without quoting. An empty field between commas is kept, a trailing one is not:
// "a,,b" gives three fields, "a,b," gives two.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ','))
        out.push_back(f);
    return out;
}

// All that main keeps of one count. The centres are copied here, cluster by cluster, because the
// static arrays rate_count reads them into are overwritten by its next call.
struct count_data {
    int n_clust = 0;
    count_indices ind;
    std::vector<double> centers;  // [i * dim + d]
    double icl = NO_VALUE;
    int unclaimed = 0;  // clusters in which no record has a membership above 1/2
    double fs_macro = NO_VALUE;
};

// One count of one replay, rated as the report would in its streamed pass.
count_data rate_count(const dataset& ds, const std::string& dir, const std::string& name, int c,
                      bool agg, const std::vector<std::int64_t>& rated,
                      const std::vector<double>& rated_x)
{
    // With dir "d/x-m1", name "x" and c = 3 the files are d/x-m1/xc3-model.csv and d/x-m1/xc3.csv.
    const std::string stem = dir + "/" + name + "c" + std::to_string(c);
    // Indexed [dimension][cluster], the reverse of count_data::centers. Being static they are
    // shared by all calls, so the partition_model that points at them below must not outlive this
    // call, and rate_count must not run on two threads at once.
    static double centers[MAX_DIM][MAX_CLUST], var[MAX_DIM][MAX_CLUST];
    std::ifstream model(stem + "-model.csv");
    std::string line;
    std::getline(model, line);
    count_data cd;
    cd.n_clust = c;
    cd.centers.resize(static_cast<std::size_t>(c * ds.dim));
    while (std::getline(model, line)) {
        const auto f = split(line);
        // The rows the indices were computed from; those in the source's units are not.
        if (f[1] != "centre" && f[1] != "variance")
            continue;
        // Model rows hold the cluster number from 1, the kind of row, then one value per
        // dimension, hence the - 1 here and the column offset 2 below.
        const int i = std::atoi(f[0].c_str()) - 1;
        for (int d = 0; d < ds.dim; ++d) {
            const double v = std::strtod(f[static_cast<std::size_t>(2 + d)].c_str(), nullptr);
            if (f[1] == "centre") {
                centers[d][i] = v;
                cd.centers[static_cast<std::size_t>(i * ds.dim + d)] = v;
            } else {
                var[d][i] = v;
            }
        }
    }
    std::ifstream mem(stem + ".csv");
    if (!mem)
        die(stem + ".csv missing");
    std::getline(mem, line);
    const auto n = static_cast<std::size_t>(ds.n);
    std::vector<double> u(n * static_cast<std::size_t>(c));
    std::vector<int> hard(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::getline(mem, line))
            die(stem + ".csv too short");
        const auto f = split(line);
        // Membership rows have the hard cluster, again counted from 1, in the second column and
        // the c memberships from the third on; row j belongs to record j of the data set.
        hard[j] = std::atoi(f[1].c_str()) - 1;
        for (int i = 0; i < c; ++i)
            u[j * static_cast<std::size_t>(c) + static_cast<std::size_t>(i)] =
                std::strtod(f[static_cast<std::size_t>(2 + i)].c_str(), nullptr);
    }
    partition_model pm;
    pm.n_clust = c;
    pm.dim = ds.dim;
    pm.agg = agg;
    pm.centers = centers;
    // FCM replays are rated without variances; the null pointer goes with agg being false.
    pm.var = agg ? var : nullptr;
    index_sums sums(c, ds.n_labels);
    // The engine's weight sums n_i: memberships^1.5 added in record order.
    double n_i[MAX_CLUST] = {};
    for (std::size_t j = 0; j < n; ++j) {
        const double* uj = u.data() + j * static_cast<std::size_t>(c);
        // Floating-point sums depend on the order of their terms, so records are added strictly
        // one after another. A label of -1 stands for a data set without labels.
        sums.add(pm, ds.x.data() + j * static_cast<std::size_t>(ds.dim), uj, hard[j],
                 ds.label.empty() ? -1 : ds.label[j]);
        for (int i = 0; i < c; ++i)
            n_i[i] = n_i[i] + std::pow(uj[i], 1.5);
    }
    // Sum over the clusters of the square root of the product of their variances, taken through
    // logarithms so that a product over many dimensions neither overflows nor underflows.
    // Variances 4 and 9 give exp(0.5 * ln 36) = 6 for that cluster. FCM keeps NO_VALUE.
    double fhv = NO_VALUE;
    if (agg) {
        fhv = 0.0;
        for (int i = 0; i < c; ++i) {
            double half = 0.0;
            for (int d = 0; d < ds.dim; ++d)
                half = half + std::log(var[d][i]);
            fhv = fhv + std::exp(0.5 * half);
        }
    }
    // This assigns the whole struct, so it has to come before the lines below that fill in
    // icl_full, fs, log_lik, bic and icl one by one.
    cd.ind = finish_indices(pm, sums, fhv);
    {
        // Two passes over the records: the first gathers the moments from the memberships, the
        // second sums over the records under the mixture built from them. The second is skipped
        // when the mixture is not usable, and finish_full then gets sums to which nothing was
        // added.
        full_moments mo(c, ds.dim);
        for (std::size_t j = 0; j < n; ++j)
            mo.add(ds.x.data() + j * static_cast<std::size_t>(ds.dim), u.data() + j * static_cast<std::size_t>(c),
                   cd.centers.data());
        const full_mixture fm(mo, cd.centers.data());
        full_sums fsum;
        if (fm.usable())
            for (std::size_t j = 0; j < n; ++j)
                fsum.add(fm, ds.x.data() + j * static_cast<std::size_t>(ds.dim));
        cd.ind.icl_full = finish_full(fm, fsum).icl;
    }
    // The whole data set is handed over as a single block starting at record 0; both finishing
    // calls then draw on the same accumulated pass.
    silhouette_pass sil(rated, rated_x, ds.dim, c);
    sil.add_block(0, static_cast<int>(ds.n), ds.x.data(), hard.data(), u.data());
    cd.ind.fs = sil.finish();
    cd.fs_macro = sil.finish_macro();
    // The mixture needs variances, so only the AGG methods get a likelihood, BIC and ICL. Its
    // cluster weights come from the n_i summed above.
    if (agg) {
        double w[MAX_CLUST];
        weight_shares(n_i, c, w);
        const mixture_model mm(pm, w);
        mixture_sums ms;
        ms.add_rows(mm, ds.x.data(), static_cast<int>(ds.n));
        const mixture_fit fit = finish_mixture(mm, ms);
        cd.ind.log_lik = fit.log_lik;
        cd.ind.bic = fit.bic;
        cd.icl = fit.icl;
        cd.ind.icl = fit.icl;
    }
    // The scan of a cluster stops at its first record above one half. The comparison is strict:
    // with two clusters and every membership at exactly 0.5, both count as unclaimed.
    for (int i = 0; i < c; ++i) {
        bool claimed = false;
        for (std::size_t j = 0; j < n && !claimed; ++j)
            claimed = u[j * static_cast<std::size_t>(c) + static_cast<std::size_t>(i)] > 0.5;
        cd.unclaimed += claimed ? 0 : 1;
    }
    return cd;
}

}  // namespace

// For each data set, computes what all methods share (the silhouette rows and the BIC of one
// Gaussian), then per method rates every count, judges them together and either dumps the values
// or prints a table row and adds to the tallies printed at the end.
int main(int argc, char** argv)
{
    int a = 1;
    const bool dump = a < argc && std::string(argv[a]) == "--dump";
    if (dump)
        ++a;
    // The two switches are recognised by position: --dump first, then --lines, both ahead of DATS.
    const bool verbose = a < argc && std::string(argv[a]) == "--lines";
    if (verbose)
        ++a;
    if (argc - a < 2)
        die("usage: recommend_eval [--dump] DATS NAME...");
    const std::string dats = argv[a++];
    // Tallies by index name: hits for the best count according to the verdicts, raw_hits for the
    // best of all counts, applied for how many labelled replays an index was asked about, none for
    // how often it named no count on a one-class set. The key "recommended" shares hits and none
    // with the index names.
    std::map<std::string, int> hits, raw_hits, applied, none;
    int cases = 0, null_cases = 0;
    if (dump)
        std::printf("set,method,true,c,eligible,FS,BIC,XB,PC,PE,FHV,APD,PD,ARI,smallest,ICL,unclaimed,bic_one,FSmacro,ICLfull\n");
    else
        std::printf("%-9s %-6s %4s %5s %6s %6s  best per index\n", "set", "method", "true", "rec",
                    "runner", "ARI");
    for (; a < argc; ++a) {
        const std::string name = argv[a];
        const dataset ds = read_dataset(dats + "/" + name);
        // The choice of rows depends on n alone, so every method and count of this data set is
        // rated on the same records; rated_x holds their values packed in the order of rated.
        const auto rated = silhouette_rows(ds.n);
        std::vector<double> rated_x;
        for (auto j : rated)
            for (int d = 0; d < ds.dim; ++d)
                rated_x.push_back(ds.x[static_cast<std::size_t>(j * ds.dim + d)]);
        // One Gaussian for all records, to ask whether any clusters are needed.
        std::vector<double> mean(static_cast<std::size_t>(ds.dim), 0.0), var(mean.size(), 0.0);
        for (std::int64_t j = 0; j < ds.n; ++j)
            for (int d = 0; d < ds.dim; ++d)
                mean[static_cast<std::size_t>(d)] += ds.x[static_cast<std::size_t>(j * ds.dim + d)];
        for (auto& m : mean)
            m /= static_cast<double>(ds.n);
        // The squared deviations need the finished mean, hence a second pass. Dividing by n rather
        // than n - 1 gives the maximum likelihood variance.
        for (std::int64_t j = 0; j < ds.n; ++j)
            for (int d = 0; d < ds.dim; ++d) {
                const double t = ds.x[static_cast<std::size_t>(j * ds.dim + d)] - mean[static_cast<std::size_t>(d)];
                var[static_cast<std::size_t>(d)] += t * t;
            }
        for (auto& v : var)
            v /= static_cast<double>(ds.n);
        const one_cluster one(mean.data(), var.data(), ds.dim);
        const double whole = 1.0;
        const mixture_model one_mm(one.model(), &whole);
        mixture_sums one_sums;
        one_sums.add_rows(one_mm, ds.x.data(), static_cast<int>(ds.n));
        const double bic_one = finish_mixture(one_mm, one_sums).bic;
        // Method 0 is FCM, 1 AGG and 2 F&A, as the table names them below; the last two come with
        // variances.
        for (int method = 0; method <= 2; ++method) {
            const std::string dir = dats + "/" + name + "-m" + std::to_string(method);
            const bool agg = method != 0;
            std::vector<count_indices> counts;
            std::vector<int> n_clusts;
            std::vector<count_flags> flags;
            std::vector<count_data> extra;
            // The vectors grow in step, so one position means the same count in all of them: with
            // c_min = 2, position 3 is the count 5. The verdicts and the recommendation speak in
            // these positions.
            for (int c = ds.c_min; c <= ds.c_max; ++c) {
                const count_data cd = rate_count(ds, dir, name, c, agg, rated, rated_x);
                extra.push_back(cd);
                counts.push_back(cd.ind);
                n_clusts.push_back(c);
                flags.push_back(judge_count(cd.ind, c, ds.dim, cd.centers.data()));
            }
            if (dump) {
                for (std::size_t k = 0; k < counts.size(); ++k) {
                    const auto& ci = counts[k];
                    std::printf("%s,%d,%d,%d,%d,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,"
                                "%.17g,%lld,%.17g,%d,%.17g,%.17g,%.17g\n",
                                name.c_str(), method, ds.n_labels, n_clusts[k],
                                flags[k].eligible() ? 1 : 0, ci.fs, ci.bic, ci.xb, ci.pc, ci.pe,
                                ci.fhv, ci.apd, ci.pd, ci.ari, static_cast<long long>(ci.smallest),
                                extra[k].icl, extra[k].unclaimed, bic_one, extra[k].fs_macro, ci.icl_full);
                }
                continue;
            }
            // Judging runs in stages: each count had its flags set alone, now the indices are
            // compared across the counts, and the recommendation uses both. The one-Gaussian BIC
            // is passed only for methods that have a BIC of their own to set against it.
            const auto verdicts = judge_indices(counts, flags, ds.dim);
            const recommendation rec = recommend(counts, n_clusts, flags, verdicts, agg ? bic_one : NO_VALUE);
            // A negative position means no count and becomes 0, which never equals the true count
            // of a set with two or more labels, so naming nothing scores as a miss there.
            auto count_at = [&](int pos) { return pos < 0 ? 0 : n_clusts[static_cast<std::size_t>(pos)]; };
            const double ari = rec.best < 0 ? NO_VALUE : counts[static_cast<std::size_t>(rec.best)].ari;
            // One class: no count is right, and "none" is the right answer.
            const bool null_set = ds.n_labels < 2;
            std::string per_index;
            (null_set ? null_cases : cases) += 1;
            for (int x = 0; x < CHOICE_COUNT; ++x) {
                const auto& info = CHOICE_TABLE[x];
                // ARI is computed from the labels themselves, so it cannot compete in guessing
                // them. The other four are left out for FCM, which makes the totals differ: four
                // labelled sets give XB 12 replays but BIC only 8.
                if (info.id == index_id::ari || (info.id == index_id::bic && !agg) ||
                    (!agg && (info.id == index_id::fhv || info.id == index_id::apd || info.id == index_id::pd)))
                    continue;
                const int b = verdicts[static_cast<std::size_t>(x)].best;
                // As the report marks now: the best of all counts, none ruled out.
                const int raw = best_position(counts, info);
                per_index += std::string(" ") + info.name + "=" + (b < 0 ? "-" : std::to_string(count_at(b)));
                if (null_set) {
                    none[info.name] += b < 0 ? 1 : 0;
                    continue;
                }
                ++applied[info.name];
                hits[info.name] += count_at(b) == ds.n_labels ? 1 : 0;
                raw_hits[info.name] += count_at(raw) == ds.n_labels ? 1 : 0;
            }
            if (null_set)
                none["recommended"] += rec.best < 0 ? 1 : 0;
            else
                hits["recommended"] += count_at(rec.best) == ds.n_labels ? 1 : 0;
            if (verbose)
                std::printf("          %s\n", recommendation_line(rec, n_clusts).c_str());
            std::printf("%-9s %-6s %4d %5s %6s %6.3f %s\n", name.c_str(),
                        method == 0 ? "FCM" : method == 1 ? "AGG" : "F&A", ds.n_labels,
                        rec.best < 0 ? "-" : std::to_string(count_at(rec.best)).c_str(),
                        rec.runner_up < 0 ? "-" : std::to_string(count_at(rec.runner_up)).c_str(),
                        ari, per_index.c_str());
        }
    }
    if (!dump) {
        std::printf("\ntrue count named (labelled sets): recommended %d of %d\n", hits["recommended"], cases);
        std::printf("  best mark among eligible counts:");
        // Looping over applied supplies the right denominator for each index and leaves out
        // "recommended", which is never entered there; the loop over none has to filter that key
        // itself.
        for (const auto& [what, k] : applied)
            std::printf(" %s %d/%d", what.c_str(), hits[what], k);
        std::printf("\n  best of all counts (as marked before):");
        for (const auto& [what, k] : applied)
            std::printf(" %s %d/%d", what.c_str(), raw_hits[what], k);
        std::printf("\nno count named (one class, %d replays): recommended %d", null_cases, none["recommended"]);
        for (const auto& [what, k] : none)
            if (what != "recommended")
                std::printf(", %s %d", what.c_str(), k);
        std::printf("\n");
    }
    return 0;
}
