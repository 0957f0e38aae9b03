/*
 * Reads a fitted model from comma-separated text and refuses it unless it matches the data set,
 * method and cluster count asked for. read_model hands each record to model_parser::take, which
 * expects the header first and then sends each row by its kind to the handler that checks and
 * stores it. What needs the whole file, such as absent rows, the sum of the priors and the match
 * with the request, waits for finish, which must come after the last record and returns the model.
 */
#include "assign/model_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/console.h"
#include "base/run_state.h"
#include "base/tokens.h"
#include "cluster/agg.h"
#include "cluster/count.h"
#include "cluster/method.h"
#include "import/csv_input.h"

namespace {

// How far the shares behind the priors may sum from 1: they are n_i /
// n_total with n_total the sum of the n_i, so only rounding (a few units
// in the last place per cluster) parts them from 1.
constexpr double SHARE_SUM_SLACK = 1e-9;

// The kinds a row can have, with how many values each carries.
enum kind_id { CENTRE, VARIANCE, PASS_CENTRE, LOG_DET, PRIOR, KIND_COUNT };

struct kind_info {
    const char* name;
    bool per_dim;  // dim values; otherwise one
    bool agg;      // only in a model of a method that runs AGG
};

// Indexed by kind_id, so the entries must stand in the order of that enum; seen_ and values_ use
// the same index.
constexpr kind_info KINDS[KIND_COUNT] = {
    {model_kind::CENTRE, true, false},    {model_kind::VARIANCE, true, true},
    {model_kind::PASS_CENTRE, true, false}, {model_kind::LOG_DET, false, true},
    {model_kind::PRIOR, false, true},
};

// Keeps references to the path and the request, so both must outlive the parser. values_ points
// into the parser's own m_, so a copied parser would write into the vectors of the first one.
class model_parser {
public:
    model_parser(const std::string& path, const model_request& want)
        : path_(path), want_(want), dim_(static_cast<int>(want.columns.size())),
          width_(dim_ + static_cast<int>(want.sources.size()))
    {
        // Sized for the largest cluster number allowed, since the real count is known only after
        // the last row.
        for (auto& k : seen_)
            k.assign(MAX_CLUST, false);
        values_[CENTRE] = &m_.centers;
        values_[VARIANCE] = &m_.var;
        values_[PASS_CENTRE] = &m_.pass_centers;
        values_[LOG_DET] = &m_.log_det;
        values_[PRIOR] = &m_.prior;
    }

    // A record is a cluster, a kind and then width_ value fields. The field count is checked
    // before anything else because the handlers index the fields without a check of their own.
    void take(const csv_record& r)
    {
        if (r.fields.size() != static_cast<std::size_t>(2 + width_)) {
            // A header of the wrong width most likely belongs to another data set's model, so it
            // gets a message that says so instead of a bare field count.
            if (!headed_ && r.fields.size() >= 2 && r.fields[0] == "cluster")
                fail("%s hat %zu Wertespalten, der Datensatz %s hat %d%s (ein Modell "
                     "eines anderen Datensatzes?)",
                     path_.c_str(), r.fields.size() - 2, want_.dataset.c_str(), width_,
                     want_.sources.empty() ? " Dimensionen" : " (Hauptkomponenten und Spalten)");
            fail("%s, Zeile %lld: %zu statt %d Felder", path_.c_str(), r.line, r.fields.size(),
                 2 + width_);
        }
        if (!headed_)
            return take_header(r);
        const std::string_view kind = r.fields[1];
        if (kind == model_kind::METHOD)
            return take_method(r);
        if (kind == model_kind::RECORDS || kind == model_kind::DIGEST)
            return take_data_set(r, kind == model_kind::RECORDS);
        // The source's units are for people; the kernel works in the data set's.
        if (kind == model_kind::CENTRE_ORIGINAL || kind == model_kind::VARIANCE_ORIGINAL)
            return;
        // Value rows may come in any order, as each carries its own cluster and kind.
        for (int k = 0; k < KIND_COUNT; ++k)
            if (kind == KINDS[k].name)
                return take_values(r, static_cast<kind_id>(k));
        fail("%s, Zeile %lld: unbekannte Art '%s'", path_.c_str(), r.line,
             printable(kind).c_str());
    }

