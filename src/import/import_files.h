// The files fuzzclust-import writes into the data directory, for the
// programs that read them (fuzzclust reads NAME.inz and NAME.ind; the report
// reads the side files).
//
// NAME.inz   the parameter file's header only: "n_data c_min c_max dim\n".
// NAME.ind   one record per line, its dim values separated by one blank,
//            each with at most 10 significant digits, then "\n". A value is
//            the source text itself when that already has at most 10
//            significant digits (decimal commas turned into points),
//            otherwise %.10g of the value read (cut instead of rounded
//            where rounding would pass the largest double).
//
// NAME.labels (only with --label) the label of every record written to
//            NAME.ind, in the same order: the field's text as in the CSV
//            file (quotes removed, doubled quotes undone, bytes as given,
//            usually UTF-8), then "\n". Exactly n_data lines; a line may be
//            empty. A label never holds a line end (such a file is refused).
//            An import without --label removes an older NAME.labels.
//
// NAME.ids   the id of every record written to NAME.ind, in the same order,
//            one per line, so every output can be joined back to the
//            source: the field of the id column (--id, else R's row names:
//            a first column under an empty header field, or under none when
//            the header line is one field short), as NAME.labels holds
//            labels; without one, the line of the source file the record
//            begins on (from 1, skipped and comment lines counted).
//
// NAME.columns JSON (UTF-8, one object), format version 1, or 2 with
// "components":
//   {
//     "format": "fuzzclust-import columns", "version": 1 | 2,
//     "source": "<the CSV file as given on the command line>",
//     "delimiter": "," (" " for runs of blanks), "decimal": "point" | "comma",
//     "header": true,
//     "records": n_data, "dropped": <records left out for missing values>,
//     "standardized": false,           // true when any scaling was applied
//     "scaling": "none" | "z" | "minmax" | "robust",
//     "skip_lines": 0, "comment": "#" | null,
//     "columns": [                     // the dim columns, in NAME.ind order
//       {"name": "sepal_length", "number": 1,   // number: 1-based in the CSV
//        "min": 4.3, "mean": 5.843..., "max": 7.9,   // of the source values
//        "center": 0.0, "scale": 1.0,  // written = (source - center) / scale
//        // the scaling's own two numbers, beside min, mean and max:
//        "sd": ...                      // z: center is the mean, scale the sd
//        "median": ..., "mad": ...}     // robust: center, and scale / 1.482602218505602
//     ],
//     "skipped": [                     // the CSV's other columns, file order
//       {"name": "species", "number": 5,
//        "reason": "label" | "id" | "row names" | "text" | "empty" | "skip" |
//                  "not selected"}   // row names: R's, with --id naming another
//     ],
//     "label": {"name": "species", "number": 5} | null,
//     "id": {"name": "Spalte 1", "number": 1} | null,  // null: line numbers
//     // only with --components, then "columns" are the source's and
//     // NAME.ind holds the K components (files/column_rotation.h):
//     "components": {
//       "count": K, "share": 0.93...,  // of the variance, what the K keep
//       "names": ["PC1", ..., "PCK"],  // NAME.ind's columns
//       "center": [dim numbers],       // mean of each scaled column
//       "variance": [K numbers],       // along each axis, largest first
//       "axes": [[dim numbers], ...]   // K unit axes; largest loading > 0
//     }                                // PCk = sum_d (scaled_d - center_d) * axes[k][d]
//   }
// A column without a header line is named "Spalte <number>". Numbers are
// written so that they read back as the same doubles.
//
// NAME.import only while the files above are being replaced: a few lines
//            of text naming the new files (files/dataset_replace.h). Where
//            it is left (the import was killed), the next reader rolls the
//            replacement back or forward.
#pragma once

#include <string>

#include "import/import_options.h"

constexpr const char* LABELS_SUFFIX = ".labels";
constexpr const char* IDS_SUFFIX = ".ids";
constexpr const char* COLUMNS_SUFFIX = ".columns";
constexpr const char* COLUMNS_FORMAT = "fuzzclust-import columns";
constexpr int COLUMNS_VERSION = 2;  // 1 for a data set without "components"

// The most significant digits a value keeps in NAME.ind: one fewer than the
// centre rows a search appends, so those read back as the same doubles.
constexpr int WRITTEN_DIGITS = 10;

// The data set's files in the data directory.
struct outputs {
    std::string inz, ind, labels, ids, columns;
    explicit outputs(const import_options& o)
        : inz(o.dats + o.name + ".inz"),
          ind(o.dats + o.name + ".ind"),
          labels(o.dats + o.name + LABELS_SUFFIX),
          ids(o.dats + o.name + IDS_SUFFIX),
          columns(o.dats + o.name + COLUMNS_SUFFIX)
    {
    }
};
