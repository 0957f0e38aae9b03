// The files the report writes for one cluster count into its output
// folder: the memberships (NAMEc<c>.csv, or NAMEc<c>.csv.gz compressed,
// line by line as the records are analysed), the model (NAMEc<c>-model.csv, files/model_file.h) and, with
// labels, the records per class and cluster (NAMEc<c>-classes.csv).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "files/gzip_stream.h"

#include "report/replay.h"

class output_dir;
struct fitted_model;

// The memberships file of one count (files/membership_csv.h): its head
// line when made, then the lines of the records in record order.
class memberships_file {
public:
    // `gzip`: compressed, as NAMEc<c>.csv.gz (files/gzip_stream.h).
    memberships_file(output_dir& out, const std::string& name, int n_clust, bool labels, bool ids,
                     bool gzip);

    void write(const std::string& lines);

    // Stops when a write so far did not reach the file (a full disk).
    void check() const;

    // Once every record's line is written.
    void finish();

private:
    output_dir& out_;
    std::string file_;
    std::FILE* f_;
    std::unique_ptr<gzip_stream> gz_;  // null: plain text
};

// The count's model file: the final centres and, for AGG, the variances
// behind FHV, APD and PD, with full precision; when the import scaled the
// columns, the same again in the source's units (centre * scale + center,
// variance * scale^2), so a centre reads as a typical record of the user's
// table; then the kernel of the last pass (files/model_file.h).
void write_model(const report_data& rd, const count_report& cr, output_dir& out);

// The model write_model writes, for the page to show the same numbers.
fitted_model model_of(const report_data& rd, const count_report& cr);

// The records of each class in each hard cluster: one line per class (in
// order of appearance), one column per cluster, then the class's total.
void write_classes(const report_data& rd, const count_report& cr, output_dir& out);
