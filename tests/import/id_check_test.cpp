// The check of NAME.ids against a plain one that holds every id in a map:
// the same repeats, the same first repeat, the same empty ids, also when
// the ids are too many for one range (split by hash) and when one id fills
// a range alone.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "import/id_check.h"
#include "support/work_dir.h"

namespace {

id_findings plain_check(const std::vector<std::string>& ids)
{
    id_findings f;
    std::map<std::string, long long> first;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const auto line = static_cast<long long>(k) + 1;
        if (ids[k].empty()) {
            if (f.empty++ == 0)
                f.first_empty = line;
            continue;
        }
        const auto [it, fresh] = first.emplace(ids[k], line);
        if (fresh)
            continue;
        if (f.repeats++ == 0) {
            f.first_repeat = line;
            f.first_seen = it->second;
            f.repeated = ids[k];
        }
    }
    return f;
}

TEST(IdCheck, SameAsAPlainMap)
{
    std::mt19937_64 gen(25);
    std::vector<std::string> some_repeats;  // more than one range holds
    for (int k = 0; k < 300000; ++k)
        some_repeats.push_back(gen() % 500 == 0 ? "" : std::to_string(gen() % 290000) + "r");
    std::vector<std::string> one_id(200000, "1");  // one hash for the whole spool
    one_id[7] = "";
    std::vector<std::string> unique;
    for (int k = 0; k < 1000; ++k)
        unique.push_back(std::to_string(k) + "s");
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"repeats across ranges", some_repeats}, {"one id", one_id}, {"unique", unique},
        {"none", {}}};
    work_dir wd;
    for (const auto& [what, ids] : cases) {
        SCOPED_TRACE(what);
        id_check check(".");
        for (const std::string& id : ids)
            check.take(id);
        const id_findings got = check.finish(), want = plain_check(ids);
        EXPECT_EQ(got.repeats, want.repeats);
        EXPECT_EQ(got.first_repeat, want.first_repeat);
        EXPECT_EQ(got.first_seen, want.first_seen);
        EXPECT_EQ(got.repeated, want.repeated);
        EXPECT_EQ(got.empty, want.empty);
        EXPECT_EQ(got.first_empty, want.first_empty);
    }
}

}  // namespace
