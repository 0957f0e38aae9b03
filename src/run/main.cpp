#include <cstdio>
#include <memory>
#include <new>

#include "files/temp_files.h"
#include "base/console.h"
#include "run/driver.h"

int main(int argc, char** argv)
{
    prepare_console();
    install_interrupt_cleanup();
    try {
        auto rs = std::make_unique<run_state>();
        const int status = run_program(*rs, argc, argv);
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
