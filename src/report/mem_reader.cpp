/*
 * Reads the hard assignments of a .mem file: record_lines() counts the lines that hold anything,
 * and next() takes one pair of record number and cluster per call, so records must be asked for in
 * file order.
 */
#include "report/mem_reader.h"

#include <string_view>

#include "base/tokens.h"

std::int64_t record_lines(const std::string& path)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                            std::fclose);
    std::int64_t lines = 0;
    bool filled = false;
    char buf[1 << 16];
    std::size_t got = 0;
    while (f && (got = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        for (std::size_t k = 0; k < got; ++k) {
            if (buf[k] == '\n') {
                lines += filled;
                filled = false;
            } else if (buf[k] != ' ' && buf[k] != '\r' && buf[k] != '\t') {
                filled = true;
            }
        }
    // Adds a last line that has no newline: "1 2", an empty line and an unterminated "2 1" count
    // 2.
    return lines + filled;
}

mem_reader::mem_reader(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "r"))
{
    if (file_ != nullptr)
        tokens_ = std::make_unique<text_reader>(file_, path_.c_str());
}

mem_reader::~mem_reader()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

// Needs open() to be true, as tokens_ stays null otherwise.
int mem_reader::next(std::int64_t record)
{
    std::string_view tok;
    int k = 0, c = 0;
    if (!tokens_->next(tok) || !parse_int_token(tok, k) || k != record)
        return 0;
    if (!tokens_->next(tok) || !parse_int_token(tok, c))
        return 0;
    return c;
}
