// The report's page: the self-contained index.html with its plots (SVG
// drawn by PLplot, inlined): the recommendation first, then the indices
// of every count as small plots, the deciding one first, and per count its
// scatters (with variances their ellipses), sizes, classes and centres.
#pragma once

#include "report/replay.h"

class output_dir;
struct report_choice;

void write_page(const report_data& rd, const report_choice& choice, output_dir& out);
