#include "report/mem_reader.h"

#include <string_view>

#include "base/tokens.h"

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