    // The checks run from the general to the particular: is there a header, are the identifying
    // rows there, do they fit the request, and only then are the single rows complete. The first
    // mismatch stops, so the message names the broadest cause.
    fitted_model finish()
    {
        if (!headed_)
            fail("%s ist leer", path_.c_str());
        if (!method_seen_)
            fail("%s enthaelt keine Zeile '%s' (von einem aelteren fuzzclust-report); "
                 "fuzzclust-report %s %d schreibt das Modell neu",
                 path_.c_str(), model_kind::METHOD, want_.dataset.c_str(), want_.method);
        // Without them nothing tells the data set it was fitted on.
        if (m_.records == 0 || m_.digest.empty())
            fail("%s enthaelt keine Zeile '%s' (von einem aelteren fuzzclust-report); "
                 "fuzzclust-report %s %d schreibt das Modell neu",
                 path_.c_str(), m_.records == 0 ? model_kind::RECORDS : model_kind::DIGEST,
                 want_.dataset.c_str(), want_.method);
        // The cheap count comes first because it can name both numbers; the digest catches changed
        // contents with an unchanged count.
        if (m_.records != want_.records)
            another_data_set("angepasst an " + std::to_string(m_.records) + " Datensaetze, " +
                             want_.base + ".inz nennt " + std::to_string(want_.records));
        if (m_.digest != want_.digest)
            another_data_set(want_.base + ".ind oder " + want_.base +
                             ".columns ist nicht mehr die Datei, an die es angepasst wurde");
        if (m_.method != want_.method)
            fail("%s ist ein Modell des Verfahrens %d (%s), nicht %d (%s)", path_.c_str(),
                 m_.method, METHOD_NAMES[m_.method], want_.method, METHOD_NAMES[want_.method]);
        // clusters_ is the highest cluster number met, so a model with too few or too many
        // clusters stops here, before the rows are looked at one by one.
        if (clusters_ != want_.n_clust)
            fail("%s ist ein Modell fuer %d Cluster, nicht %d", path_.c_str(), clusters_,
                 want_.n_clust);
        const bool agg = runs_agg(m_.method);
        for (int k = 0; k < KIND_COUNT; ++k) {
            // Finds gaps: with rows for clusters 1 and 3 only, clusters_ is 3 and cluster 2 is
            // reported. A kind marked agg is required when the method runs AGG and refused when it
            // does not.
            for (int i = 0; i < clusters_; ++i) {
                const bool seen = seen_[k][static_cast<std::size_t>(i)];
                if (!seen && (agg || !KINDS[k].agg))
                    fail("%s: die Zeile '%s' von Cluster %d fehlt", path_.c_str(), KINDS[k].name,
                         i + 1);
                if (seen && !agg && KINDS[k].agg)
                    fail("%s: eine Zeile '%s' im Modell des Verfahrens %d (%s)", path_.c_str(),
                         KINDS[k].name, m_.method, METHOD_NAMES[m_.method]);
            }
            // take_values made room for MAX_CLUST rows. Rows lie one after another, so cutting the
            // end keeps the rest in place: 3 clusters of 4 dimensions leave the first 12 values.
            // Kinds the method does not use end up empty.
            const std::size_t width = KINDS[k].per_dim ? static_cast<std::size_t>(dim_) : 1;
            values_[k]->resize(agg || !KINDS[k].agg ? static_cast<std::size_t>(clusters_) * width
                                                    : 0);
        }
        // Must follow the loop above, which made sure that each cluster has a prior.
        if (agg)
            check_priors();
        m_.n_clust = clusters_;
        m_.dim = dim_;
        m_.columns = want_.columns;
        return m_;
    }

private:
    void take_header(const csv_record& r)
    {
        if (r.fields[0] != "cluster" || r.fields[1] != "kind")
            fail("%s ist keine Modelldatei von fuzzclust-report (Kopfzeile 'cluster,kind,...' "
                 "erwartet)",
                 path_.c_str());
        // Names are compared place by place, the data set's columns first and the source columns
        // of a rotation after them. The values are later taken by position, so the same names in
        // another order are refused too.
        for (int d = 0; d < width_; ++d) {
            const std::string& name =
                d < dim_ ? want_.columns[static_cast<std::size_t>(d)]
                         : want_.sources[static_cast<std::size_t>(d - dim_)];
            const std::string_view given = r.fields[static_cast<std::size_t>(2 + d)];
            if (given != name)
                fail("%s: Spalte %d heisst '%s', im Datensatz %s '%s' (ein Modell eines anderen "
                     "Datensatzes?)",
                     path_.c_str(), d + 1, printable(given).c_str(), want_.dataset.c_str(),
                     printable(name).c_str());
        }
        headed_ = true;
    }

