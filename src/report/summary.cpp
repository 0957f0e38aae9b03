/*
 * Turns the replayed counts into one conclusion and prints it as a table file and as console text.
 * choose_count copies the indices and flags of the counts into parallel vectors, so a position k
 * means the same count in rd.counts, in n_clusts and in every best or runner-up. Both outputs only
 * read the finished choice and must get the rd it was made from. note_ineligible_counts adds to
 * rd.notes, which summary_text prints, so it has to run before that text is built.
 */
#include "report/summary.h"

#include <cmath>
#include <cstdio>

#include "cluster/method.h"
#include "files/csv_text.h"
#include "report/output_dir.h"
#include "report/page_text.h"

namespace {

// The sizes joined by single blanks, such as "120 80 50", in cluster order.
std::string sizes_text(const count_report& cr)
{
    std::string sizes;
    for (int i = 0; i < cr.n_clust; ++i)
        sizes.append(i ? " " : "").append(std::to_string(cr.ind.sizes[i]));
    return sizes;
}

}  // namespace

std::string mem_text(const count_report& cr)
{
    switch (cr.mem) {
    case mem_check::equal: return "gleich";
    case mem_check::differ: return "abweichend ab Datensatz " + std::to_string(cr.mem_first_diff);
    case mem_check::missing: return "keine .mem-Datei";
    case mem_check::other_data_set:
        return "eines anderen Datensatzes (" + std::to_string(cr.mem_records) + " Datensaetze)";
    }
    // Reached only by a value that no case names; the cell then stays empty.
    return "";
}

std::string report_choice::best_for(int k) const
{
    // An index that marks nothing has best -1 and so matches no position. The result is empty when
    // no index prefers this count.
    std::string t;
    for (int x = 0; x < CHOICE_COUNT; ++x)
        if (best(x) == k) {
            if (!t.empty())
                t.push_back(';');
            t += CHOICE_TABLE[x].name;
        }
    return t;
}

report_choice choose_count(const report_data& rd)
{
    report_choice ch;
    std::vector<count_indices> ind;
    std::vector<count_flags> flags;
    for (const auto& cr : rd.counts) {
        ind.push_back(cr.ind);
        flags.push_back(cr.flags);
        ch.n_clusts.push_back(cr.n_clust);
    }
    // Each step feeds the next: the verdicts go into the recommendation, and the recommendation
    // into its line.
    ch.verdicts = judge_indices(ind, flags, rd.dim);
    ch.notes = verdict_notes(ch.verdicts);
    ch.rec = recommend(ind, ch.n_clusts, flags, ch.verdicts, rd.bic_one);
    ch.line = recommendation_line(ch.rec, ch.n_clusts);
    // A negative best means that no count is recommended; otherwise ruled_out and next_step stay
    // empty.
    if (ch.rec.best < 0) {
        for (const auto& cr : rd.counts) {
            // Counts without a reason are left out, so positions in ruled_out need not match those
            // in rd.counts.
            const std::string why = ruled_out_reason(cr.ind, cr.flags, cr.n_clust, rd.dim, cr.centers.data());
            if (!why.empty())
                ch.ruled_out.push_back(why);
        }
        ch.next_step = next_step(flags, rd.method != 0, rd.dim, ch.rec.one_cluster);
    }
    return ch;
}

bool index_applies(const report_data& rd, int x)
{
    // A single count with a number is enough to show the column. NaN is the mark for "no value".
    for (const auto& cr : rd.counts)
        if (!std::isnan(index_value(cr.ind, CHOICE_TABLE[x].id)))
            return true;
    return false;
}

void note_ineligible_counts(report_data& rd)
{
    for (const auto& cr : rd.counts) {
        const std::string c = "c=" + std::to_string(cr.n_clust) + ": ";
        // The two tests are independent, so one count can get both warnings.
        if (cr.flags.coincide)
            rd.notes.push_back(c + "zwei Zentren fallen zusammen; diese Clusterzahl wird nicht als "
                                   "beste gewertet");
        if (cr.flags.small)
            rd.notes.push_back(c + "der kleinste Cluster haelt " + std::to_string(cr.ind.smallest) +
                               " Datensaetze, weniger als " +
                               std::to_string(smallest_allowed(rd.dim)) +
                               " (Dimensionen + 1, mindestens 2); diese Clusterzahl wird nicht "
                               "empfohlen");
    }
}

