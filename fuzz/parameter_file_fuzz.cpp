// Parameter file reader: header, limits and stored models from any bytes.
// A refusal is a run_error; anything else that goes wrong (a crash, a
// sanitizer report, a value outside its bound after a clean read) is a
// finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "files/dataset_files.h"
#include "base/console.h"

namespace {

// The record is large; one instance, zeroed for every input as at start.
run_state& state()
{
    static auto rs = std::make_unique<run_state>();
    return *rs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    run_state& rs = state();
    std::memset(&rs, 0, sizeof rs);
    // First byte: the start mode, which decides whether the search limit
    // applies and whether models are read.
    rs.read_models = (data[0] & 1) != 0;
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "r");
    if (f == nullptr)
        return 0;
    try {
        text_reader in(f, "../dats/fuzz.inz");
        read_header(rs, in);
        check_header_limits(rs.n_data, rs.c_min, rs.c_max, rs.dim, "../dats/fuzz.inz");
        if (rs.dim < 1 || rs.dim > MAX_DIM || rs.c_max > MAX_CLUST || rs.c_min < 1 ||
            rs.n_data < 1)
            std::abort();
        if (rs.read_models) {
            const int count = models_needed(rs.c_min, rs.c_max);
            if (count > MAX_MODELS)
                std::abort();
            read_model_rows(rs, in, count);
            // AddressSanitizer sees no overrun inside the record, so the
            // slots outside dim x count must still hold their zeros.
            for (int d = 0; d < MAX_DIM; ++d)
                for (int q = 0; q < MAX_MODELS; ++q) {
                    const double v = rs.models[d][q];
                    if (d < rs.dim && q < count ? !std::isfinite(v) : v != 0.0)
                        std::abort();
                }
        }
    } catch (const run_error& e) {
        if (std::strncmp(e.what(), "Fehler: ", 8) != 0)
            std::abort();
    }
    std::fclose(f);
    return 0;
}