    void take_method(const csv_record& r)
    {
        // The row belongs to no cluster, so its first field must be empty. The range check also
        // keeps the number valid as an index into METHOD_NAMES.
        int method = -1;
        if (!r.fields[0].empty() || !parse_int_token(r.fields[2], method) || method < 0 ||
            method >= METHOD_COUNT || !rest_empty(r, 1))
            fail("%s, Zeile %lld: die Zeile '%s' traegt keine Verfahrensnummer von 0 bis %d",
                 path_.c_str(), r.line, model_kind::METHOD, METHOD_COUNT - 1);
        if (method_seen_)
            fail("%s, Zeile %lld: eine zweite Zeile '%s'", path_.c_str(), r.line,
                 model_kind::METHOD);
        method_seen_ = true;
        m_.method = method;
    }

    // The record count or the digest of the data set fitted on.
    void take_data_set(const csv_record& r, bool records)
    {
        const char* kind = records ? model_kind::RECORDS : model_kind::DIGEST;
        const std::string_view value = r.fields[2];
        // A count below 1 and an empty digest are refused because 0 and the empty string mean "not
        // read yet", both in the test for a second row below and in finish.
        int count = 0;
        if (!r.fields[0].empty() || !rest_empty(r, 1) ||
            (records ? !parse_int_token(value, count) || count < 1 : value.empty()))
            fail("%s, Zeile %lld: die Zeile '%s' traegt %s", path_.c_str(), r.line, kind,
                 records ? "keine Zahl von Datensaetzen" : "keine Pruefsumme");
        if (records ? m_.records != 0 : !m_.digest.empty())
            fail("%s, Zeile %lld: eine zweite Zeile '%s'", path_.c_str(), r.line, kind);
        if (records)
            m_.records = count;
        else
            m_.digest = std::string(value);
    }

    [[noreturn]] void another_data_set(const std::string& why) const
    {
        fail("%s gehoert zu einem anderen Datensatz (%s); den Datensatz %s mit fuzzclust und "
             "fuzzclust-report %s %d neu auswerten",
             path_.c_str(), why.c_str(), want_.dataset.c_str(), want_.dataset.c_str(),
             want_.method);
    }

    // Stores one row of a cluster's values. A second row of the same kind and cluster is refused
    // rather than overwriting the first.
    void take_values(const csv_record& r, kind_id k)
    {
        int cluster = 0;
        if (!parse_int_token(r.fields[0], cluster) || cluster < 1 || cluster > MAX_CLUST)
            fail("%s, Zeile %lld: Cluster '%s' ist keine Zahl von 1 bis %d", path_.c_str(),
                 r.line, printable(r.fields[0]).c_str(), MAX_CLUST);
        const auto i = static_cast<std::size_t>(cluster - 1);
        if (seen_[k][i])
            fail("%s, Zeile %lld: eine zweite Zeile '%s' fuer Cluster %d", path_.c_str(), r.line,
                 KINDS[k].name, cluster);
        seen_[k][i] = true;
        clusters_ = std::max(clusters_, cluster);
        const int width = KINDS[k].per_dim ? dim_ : 1;
        std::vector<double>& into = *values_[k];
        // The first row of a kind makes room for all possible clusters, so that later rows can
        // come in any order.
        if (into.size() < static_cast<std::size_t>(MAX_CLUST * width))
            into.resize(static_cast<std::size_t>(MAX_CLUST * width));
        // Row i starts at i * width: with 3 dimensions, cluster 2 has i = 1 and fills places 3 to
        // 5.
        double* row = into.data() + i * static_cast<std::size_t>(width);
        for (int d = 0; d < width; ++d) {
            const std::string_view tok = r.fields[static_cast<std::size_t>(2 + d)];
            if (!parse_real_token(tok, row[d]))
                fail("%s, Zeile %lld, Spalte %d: '%s' ist keine endliche Zahl", path_.c_str(),
                     r.line, 3 + d, printable(tok).c_str());
            // Values no fit gives: AGG never takes a variance below its
            // floor, and a prior is a share raised to the fuzzifier.
            if (k == VARIANCE && !(row[d] >= VAR_FLOOR))
                fail("%s, Zeile %lld, Spalte %d: die Varianz %s liegt unter %g, der kleinsten, "
                     "die das Verfahren verwendet; fuzzclust-report %s %d schreibt das Modell neu",
                     path_.c_str(), r.line, 3 + d, printable(tok).c_str(), VAR_FLOOR,
                     want_.dataset.c_str(), want_.method);
            // Written as a negated range test so that a value that compares false with everything,
            // such as NaN, would be refused as well.
            if (k == PRIOR && !(row[d] >= 0.0 && row[d] <= 1.0))
                fail("%s, Zeile %lld, Spalte %d: der Prior %s liegt nicht in [0, 1]; "
                     "fuzzclust-report %s %d schreibt das Modell neu",
                     path_.c_str(), r.line, 3 + d, printable(tok).c_str(), want_.dataset.c_str(),
                     want_.method);
        }
        // Kept for check_priors, which runs when the records are gone and still has to name the
        // lines.
        if (k == PRIOR)
            prior_lines_[i] = r.line;
        // For a per-dimension kind of a rotated data set, these are the source columns' fields,
        // which hold nothing in the rows read here.
        if (!rest_empty(r, width))
            fail("%s, Zeile %lld: eine Zeile '%s' hat einen Wert, die weiteren Felder bleiben leer",
                 path_.c_str(), r.line, KINDS[k].name);
    }

