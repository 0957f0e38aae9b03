/*
 * Carries out one cluster count on the shared run state, with the data file held open across
 * counts. The starting centres are loaded first, because the run sizes its work by the cluster
 * count set there. FCM and AGG then take the same file, relay and optional held share, so AGG can
 * reuse records already held for FCM.
 */
#include "cluster/count.h"

#include <memory>

#include "cluster/agg.h"
#include "cluster/fcm.h"
#include "cluster/hypervolume.h"
#include "cluster/method.h"
#include "cluster/sum_relay.h"
#include "files/dataset_files.h"

count_steps::count_steps(run_state& rs, int method, pass_pause pause, trace out,
                         sum_relay* relay)
    : rs_(rs), method_(method), pause_(pause), out_(out), relay_(relay), zx_(DATA_FILE, "rb")
{
    rs_.m = FUZZIFIER;
    rs_.exp_factor = EXP_FACTOR;
}

void count_steps::load(int c)
{
    rs_.n_clust = c;
    // With c_min 2 and c 4, the models of counts 2 and 3 fill columns 0 to 4, so first is 5.
    const int first = models_needed(rs_.c_min, c - 1);
    for (int i = 0; i < c; ++i)
        for (int d = 0; d < rs_.dim; ++d)
            rs_.centers[d][i] = rs_.models[d][first + i];
}

count_outcome count_steps::run()
{
    count_outcome done;
    // A following share within its bound is read once for the count.
    std::unique_ptr<held_share> held;
    // Otherwise held stays null, and both loops are passed a null pointer.
    if (relay_ != nullptr && !relay_->leads() &&
        held_share::bytes_for(relay_->share_count(), rs_.dim, rs_.n_clust) <= relay_->hold_limit())
        held = held_share::take(zx_.get(), relay_->share_first(), relay_->share_count(), rs_.dim,
                                rs_.n_clust);
    if (runs_fcm(method_)) {
        done.fcm_passes = fcm(rs_, {zx_.get(), pause_, out_, relay_, held.get()});
        // If AGG follows, FCM's held weights stay unwritten, since the seeding replaces them.
        if (held != nullptr && !runs_agg(method_) && !held->weights_written)
            held->write_weights();
    }
    if (runs_agg(method_)) {
        if (relay_ != nullptr) {
            // The share's rows of ones; the weight sums are the whole data set's.
            seed_weights(*share_state(rs_, relay_->share_count()));
            for (int i = 0; i < rs_.n_clust; ++i)
                rs_.n_i[i] = static_cast<double>(rs_.n_data);
            // The held weights still date from FCM, so they must not count as the seeded ones.
            if (held != nullptr)
                held->weights_held = false;
        } else {
            seed_weights(rs_);
        }
        // Converting before multiplying avoids integer overflow.
        rs_.n_total = static_cast<double>(rs_.n_clust) * static_cast<double>(rs_.n_data);
        done.agg_passes = agg(rs_, {zx_.get(), pause_, out_, relay_, held.get()});
        if (held != nullptr && !held->weights_written)
            held->write_weights();
        const hypervolume_terms h = fuzzy_hypervolume(rs_, rs_.dim);
        trace_hypervolume(out_, h);
        check_hypervolume(h);
        done.fhv = h.fhv;
    }
    return done;
}

void count_steps::close()
{
    zx_.close();
}
