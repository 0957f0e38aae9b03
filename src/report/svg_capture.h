// The report's drawings: PLplot's SVG device written into memory, checked
// whole and rewritten to be inlined into the page, with the colours every
// drawing shares.
#pragma once

#include <functional>
#include <string>

#include "base/run_state.h"

// Cluster colours (a colour-blind friendly ten), then black for the frame.
constexpr unsigned char PALETTE[MAX_CLUST][3] = {
    {31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},   {148, 103, 189},
    {140, 86, 75},  {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207}};
constexpr int OPACITY_LEVELS = 4;  // point opacity from the largest membership, in steps
constexpr int FIRST_POINT_COLOUR = 16;
constexpr int RED = 2;    // the best mark
constexpr int GREY = 3 + MAX_CLUST;  // a count that may not be recommended
// The colour map of every drawing: 0 white (the page), 1 black (frames,
// text), RED, 3 + i cluster i, GREY, then from FIRST_POINT_COLOUR cluster
// i at opacity level l as FIRST_POINT_COLOUR + i * OPACITY_LEVELS + l.

// One PLplot drawing, returned as SVG text without the XML prologue, for
// inlining into the page; `what` names it in messages, `id` (unique in the
// page, letters, digits and '-') is the prefix of its own ids. `draw` makes
// the PLplot calls of the drawing, its colours those above.
std::string draw_svg(const std::string& what, const std::string& id, int width, int height,
                     const std::function<void()>& draw);

// Cluster colour `group` as CSS ("#rrggbb").
std::string colour_css(int group);
