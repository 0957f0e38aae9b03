#include "report/svg_capture.h"

#include <cstdio>
#include <plplot.h>
#include <string_view>

#include "base/console.h"
#include "base/signals.h"

namespace {

// PLplot writes its SVG through this sink into memory: no file to leave
// behind or to be cut short by a full disk, and a write that failed, which
// PLplot does not check itself, is seen here.
struct svg_sink {
    std::string text;
    bool failed = false;
    bool closed = false;
};

ssize_t sink_write(void* cookie, const char* buf, std::size_t size)
{
    auto* sink = static_cast<svg_sink*>(cookie);
    try {
        sink->text.append(buf, size);
    } catch (...) {
        sink->failed = true;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

int sink_close(void* cookie)
{
    static_cast<svg_sink*>(cookie)->closed = true;
    return 0;
}

// Whether `svg` is one whole drawing: its last element closed.
bool whole_svg(const std::string& svg)
{
    const std::size_t end = svg.find_last_not_of(" \t\r\n");
    return end != std::string::npos && end + 1 >= 6 && svg.compare(end + 1 - 6, 6, "</svg>") == 0;
}

// A PLplot drawing made fit for inlining, as one of many on a page:
// - PLplot sizes its SVG in points (width="420pt"), which a browser shows at
//   4/3 of its units; in pixels, a unit of the drawing is one pixel of the
//   page, so a font size in it is the size the reader sees;
// - every drawing names its clip paths "text-clipping0" and so on; in one
//   page an id names one element only, and every drawing would be clipped
//   by the first drawing's frame. Prefixed with `id`, each keeps its own.
std::string for_page(const std::string& svg, const std::string& id)
{
    constexpr std::string_view CLIP = "text-clipping";
    const std::size_t root_end = svg.find('>');
    std::string r;
    r.reserve(svg.size() + svg.size() / 8);
    for (std::size_t k = 0; k < svg.size(); ++k) {
        // "pt" closing a value of the root element: width and height.
        if (k < root_end && svg.compare(k, 3, "pt\"") == 0) {
            ++k;
            continue;
        }
        if (svg.compare(k, CLIP.size(), CLIP) == 0 && k > 0 && (svg[k - 1] == '"' || svg[k - 1] == '#')) {
            r += id;
            r += "-clip";
            k += CLIP.size() - 1;
            continue;
        }
        r.push_back(svg[k]);
    }
    return r;
}

}  // namespace

std::string draw_svg(const std::string& what, const std::string& id, int width, int height,
                     const std::function<void()>& draw)
{
    svg_sink sink;
    std::FILE* f = ::fopencookie(&sink, "w", {nullptr, sink_write, nullptr, sink_close});
    if (f == nullptr)
        fail("Grafik %s kann nicht angelegt werden", what.c_str());
    {
        // PLplot makes a temporary file under TMPDIR while it starts and
        // removes it at once; no signal may end the run in between.
        const cleanup_signals_held held;
        plsdev("svg");
        plsfile(f);
        plspage(0.0, 0.0, width, height, 0, 0);
        plscmap0n(FIRST_POINT_COLOUR + MAX_CLUST * OPACITY_LEVELS);
        plscol0(0, 255, 255, 255);
        plscol0(1, 0, 0, 0);
        plscol0(RED, 200, 0, 0);
        plscol0(GREY, 150, 150, 150);
        for (int i = 0; i < MAX_CLUST; ++i) {
            plscol0(3 + i, PALETTE[i][0], PALETTE[i][1], PALETTE[i][2]);
            for (int l = 0; l < OPACITY_LEVELS; ++l)
                plscol0a(FIRST_POINT_COLOUR + i * OPACITY_LEVELS + l, PALETTE[i][0], PALETTE[i][1],
                         PALETTE[i][2], static_cast<double>(l + 1) / OPACITY_LEVELS);
        }
        plinit();
    }
    plfontld(1);
    plcol0(1);
    draw();
    plend();
    // PLplot closes the file it was given; should it not, the drawing is not whole.
    if (!sink.closed)
        std::fclose(f);
    const std::string& svg = sink.text;
    const auto start = svg.find("<svg");
    if (sink.failed || !sink.closed || start == std::string::npos || !whole_svg(svg))
        fail("Grafik %s konnte nicht vollstaendig gezeichnet werden", what.c_str());
    // PLplot writes one attribute a line; one blank instead of each line end
    // and indent halves the page (text content never spans lines here).
    std::string compact;
    compact.reserve(svg.size() - start);
    for (std::size_t k = start; k < svg.size(); ++k) {
        if (svg[k] != '\n') {
            compact.push_back(svg[k]);
            continue;
        }
        while (k + 1 < svg.size() && svg[k + 1] == ' ')
            ++k;
        compact.push_back(' ');
    }
    return for_page(compact, id);
}

std::string colour_css(int group)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", PALETTE[group][0], PALETTE[group][1], PALETTE[group][2]);
    return buf;
}
