/*
 * Builds the report's HTML page as one string and writes it to index.html through the output
 * folder. write_page() puts the recommendation first, then the summary table, the notes, one plot
 * per index and one section per cluster count, with a helper returning the markup of each block.
 * Nothing is chosen here: the best counts, verdicts and notes come ready in report_choice, whose
 * positions refer to rd.counts. Text that comes from the data set, such as its name, classes and
 * columns, goes through html_escape() before it joins the markup.
 */
#include "report/page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cluster/method.h"
#include "files/count_files.h"
#include "files/model_file.h"
#include "report/count_outputs.h"
#include "report/output_dir.h"
#include "report/page_text.h"
#include "report/plots.h"
#include "report/principal_axes.h"
#include "report/recommend.h"
#include "report/summary.h"
#include "report/svg_capture.h"

namespace {

// The page's style sheet, in its head.
constexpr const char* PAGE_STYLE =
    "<style>\nbody{font-family:sans-serif;font-size:16px;margin:1.5em;color:#222}\n"
    "#recommendation{border:2px solid #2c7a2c;background:#eef8ee;padding:.5em 1em;margin-bottom:1em}\n"
    "#recommendation.warning{border-color:#b36b00;background:#fff4e0}\n"
    "#recommendation .answer{font-size:150%;font-weight:bold;margin:.2em 0}\n"
    "table{border-collapse:collapse;margin:1em 0}\n"
    "th,td{border:1px solid #bbb;padding:.25em .6em;text-align:right}\n"
    "th{background:#eee}\ntd.best{background:#ffe08a;font-weight:bold}\n"
    "tr.recommended td{border-top:2px solid #2c7a2c;border-bottom:2px solid #2c7a2c}\n"
    "td.top{background:#dde8f6;font-weight:bold}\n"
    ".plots{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start}\nfigure{margin:0}\n"
    ".indices{gap:.5em}\n.indices figcaption{max-width:400px}\n"
    ".tables{max-width:100%}\n.tables p{margin:0}\n.wide{max-width:100%;overflow-x:auto}\n"
    "figcaption{font-size:14px;color:#444;max-width:600px}\n"
    ".key{display:inline-block;width:.9em;height:.9em;margin:0 .3em 0 .6em;vertical-align:-.1em}\n"
    "</style>\n";

// The indices that prefer the larger value (or, `larger` false, the
// smaller), in table order: "PC, APD, PD, ARI, FS".
std::string preferring(bool larger)
{
    // Takes names from CHOICE_TABLE, so the page's sentence about smaller and larger values
    // follows the table when an index is added or turned round.
    std::string names;
    for (const auto& info : CHOICE_TABLE)
        if (info.larger_better == larger)
            names += std::string(names.empty() ? "" : ", ") + info.name;
    return names;
}

// The recommendation, the first thing on the page.
std::string recommendation_html(const report_data& rd, const report_choice& ch)
{
    // rec.best and rec.runner_up are positions, not cluster counts, and negative when there is
    // none: with n_clusts 2, 3, 4 a best of 1 is shown as 3 clusters.
    const auto& rec = ch.rec;
    // No count is a warning, not an answer.
    std::string h = rec.best < 0 ? "<section id=\"recommendation\" class=\"warning\">\n"
                                 : "<section id=\"recommendation\">\n";
    if (rec.best < 0) {
        h += "<p class=\"answer\">Warnung: keine Clusterzahl empfohlen fuer " + html_escape(rd.name) +
             "</p>\n<p>" + html_escape(rec.rule) + ".</p>\n";
        // An empty list of reasons gets no list element at all.
        if (!ch.ruled_out.empty()) {
            h += "<ul>\n";
            for (const auto& why : ch.ruled_out)
                h += "<li>" + html_escape(why) + "</li>\n";
            h += "</ul>\n";
        }
        // The full stop is added here, as it is after rec.rule, so both texts must come without
        // one.
        h += "<p>" + html_escape(ch.next_step) + ".</p>\n";
    } else {
        h += "<p class=\"answer\">Empfehlung fuer " + html_escape(rd.name) + ": " +
             std::to_string(ch.n_clusts[static_cast<std::size_t>(rec.best)]) + " Cluster</p>\n<p>" +
             html_escape(rec.rule) + ".";
        // The runner-up is optional even when there is a recommendation; a negative position drops
        // the sentence.
        if (rec.runner_up >= 0)
            h += " Danach " + std::to_string(ch.n_clusts[static_cast<std::size_t>(rec.runner_up)]) +
                 " Cluster.";
        h += "</p>\n";
    }
    return h + "</section>\n";
}

std::string summary_table(const report_data& rd, const report_choice& ch)
{
    // The header and every row leave out the same indices by index_applies(); if one of the two
    // loops tested anything else, the values would stand under the wrong headings.
    std::string h = "<table id=\"summary\">\n<tr><th>Cluster</th><th>Laeufe</th>";
    for (int x = 0; x < CHOICE_COUNT; ++x)
        if (index_applies(rd, x))
            h += std::string("<th>") + CHOICE_TABLE[x].name + "</th>";
    h += "<th>zulaessig</th><th>Groessen</th><th>.mem</th></tr>\n";
    for (std::size_t k = 0; k < rd.counts.size(); ++k) {
        const auto& cr = rd.counts[k];
        // k runs over rd.counts, the positions that rec.best and ch.best() refer to, so both can
        // be compared with it directly.
        const bool chosen = ch.rec.best == static_cast<int>(k);
        h += "<tr data-count=\"" + std::to_string(cr.n_clust) + "\"" +
             (chosen ? " class=\"recommended\"" : "") + "><td>" + std::to_string(cr.n_clust) +
             "</td><td>" + std::to_string(cr.passes_fcm + cr.passes_agg) + "</td>";
        for (int x = 0; x < CHOICE_COUNT; ++x) {
            if (!index_applies(rd, x))
                continue;
            const double v = index_value(cr.ind, CHOICE_TABLE[x].id);
            const bool is_best = ch.best(x) == static_cast<int>(k);
            // The cell shows the short form and its title the value with 17 significant digits,
            // enough to get the same double back. A missing value, NaN, is shown as a dash.
            h += std::string("<td data-index=\"") + CHOICE_TABLE[x].name + "\"" +
                 (is_best ? " class=\"best\"" : "") + " title=\"" + fmt(v, "%.17g") + "\">" +
                 (std::isnan(v) ? "&ndash;" : fmt(v)) + "</td>";
        }
        // Only the first n_clust entries of the fixed-size array belong to this count; they are
        // joined by single spaces.
        std::string sizes;
        for (int i = 0; i < cr.n_clust; ++i) {
            if (i > 0)
                sizes.push_back(' ');
            sizes += std::to_string(cr.ind.sizes[i]);
        }
        h += std::string("<td>") + (cr.flags.eligible() ? "ja" : "nein") + "</td><td>" + sizes +
             "</td><td>" + html_escape(mem_text(cr)) + "</td></tr>\n";
    }
    return h + "</table>\n";
}

// The records of each class in each cluster of one count; each cluster's
// largest class is marked.
std::string classes_table(const report_data& rd, const count_report& cr)
{
    // cr.classes is flat with one run of classes per cluster, while the table has a row per class,
    // so it is read across the runs: with 3 classes, cluster 2 and class 3 are at 1 * 3 + 2 = 5.
    const std::size_t classes = rd.classes.size();
    const int nc = cr.n_clust;
    std::string h = "<table class=\"classes\" data-count=\"" + std::to_string(nc) +
                    "\">\n<tr><th>Klasse \\ Cluster</th>";
    for (int i = 0; i < nc; ++i)
        h += "<th>" + std::to_string(i + 1) + "</th>";
    h += "<th>zusammen</th></tr>\n";
    // top holds the position of each cluster's largest class. Only a strictly larger number
    // replaces it, so the first of equals stays: 5, 7, 7 gives position 1.
    std::vector<std::size_t> top(static_cast<std::size_t>(nc), 0);
    for (int i = 0; i < nc; ++i)
        for (std::size_t k = 0; k < classes; ++k)
            if (cr.classes[static_cast<std::size_t>(i) * classes + k] >
                cr.classes[static_cast<std::size_t>(i) * classes + top[static_cast<std::size_t>(i)]])
                top[static_cast<std::size_t>(i)] = k;
    for (std::size_t k = 0; k < classes; ++k) {
        h += "<tr><th>" + html_escape(rd.classes[k]) + "</th>";
        std::int64_t total = 0;
        for (int i = 0; i < nc; ++i) {
            const std::int64_t v = cr.classes[static_cast<std::size_t>(i) * classes + k];
            total += v;
            // An empty cluster keeps top at 0 although no class leads there; v > 0 keeps its zero
            // from being marked.
            h += std::string("<td") + (v > 0 && top[static_cast<std::size_t>(i)] == k ? " class=\"top\"" : "") +
                 ">" + std::to_string(v) + "</td>";
        }
        h += "<td>" + std::to_string(total) + "</td></tr>\n";
    }
    return h + "</table>\n";
}

// The centres of one count as the model file holds them: in the source's
// units where the import scaled the columns, else as fitted (then the
// source's units as well); one row per cluster.
std::string centres_table(const report_data& rd, const count_report& cr)
{
    // values and names below are references into m, so m has to stay alive until the table is
    // finished.
    const fitted_model m = model_of(rd, cr);
    const bool source = !m.original_centers.empty();
    const std::vector<double>& values = source ? m.original_centers : m.centers;
    // The number of columns follows from the chosen values, since source columns may differ in
    // number from the fitted ones: 12 values for 3 clusters make 4 columns. Without clusters the
    // width is 0 and nothing is divided.
    const std::size_t width = m.n_clust > 0 ? values.size() / static_cast<std::size_t>(m.n_clust) : 0;
    std::string h = "<div class=\"wide\"><p>Zentren";
    h += source ? " in den Einheiten der Quelle" : " in den Einheiten der Daten";
    h += "; auch in " + html_escape(model_file_name(rd.name, cr.n_clust)) + ":</p>\n";
    h += "<table class=\"centres\" data-count=\"" + std::to_string(cr.n_clust) + "\"" +
         (source ? " data-units=\"source\"" : "") + ">\n<tr><th>Cluster</th>";
    // Centres of principal components go back to the source's columns.
    const std::vector<std::string>& names =
        source && !m.source_columns.empty() ? m.source_columns : m.columns;
    // A column without a name gets its number, counted from 1, so the header has as many cells as
    // the rows below.
    for (std::size_t d = 0; d < width; ++d)
        h += "<th>" + html_escape(d < names.size() ? names[d] : std::to_string(d + 1)) + "</th>";
    h += "</tr>\n";
    for (int i = 0; i < m.n_clust; ++i) {
        h += "<tr><th>" + std::to_string(i + 1) + "</th>";
        for (std::size_t d = 0; d < width; ++d) {
            const double v = values[static_cast<std::size_t>(i) * width + d];
            h += "<td title=\"" + fmt(v, "%.17g") + "\">" + fmt(v, "%.4g") + "</td>";
        }
        h += "</tr>\n";
    }
    return h + "</table></div>\n";
}

// Everything the page shows of one count: the scatter by cluster (with
// variances their ellipses), with labels the scatter by class and the
// class-by-cluster table, the sizes and the centres.
std::string count_section(const report_data& rd, const report_choice& ch, const axes* ax,
                          std::size_t k, std::int64_t top)
{
    // k is the position in rd.counts and c the number of clusters, which names the section: the
    // count with 3 clusters has the id c3.
    const auto& cr = rd.counts[k];
    const std::string c = std::to_string(cr.n_clust);
    std::string h = "<section class=\"count\" id=\"c" + c + "\" data-count=\"" + c + "\">\n<h3>" + c +
                    " Cluster";
    if (ch.rec.best == static_cast<int>(k))
        h += " (empfohlen)";
    else if (ch.rec.runner_up == static_cast<int>(k))
        h += " (danach)";
    // Eligibility is added independently of the rank above, so a count that is neither recommended
    // nor next still shows that it was ruled out.
    if (!cr.flags.eligible())
        h += " (nicht zulaessig)";
    h += "</h3>\n<div class=\"plots\">\n";
    // ax is null when no records were sampled. The scatters are then left out, while the size bars
    // and tables below still appear.
    if (ax != nullptr) {
        const std::string shown = std::to_string(rd.sample_rows.size()) + " von " +
                                  std::to_string(rd.n_data) + " Datensaetzen gezeigt";
        // cr.var is empty when the count has no variances, and then the caption does not mention
        // ellipses.
        const std::string rings =
            cr.var.empty() ? ""
                           : "; Ellipsen: " + fmt(ELLIPSE_SIGMAS, "%g") +
                                 " Standardabweichungen der angepassten Varianzen jedes Clusters";
        h += "<figure class=\"scatter\" data-count=\"" + c + "\">" + scatter_plot(rd, *ax, cr, false) +
             "<figcaption>Gefaerbt nach hartem Cluster, je deckender, desto hoeher die groesste "
             "Zugehoerigkeit" + rings + "; " + shown + "</figcaption></figure>\n";
        if (classes_drawable(rd)) {
            // colour[g] belongs to rd.classes[g], so the legend walks both with one index.
            const std::vector<int> colour = class_colours(cr.classes, cr.n_clust, rd.classes.size());
            std::string legend;
            for (std::size_t g = 0; g < rd.classes.size(); ++g)
                legend += "<span class=\"key\" style=\"background:" + colour_css(colour[g]) + "\"></span>" +
                          html_escape(rd.classes[g]) + " ";
            h += "<figure class=\"scatter-classes\" data-count=\"" + c + "\">" +
                 scatter_plot(rd, *ax, cr, true) +
                 "<figcaption>Gefaerbt nach Klasse, jede in der Farbe des Clusters, in den die meisten "
                 "ihrer Datensaetze fallen: " + legend + "</figcaption></figure>\n";
        } else if (rd.classes.size() > static_cast<std::size_t>(MAX_CLUST)) {
            // Reached only when the class scatter is not drawable and there are more classes than
            // colours. Without labels there are no classes, and neither plot nor sentence appears.
            h += "<p>" + std::to_string(rd.classes.size()) + " Klassen, mehr als " +
                 std::to_string(MAX_CLUST) + " Farben: kein Streudiagramm nach Klasse.</p>\n";
        }
    }
    h += "</div>\n<div class=\"plots\">\n";
    // top is the same for every count, so the size bars of all sections are given one common
    // maximum.
    h += "<figure class=\"sizes\" data-count=\"" + c + "\">" + sizes_plot(cr, top) + "</figure>\n";
    // Both tables in one column beside the bars.
    h += "<div class=\"tables\">\n";
    if (!rd.classes.empty()) {
        h += "<p>Klassen je Cluster";
        // The index can be undefined even with labels, for example when all records share one
        // class and one cluster; the table is then shown without it.
        if (!std::isnan(cr.ind.ari))
            h += " (ARI " + fmt(cr.ind.ari, "%.3f") + ")";
        h += "; auch in " + html_escape(classes_name(rd.name, cr.n_clust)) + ":</p>\n" + classes_table(rd, cr);
    }
    h += centres_table(rd, cr);
    return h + "</div>\n</div>\n</section>\n";
}

}  // namespace

