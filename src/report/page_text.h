// Text of the report: numbers as its page and summary show them, text made
// safe for HTML, and text made safe for PLplot's drawings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `v` formatted with `f`; empty for not a number.
std::string fmt(double v, const char* f = "%.6g");

std::string html_escape(const std::string& s);

// Text as PLplot can take it. Its text buffer holds about a thousand
// characters (a longer label overruns it), so every text is cut to
// MAX_PLOT_TEXT characters, the last three then "..."; '#' starts its escape
// sequences ("#u" a superscript), so a '#' of the text is doubled, which
// PLplot draws as one '#'. Control bytes become blanks and bytes that are no
// UTF-8 a '?', so the SVG holds only characters.
constexpr std::size_t MAX_PLOT_TEXT = 80;
constexpr std::size_t MAX_AXIS_COLUMN = 24;  // a column name in an axis label; two fit in one

// The UTF-8 characters of `s`, cleaned as above, at most `max_chars` of them.
std::string clipped(std::string_view s, std::size_t max_chars);

// `s` as a text of a drawing: clipped to MAX_PLOT_TEXT, each '#' doubled.
std::string plot_text(std::string_view s);