    // The priors are the shares of the clusters raised to the fuzzifier;
    // the shares sum to 1.
    void check_priors() const
    {
        // Raising to 1 / FUZZIFIER undoes the power: priors 0.25^m and 0.75^m give back 0.25 and
        // 0.75, which sum to 1.
        double sum = 0.0;
        for (int i = 0; i < clusters_; ++i)
            sum += std::pow(m_.prior[static_cast<std::size_t>(i)], 1.0 / FUZZIFIER);
        if (!(std::fabs(sum - 1.0) <= SHARE_SUM_SLACK)) {
            // The prior rows need not be in cluster order, so the smallest and largest line
            // numbers give the span to report.
            const auto [first, last] = std::minmax_element(prior_lines_, prior_lines_ + clusters_);
            fail("%s, Zeilen %lld bis %lld, Spalte 3: die Prioren sind keine Anteile hoch %g, "
                 "die sich zu 1 summieren (Summe der Anteile %.17g); fuzzclust-report %s %d "
                 "schreibt das Modell neu",
                 path_.c_str(), *first, *last, FUZZIFIER, sum, want_.dataset.c_str(),
                 want_.method);
        }
    }

    // Whether the value fields after the first `used` are empty.
    bool rest_empty(const csv_record& r, int used) const
    {
        // Value fields start at index 2, so with one value used the search begins at index 3.
        for (std::size_t f = static_cast<std::size_t>(2 + used); f < r.fields.size(); ++f)
            if (!r.fields[f].empty())
                return false;
        return true;
    }

    const std::string& path_;
    const model_request& want_;
    int dim_;
    int width_;  // value fields: dim_, and a rotated data set's source columns
    bool headed_ = false;
    bool method_seen_ = false;
    // The highest cluster number of any value row so far, not a count of rows.
    int clusters_ = 0;
    fitted_model m_;
    std::vector<bool> seen_[KIND_COUNT];
    long long prior_lines_[MAX_CLUST] = {};  // the line of each cluster's prior
    std::vector<double>* values_[KIND_COUNT];
};

}  // namespace

fitted_model read_model(const std::string& path, const model_request& want)
{
    // Tested ahead of the open so that an absent model gets a message telling which command writes
    // it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        fail("Modelldatei %s fehlt; fuzzclust-report %s %d schreibt sie (oder --model DATEI)",
             path.c_str(), want.dataset.c_str(), want.method);
    csv_input in(path);
    model_parser parser(path, want);
    // The delimiter is fixed here, unlike for the records to assign, whose dialect is worked out
    // first.
    in.each_record(',', [&](const csv_record& r) { parser.take(r); });
    return parser.finish();
}
