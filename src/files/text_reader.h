// Token reading for the data set's text files: numbers separated by any
// white space, line structure ignored (so CR-LF files read like LF files).
// The file is read in large blocks into a fixed buffer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/tokens.h"

class text_reader {
public:
    // Longest token accepted; anything longer is no number of ours.
    static constexpr int MAX_TOKEN = 4096;

    text_reader(std::FILE* file, const char* name) : file_(file), name_(name) {}

    // The next token, valid until the following call; false at end of file.
    // A file that starts with a UTF-8 byte order mark is refused by name:
    // the mark would otherwise be an invisible part of the first number.
    bool next(std::string_view& tok);

    const char* name() const { return name_; }

    // Line of the token last returned, from 1.
    long long line() const { return token_line_; }

    // How many of the tokens from here to the end are finite reals. Never
    // stops the run: a token too long to be a number is passed over, a read
    // error ends the count.
    long long count_numbers_left();

private:
    static constexpr int BUF_SIZE = 1 << 16;
    bool refill();
    // The next token; one longer than MAX_TOKEN stops the run, or, with
    // `pass_long`, is passed over.
    bool scan(std::string_view& tok, bool pass_long);

    std::FILE* file_;
    const char* name_;
    char buf_[BUF_SIZE];
    int pos_ = 0;
    int len_ = 0;
    bool eof_ = false;
    long long line_ = 1;        // line at pos_ (a data file can have more than 2^31)
    long long token_line_ = 0;  // 0 until a token was returned
};

// A data set text file open for reading with its token reader. `kind` names
// the file in the message when it cannot be opened ("Parameterdatei").
class text_file {
public:
    text_file(const char* path, const char* kind);
    text_file(const text_file&) = delete;
    text_file& operator=(const text_file&) = delete;
    ~text_file();

    text_reader& tokens() { return reader_; }

private:
    std::string path_;
    std::FILE* file_;
    text_reader reader_;
};
