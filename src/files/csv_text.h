// How the companions write the CSV files that other tools read: a real with
// all the digits that make it read back as the same double, an integer, and
// a text field quoted only where a reader would split or trim it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends `v` with the digits of "%.17g".
void put_real(std::string& text, double v);

void put_int(std::string& text, std::int64_t v);

// Appends `s` as one field: as it is, or in double quotes (quotes inside
// doubled) when it holds a comma, a quote, a CR or a LF, or starts or ends
// with a blank.
void put_csv_field(std::string& text, std::string_view s);
