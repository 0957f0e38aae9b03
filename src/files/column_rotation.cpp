/*
 * Takes records from scaled columns to principal components and back, and stores the rotation as
 * JSON. project, unproject and unprojected_variance share one row-major axes array: project walks
 * along an axis, the other two pick column d out of every axis. rotation_json writes no dim, so
 * read_rotation takes it from the length of the file's "columns" list and checks center and axes
 * against it.
 */
#include "files/column_rotation.h"

#include <cmath>

void project(const column_rotation& r, const double* scaled, double* out)
{
    const std::size_t dim = r.dim;
    for (std::size_t k = 0; k < r.count(); ++k) {
        const double* axis = r.axes.data() + k * dim;
        double sum = 0.0;
        for (std::size_t d = 0; d < dim; ++d)
            sum += (scaled[d] - r.center[d]) * axis[d];
        // scaled is read again for every axis, so out must not overlap it.
        out[k] = sum;
    }
}

void unproject(const column_rotation& r, const double* pc, double* scaled)
{
    const std::size_t dim = r.dim;
    for (std::size_t d = 0; d < dim; ++d) {
        double sum = 0.0;
        for (std::size_t k = 0; k < r.count(); ++k)
            sum += pc[k] * r.axes[k * dim + d];
        scaled[d] = r.center[d] + sum;
    }
}

double unprojected_variance(const column_rotation& r, const double* v, std::size_t d)
{
    double sum = 0.0;
    for (std::size_t k = 0; k < r.count(); ++k) {
        const double a = r.axes[k * r.dim + d];
        // The axis entry is squared because variance scales with the square: v = {4, 1} with
        // entries 0.6 and 0.8 gives 4 * 0.36 + 1 * 0.64 = 2.08.
        sum += v[k] * (a * a);
    }
    return sum;
}

nlohmann::ordered_json rotation_json(const column_rotation& r)
{
    using json = nlohmann::ordered_json;
    json j;
    j["count"] = r.count();
    j["share"] = r.share;
    j["names"] = r.names;
    j["center"] = r.center;
    j["variance"] = r.variance;
    j["axes"] = json::array();
    for (std::size_t k = 0; k < r.count(); ++k)
        j["axes"].push_back(std::vector<double>(r.axes.begin() + static_cast<std::ptrdiff_t>(k * r.dim),
                                                r.axes.begin() + static_cast<std::ptrdiff_t>((k + 1) * r.dim)));
    return j;
}

namespace {

// Finite numbers, `n` of them, appended to `out`.
bool read_numbers(const nlohmann::json& a, std::size_t n, std::vector<double>& out)
{
    // The size is checked first, but a bad element further on leaves the earlier ones in out; the
    // caller must then drop the vector.
    if (!a.is_array() || a.size() != n)
        return false;
    for (const auto& v : a) {
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            return false;
        out.push_back(v.get<double>());
    }
    return true;
}

}  // namespace

column_rotation read_rotation(const nlohmann::json& file, std::string& fault)
{
    column_rotation r;
    // An absent member is no error: fault stays as the caller passed it.
    if (!file.is_object() || !file.contains("components"))
        return r;
    const std::size_t dim =
        file.contains("columns") && file["columns"].is_array() ? file["columns"].size() : 0;
    const nlohmann::json& c = file["components"];
    // With no usable "columns" dim is 0, so every count is refused here.
    if (!c.is_object() || !c.contains("count") || !c["count"].is_number_unsigned() ||
        c["count"].get<std::size_t>() < 1 || c["count"].get<std::size_t>() > dim) {
        fault = "\"components\" ohne gueltige \"count\"";
        return {};
    }
    const std::size_t count = c["count"].get<std::size_t>();
    r.dim = dim;
    bool whole = c.contains("names") && c["names"].is_array() && c["names"].size() == count &&
                 c.contains("center") && read_numbers(c["center"], dim, r.center) &&
                 c.contains("variance") && read_numbers(c["variance"], count, r.variance) &&
                 c.contains("axes") && c["axes"].is_array() && c["axes"].size() == count;
    // Appending the axes in order of k yields the k * dim + d layout; whole guards the indexing,
    // since the sizes were compared above.
    for (std::size_t k = 0; whole && k < count; ++k)
        whole = read_numbers(c["axes"][k], dim, r.axes) && c["names"][k].is_string();
    if (!whole) {
        fault = "\"components\" passt nicht zu den Spalten";
        // A fresh object, because a filled variance would make present() true.
        return {};
    }
    for (const auto& n : c["names"])
        r.names.push_back(n.get<std::string>());
    r.share = c.contains("share") && c["share"].is_number() ? c["share"].get<double>() : 0.0;
    return r;
}
