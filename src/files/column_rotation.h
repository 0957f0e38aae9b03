// The principal axes an import may rotate a data set's scaled columns onto
// (fuzzclust-import --components): the centring, the axes and what each
// carries, and the one projection every program applies with them, so that
// a record projected anew gets the bits the import wrote. Kept in
// NAME.columns under "components" (its layout in import/import_files.h);
// this file reads and writes that member.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct column_rotation {
    std::size_t dim = 0;            // the scaled source columns
    std::vector<std::string> names; // of the components: "PC1" ...
    std::vector<double> center;     // dim: the mean of every scaled column, taken off first
    std::vector<double> axes;       // count x dim, [k * dim + d]: unit axis k, largest variance first
    std::vector<double> variance;   // count: the records' variance along each axis
    double share = 0.0;             // of the total variance, the part the axes kept

    std::size_t count() const { return variance.size(); }
    bool present() const { return !variance.empty(); }
};

// out[k] = sum over d = 0, 1, ... of (scaled[d] - center[d]) * axes[k * dim + d],
// added in that order.
void project(const column_rotation& r, const double* scaled, double* out);

// A point of the components back in scaled units: center[d] + sum over k of
// pc[k] * axes[k * dim + d].
void unproject(const column_rotation& r, const double* pc, double* scaled);

// The variance the axes' variances give column d in scaled units: the
// diagonal of axes^T diag(v) axes; a column's own variance is larger by
// what the dropped axes carried.
double unprojected_variance(const column_rotation& r, const double* v, std::size_t d);

// The "components" member of NAME.columns.
nlohmann::ordered_json rotation_json(const column_rotation& r);

// The "components" member of a NAME.columns object `file`, over the
// columns its "columns" lists; none (present() false) when the member is
// absent. A member that does not fit them sets `fault` to what is wrong.
column_rotation read_rotation(const nlohmann::json& file, std::string& fault);
