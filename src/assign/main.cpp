/*
 * Sets up the console and interrupt cleanup, runs the program, and reports a console_error on
 * standard error with status 1.
 */
#include <cstdio>

#include "assign/assigner.h"
#include "base/console.h"
#include "files/temp_files.h"

int main(int argc, char** argv)
{
    prepare_console();
    install_interrupt_cleanup();
    try {
        const int status = run_assign(argc, argv);
        flush_console();
        return status;
    } catch (const console_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
