/*
 * Sets up console and interrupt cleanup, then runs the import; flushing inside the try turns a
 * late console_error into status 1.
 */
#include <cstdio>

#include "files/temp_files.h"
#include "import/importer.h"
#include "base/console.h"

int main(int argc, char** argv)
{
    prepare_console();
    install_interrupt_cleanup();
    try {
        const int status = run_import(argc, argv);
        flush_console();
        return status;
    } catch (const console_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