// Call it once the notes in rd and the choice are complete, and before out.commit(), which gives
// the file its final name. The page is built in memory first, so an exception on the way leaves no
// index.html begun.
void write_page(const report_data& rd, const report_choice& ch, output_dir& out)
{
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n<title>fuzzclust-report: " +
         html_escape(rd.name) + "</title>\n";
    h += PAGE_STYLE;
    h += "</head>\n<body>\n";
    h += recommendation_html(rd, ch);
    h += "<h1>Clusterzahl fuer " + html_escape(rd.name) + "</h1>\n";
    // rd.method indexes METHOD_NAMES directly and must be a valid method.
    h += "<p>Verfahren " + html_escape(METHOD_NAMES[rd.method]) + ", " + std::to_string(rd.n_data) +
         " Datensaetze, " + std::to_string(rd.dim) + " Dimensionen, Cluster " +
         std::to_string(rd.c_min) + " bis " + std::to_string(rd.c_max) + ", Zentren " +
         (rd.search ? "gesucht" : "gespeichert") + ".</p>\n";
    // In the explanation below, the index names, the smallest size and the weak-silhouette limit
    // come from the constants the program uses, but the rule itself is fixed prose: a change to
    // how a count is recommended has to be made in this text too.
    h += "<h2>Zusammenfassung</h2>\n" + summary_table(rd, ch);
    h += "<p>Hervorgehoben: die beste zulaessige Clusterzahl jedes Index (" + preferring(false) +
         " kleinster Wert; " + preferring(true) +
         " groesster). Zulaessig ist eine Clusterzahl, deren Cluster je mindestens " +
         std::to_string(smallest_allowed(rd.dim)) +
         " Datensaetze halten (Dimensionen + 1) und deren Zentren nicht zusammenfallen. Empfohlen "
         "wird die zulaessige Clusterzahl mit der groessten unscharfen Silhouette " +
         CHOICE_TABLE[static_cast<int>(DECIDING_INDEX)].name +
         ", oder die naechstgroessere, wenn sie dort die zweitbeste ist und das kleinere ICL mit vollen "
         "Kovarianzen hat (Gauss-Cluster mit voller Kovarianz, an die Zugehoerigkeiten angepasst: ein "
         "schraeg liegender Cluster bleibt einer); "
         "unter " + fmt(WEAK_SILHOUETTE, "%g") +
         " zeigt sie nur schwache Clusterstruktur, und mit Varianzen entscheidet dann das kleinste ICL "
         "(Spalten ohne Struktur verwischen die Abstaende, die Mischung wiegt jede Dimension nach ihrer "
         "Streuung).</p>\n";
    // One list holds both kinds of notes, those on indices from the choice first and marked by a
    // class of their own, then those on the run. It is left out when both are empty.
    if (!ch.notes.empty() || !rd.notes.empty()) {
        h += "<ul class=\"notes\">\n";
        for (const auto& note : ch.notes)
            h += "<li class=\"index-note\">" + html_escape(note) + "</li>\n";
        for (const auto& note : rd.notes)
            h += "<li>" + html_escape(note) + "</li>\n";
        h += "</ul>\n";
    }
    h += "<h2>Indizes</h2>\n<div class=\"plots indices\">\n";
    // Settled once for all counts, since every index plot spans them all and its caption explains
    // the grey marks if any count is ineligible.
    bool any_ineligible = false;
    for (const auto& cr : rd.counts)
        any_ineligible = any_ineligible || !cr.flags.eligible();
    // The index the recommendation goes by first, then the others in table order.
    std::vector<int> order{static_cast<int>(DECIDING_INDEX)};
    // Skips the index already placed first, so none is drawn twice: were it at position 2, the
    // order would be 2, 0, 1, 3 and so on.
    for (int x = 0; x < CHOICE_COUNT; ++x)
        if (x != order[0])
            order.push_back(x);
    for (int x : order) {
        if (!index_applies(rd, x))
            continue;
        // x is the position in CHOICE_TABLE, and verdicts is indexed by it too, not by the place
        // in the drawing order.
        const auto& v = ch.verdicts[static_cast<std::size_t>(x)];
        std::string caption;
        // Each piece of the caption but the last ends in a space, because any of them may be
        // missing. The clause on ICL needs variances and so appears only for methods that run AGG.
        if (x == static_cast<int>(DECIDING_INDEX))
            caption += std::string("Nach ") + CHOICE_TABLE[x].name + " richtet sich die Empfehlung; gestrichelt: " +
                       fmt(WEAK_SILHOUETTE, "%g") + ", darunter nur schwache Clusterstruktur" +
                       (runs_agg(rd.method) ? " und das kleinste ICL entscheidet. " : ". ");
        if (index_log_axis(rd, x))
            caption += "Logarithmische Achse: die Werte reichen ueber mehr als zwei Zehnerpotenzen. ";
        if (!v.note.empty())
            caption += "Ohne Bestwert: " + html_escape(v.note) + ". ";
        if (any_ineligible)
            caption += "Grau: nicht zulaessige Clusterzahlen.";
        // Wrapped only now, so that a plot with nothing to explain gets no empty caption.
        if (!caption.empty())
            caption = "<figcaption>" + caption + "</figcaption>";
        h += std::string("<figure class=\"index-plot\" data-index=\"") + CHOICE_TABLE[x].name + "\"" +
             (v.degenerate ? " data-degenerate=\"1\"" : "") + ">" + index_plot(rd, ch, x) + caption +
             "</figure>\n";
    }
    h += "</div>\n<h2>Je Clusterzahl</h2>\n<p>Die Streudiagramme zeigen die Datensaetze auf den "
         "ersten beiden Hauptachsen der standardisierten Daten; Kreuze: die Zentren.</p>\n";
    // Starting from 1 keeps the maximum positive even if every cluster size were 0.
    std::int64_t top = 1;
    for (const auto& cr : rd.counts)
        for (int i = 0; i < cr.n_clust; ++i)
            top = std::max(top, cr.ind.sizes[i]);
    // The axes are computed once and shared, so a record lies at the same place in the scatters of
    // all counts. With no sampled records principal_axes() is not called, and the sections get a
    // null pointer instead of the default axes.
    const axes ax = rd.sample_rows.empty() ? axes{} : principal_axes(rd);
    for (std::size_t k = 0; k < rd.counts.size(); ++k)
        h += count_section(rd, ch, rd.sample_rows.empty() ? nullptr : &ax, k, top);
    // The ending follows rd.gzip, as in the text report() prints, so the page names the compressed
    // files when those were asked for.
    h += "<p>Zugehoerigkeiten je Datensatz: " +
         html_escape(count_file_pattern(
             rd.name, rd.gzip ? count_ending::MEMBERSHIPS_GZ : count_ending::MEMBERSHIPS)) +
         " in diesem Ordner; Zentren und Varianzen: " +
         html_escape(count_file_pattern(rd.name, count_ending::MODEL)) + ".</p>\n</body>\n</html>\n";
    // The stream belongs to out and must not be closed here; until commit() it is a temporary
    // file.
    std::FILE* f = out.create("index.html");
    std::fwrite(h.data(), 1, h.size(), f);
    // The result of fwrite is not looked at above; finish() is where a failed write is noticed.
    out.finish(f);
}
