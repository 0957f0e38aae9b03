#include <cstdio>
#include <memory>
#include <new>

#include "files/temp_files.h"
#include "base/console.h"
#include "run/driver.h"
#include "run/spread_run.h"
#include "spread/link.h"

// Rank 0 (or the only process) is the program; every other rank of an
// MPI launch serves it.
static int run_rank(const spread_link& link, int argc, char** argv)
{
    if (link.rank() > 0)
        return serve_program(link);
    try {
        auto rs = std::make_unique<run_state>();
        const int status = run_program(*rs, argc, argv, &link);
        flush_console();
        return status;
    } catch (const console_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        // Not even the run state could be had; nothing is printed yet.
        std::printf("Fehler: nicht genug Arbeitsspeicher\n");
        return 1;
    }
}

int main(int argc, char** argv)
{
    prepare_console();
    install_interrupt_cleanup();
    process_link link(argc, argv);
    const int status = run_rank(link, argc, argv);
    // A run that stopped ends every rank with it: some may be at work on
    // counts nobody needs now. Their handlers remove their files.
    if (link.spread() && link.rank() == 0 && status != 0 && !link.released())
        link.abort(status);
    return status;
}
