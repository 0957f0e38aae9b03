/*
 * Appends CSV lines to a string the caller owns, so one buffer can gather many records. Both row
 * overloads write just the first field, a quoted-as-needed id or a plain number, and leave the
 * rest to put_rest, which keeps the two forms alike. The head line is built separately, so n_clust
 * and the label choice must match those of the rows.
 */
#include "files/membership_csv.h"

#include "files/csv_text.h"

namespace {

// Everything after the first field.
void put_rest(std::string& text, int cluster, const double* u, int n_clust, bool far,
              const std::string* label)
{
    text.push_back(',');
    put_int(text, cluster);
    for (int i = 0; i < n_clust; ++i) {
        text.push_back(',');
        put_real(text, u[i]);
    }
    text += far ? ",1" : ",0";
    if (label != nullptr) {
        text.push_back(',');
        put_csv_field(text, *label);
    }
    text.push_back('\n');
}

}  // namespace

std::string membership_head(std::string_view first, int n_clust, bool label)
{
    std::string head(first);
    head += ",cluster";
    // Names count from 1 while put_rest reads u from index 0: u1 heads u[0].
    for (int i = 0; i < n_clust; ++i)
        head += ",u" + std::to_string(i + 1);
    head += ",far";
    if (label)
        head += ",label";
    head += "\n";
    return head;
}

void put_membership_row(std::string& text, std::string_view id, int cluster, const double* u,
                        int n_clust, bool far, const std::string* label)
{
    put_csv_field(text, id);
    put_rest(text, cluster, u, n_clust, far, label);
}

void put_membership_row(std::string& text, std::int64_t record, int cluster, const double* u,
                        int n_clust, bool far, const std::string* label)
{
    put_int(text, record);
    put_rest(text, cluster, u, n_clust, far, label);
}
