// The page's plots, each one SVG drawing (report/svg_capture.h): an index
// over the counts, the sampled records of one count on the principal axes,
// and one count's cluster sizes.
#pragma once

#include <cstdint>
#include <string>

#include "report/principal_axes.h"
#include "report/replay.h"

struct report_choice;

// One index over the counts: its line, a point per count (grey where the
// count may not be recommended) and, unless the index is degenerate, its
// best count circled; `x` is the index's place in CHOICE_TABLE.
std::string index_plot(const report_data& rd, const report_choice& ch, int x);

// The classes a scatter can tell apart by colour: one colour each.
bool classes_drawable(const report_data& rd);

// The sampled records on the principal axes with the count's centres,
// coloured by hard cluster (the more opaque, the larger the largest
// membership) or, `by_class`, by the record's label.
std::string scatter_plot(const report_data& rd, const axes& ax, const count_report& cr, bool by_class);

// The cluster sizes of one count as horizontal bars, each labelled with its
// number of records; `top` is the largest cluster of all counts, so the
// bars of all counts share one scale.
std::string sizes_plot(const count_report& cr, std::int64_t top);
