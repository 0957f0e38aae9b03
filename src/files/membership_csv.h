// The memberships of records as CSV, one line per record, as the report
// writes them for every count (NAMEc<c>.csv) and fuzzclust-assign for new
// records, so that both give the same bytes for the same record:
//   <id>,cluster,u1,...,uC,far[,label]
// the record's id (a text field) or its number (from 1), its cluster
// (from 1), its memberships with the digits of "%.17g", far 1 when the
// record is far from every centre (its kernel values gave no shares, so
// its memberships are the tie 1/C and its cluster is 1 by that tie alone)
// else 0, and with labels its label as a text field (files/csv_text.h).
// Lines end in "\n".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The head line; `first` names the first column ("id" or "record").
std::string membership_head(std::string_view first, int n_clust, bool label);

// One record's line; `label` null: the file has no label column.
void put_membership_row(std::string& text, std::string_view id, int cluster, const double* u,
                        int n_clust, bool far, const std::string* label = nullptr);
void put_membership_row(std::string& text, std::int64_t record, int cluster, const double* u,
                        int n_clust, bool far, const std::string* label = nullptr);