void write_summary_csv(const report_data& rd, const report_choice& choice, output_dir& out)
{
    // The names here and the appends in the row loop must keep the same order, since nothing else
    // ties a value to its column.
    std::string text = "clusters,passes";
    for (const auto& info : CHOICE_TABLE)
        text.append(",").append(info.name);
    text += ",log_lik,smallest,eligible,sizes,mem,best_for,recommended,runner_up,rule,ICL_full\n";
    for (std::size_t k = 0; k < rd.counts.size(); ++k) {
        const auto& cr = rd.counts[k];
        const int at = static_cast<int>(k);
        text.append(std::to_string(cr.n_clust)).push_back(',');
        text.append(std::to_string(cr.passes_fcm + cr.passes_agg));
        // 17 significant digits let a reader get back exactly the same double.
        for (const auto& info : CHOICE_TABLE)
            text.append(",").append(fmt(index_value(cr.ind, info.id), "%.17g"));
        text.append(",").append(fmt(cr.ind.log_lik, "%.17g"));
        text.append(",").append(std::to_string(cr.ind.smallest));
        // These literals also carry the comma before and after the digit, so the next field
        // follows without one of its own.
        text.append(cr.flags.eligible() ? ",1," : ",0,");
        put_csv_field(text, sizes_text(cr));
        text.push_back(',');
        put_csv_field(text, mem_text(cr));
        text.push_back(',');
        put_csv_field(text, choice.best_for(at));
        // With best or runner_up at -1 no row matches, and the column is 0 throughout.
        text.append(choice.rec.best == at ? ",1" : ",0");
        text.append(choice.rec.runner_up == at ? ",1," : ",0,");
        put_csv_field(text, choice.rec.rule);
        // Last, so that the columns before keep their places.
        text.append(",").append(fmt(cr.ind.icl_full, "%.17g"));
        text.push_back('\n');
    }
    std::FILE* f = out.create("summary.csv");
    std::fwrite(text.data(), 1, text.size(), f);
    out.finish(f);
}

std::string summary_text(const report_data& rd, const report_choice& choice)
{
    std::string t;
    char line[256];
    std::snprintf(line, sizeof line, "\nBericht %s, %s, %d Datensaetze, %d Dimensionen, Zentren %s\n\n",
                  rd.name.c_str(), METHOD_NAMES[rd.method], rd.n_data, rd.dim,
                  rd.search ? "gesucht" : "gespeichert");
    t += line;
    std::snprintf(line, sizeof line, "%3s %6s", "c", "Laeufe");
    t += line;
    for (int x = 0; x < CHOICE_COUNT; ++x)
        if (index_applies(rd, x)) {
            std::snprintf(line, sizeof line, " %12s", CHOICE_TABLE[x].name);
            t += line;
        }
    t += "  zulaessig  kleinster  .mem\n";
    for (std::size_t k = 0; k < rd.counts.size(); ++k) {
        const auto& cr = rd.counts[k];
        std::snprintf(line, sizeof line, "%3d %6d", cr.n_clust, cr.passes_fcm + cr.passes_agg);
        t += line;
        for (int x = 0; x < CHOICE_COUNT; ++x) {
            // The same test as in the heading, so that a skipped column is missing from both and
            // values stay under their names.
            if (!index_applies(rd, x))
                continue;
            const double v = index_value(cr.ind, CHOICE_TABLE[x].id);
            std::string cell = std::isnan(v) ? "-" : fmt(v, "%.6g");
            // The star is added before padding and counts towards the 12 characters, which keeps
            // the columns aligned.
            if (choice.best(x) == static_cast<int>(k))
                cell += "*";
            std::snprintf(line, sizeof line, " %12s", cell.c_str());
            t += line;
        }
        std::snprintf(line, sizeof line, "  %9s  %9lld  %s\n", cr.flags.eligible() ? "ja" : "nein",
                      static_cast<long long>(cr.ind.smallest), mem_text(cr).c_str());
        t += line;
    }
    t += "\nBeste Clusterzahl (*):";
    bool first = true;
    for (int x = 0; x < CHOICE_COUNT; ++x) {
        // A position, not a number of clusters: with the counts 2, 3 and 4, b = 1 prints 3.
        const int b = choice.best(x);
        if (b < 0)
            continue;
        t += std::string(first ? " " : ", ") + CHOICE_TABLE[x].name + " " +
             std::to_string(rd.counts[static_cast<std::size_t>(b)].n_clust);
        first = false;
    }
    // Still true only when every index was skipped above.
    if (first)
        t += " keine";
    t += "\n";
    for (const auto& note : choice.notes)
        t += "Hinweis: " + note + "\n";
    t += choice.line + "\n";
    if (!choice.next_step.empty())
        t += "Warnung: " + choice.next_step + "\n";
    for (const auto& note : rd.notes)
        t += "Warnung: " + note + "\n";
    return t;
}
