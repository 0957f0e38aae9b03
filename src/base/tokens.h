// Token parsing shared by every reader of outside text (data set files,
// command-line words, console answers, CSV cells) and the one way a message
// quotes outside text. Plain functions over string views; nothing here
// reads a file or prints.
#pragma once

#include <string>
#include <string_view>

// A whole integer token: optional sign, then digits only, within int range.
bool parse_int_token(std::string_view tok, int& value);

// A whole finite decimal real token: optional sign; digits with an optional
// point and optional further digits, or a point followed by digits; an
// optional exponent e/E with optional sign and digits. No hex, inf or nan;
// a value that overflows is refused, one that underflows is accepted.
bool parse_real_token(std::string_view tok, double& value);

// A token or word as a message quotes it: at most its first 40 bytes, every
// byte that is not printable ASCII written as \xHH, so that nothing raw
// (a byte order mark, a control character) reaches the terminal.
std::string printable(std::string_view text);

// Whether `tok` has that form, without reading the value (so a value that
// overflows passes).
bool is_real_token(std::string_view tok);

// Integer value of a command-line word that is a whole integer: blanks
// around it, an optional sign and digits, within int. Anything else
// (`agg`, `1.9`, `2abc`, an empty word, a value beyond int) is false.
bool parse_int_word(const char* word, int& value);
