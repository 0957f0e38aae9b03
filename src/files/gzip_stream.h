// A gzip stream into an open file, for the text files a companion offers
// compressed (R's read.csv and pandas read them as they are). The same
// text gives the same bytes on every machine and at every time: zlib's
// own header, which carries no name and a time stamp of 0, and a fixed level.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

class gzip_stream {
public:
    // Compresses into `f`, which stays the caller's to close.
    explicit gzip_stream(std::FILE* f);
    ~gzip_stream();
    gzip_stream(const gzip_stream&) = delete;
    gzip_stream& operator=(const gzip_stream&) = delete;

    // Failures of the file show in its error flag (std::ferror).
    void write(std::string_view text);

    // Ends the stream (its checksum and length); call it once, then nothing more.
    void finish();

private:
    struct state;
    std::unique_ptr<state> z_;
};
