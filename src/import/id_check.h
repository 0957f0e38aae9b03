// The ids written to NAME.ids, checked for empty ones and repeats: they are
// the key that joins every result back to its source record, and a repeat
// or a gap there joins wrongly without a word. Memory stays bounded for
// any number of records: every id goes with its hash and its line to an
// unnamed spool (files/spool_file.h), and afterwards the spool is split by
// hash into ranges small enough to sort in memory. Equal ids share their
// hash, so each repeat is found within one range, by its text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct id_findings {
    long long empty = 0;         // empty ids
    long long first_empty = 0;   // line of NAME.ids of the first, from 1
    long long repeats = 0;       // ids equal to an earlier one
    long long first_repeat = 0;  // line of the first of them
    long long first_seen = 0;    // line of the earlier id it repeats
    std::string repeated;        // its text
};

class id_spool;

class id_check {
public:
    // The spool goes to directory `dir` once the first id comes.
    explicit id_check(std::string dir);
    id_check(const id_check&) = delete;
    id_check& operator=(const id_check&) = delete;
    ~id_check();

    // The id of the next line of NAME.ids.
    void take(std::string_view id);

    // What the ids taken hold. Call it once, after the last take().
    id_findings finish();

private:
    std::string dir_;
    std::unique_ptr<id_spool> spool_;
    long long lines_ = 0;
    id_findings found_;
};

// The warnings for NAME.ids at `ids_path` (without "Warnung: "), none when
// every id is given and unique.
std::vector<std::string> id_warnings(const id_findings& f, const std::string& ids_path);
