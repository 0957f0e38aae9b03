// The page's plots, each one SVG drawing (report/svg_capture.h): an index
// over the counts, the sampled records of one count on the principal axes,
// and one count's cluster sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/principal_axes.h"
#include "report/replay.h"

struct report_choice;

// One index over the counts: its line, a point per count (grey where the
// count may not be recommended) and, unless the index is degenerate, its
// best count circled; `x` is the index's place in CHOICE_TABLE.
// Whether index `x`'s plot has a log axis: its finite values span more
// than two powers of ten (ticks.h).
bool index_log_axis(const report_data& rd, int x);

// The deciding index has a dashed line at the rule's bound, and an index
// whose values span more than two powers of ten a log axis (ticks.h).
std::string index_plot(const report_data& rd, const report_choice& ch, int x);
constexpr int INDEX_WIDTH = 400, INDEX_HEIGHT = 260;  // small: three to a row of the page

// The colour (cluster number) of each class in a scatter by class, so it
// reads like the scatter by cluster: pairs of cluster and class taken by
// their records in `table` ([i * classes + k]), largest first, ties to the
// lower cluster then the lower class, each cluster and class matched once;
// a class left over takes a colour no cluster of the count wears.
std::vector<int> class_colours(const std::vector<std::int64_t>& table, int n_clust, std::size_t classes);

// The classes a scatter can tell apart by colour: one colour each.
bool classes_drawable(const report_data& rd);

// The sampled records on the principal axes with the count's centres,
// coloured by hard cluster (the more opaque, the larger the largest
// membership) or, `by_class`, by the record's label (class_colours). With
// variances the scatter by cluster outlines each cluster's ELLIPSE_SIGMAS
// ellipse.
constexpr double ELLIPSE_SIGMAS = 2.0;  // holds about 86 % of a Gaussian cluster's records in the plane
std::string scatter_plot(const report_data& rd, const axes& ax, const count_report& cr, bool by_class);

// The closed outline (x, y, x, y, ..., the first point again last) of each
// cluster's ELLIPSE_SIGMAS ellipse on the principal axes: the diagonal
// covariance of its variances, standardised as the records are, carried
// onto the two axes (a 2 x 2 covariance) and drawn through its Cholesky
// factor; empty for a cluster without spread on the axes.
std::vector<std::vector<double>> variance_ellipses(const report_data& rd, const axes& ax, const count_report& cr);

// The cluster sizes of one count as horizontal bars, each labelled with its
// number of records; `top` is the largest cluster of all counts, so the
// bars of all counts share one scale.
std::string sizes_plot(const count_report& cr, std::int64_t top);
