/*
 * Carries the messages of a run over MPI if a launcher started the process; otherwise MPI is never
 * initialised and the object stays rank 0 of size 1. The constructor settles this once in joined_,
 * which the destructor, host() and end_ranks() test before they call MPI. send() and peek() do not
 * test it, so they need a joined process. receive() is built on peek(): it polls until a message
 * waits, then takes that one.
 */
#include "spread/link.h"

#include <mpi.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "base/console.h"

namespace {

// The variables a launcher sets in every process it starts: Open MPI's,
// then those of PMIx and of the Hydra launchers.
bool started_by_launcher()
{
    for (const char* v : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "PMI_RANK"})
        if (std::getenv(v) != nullptr)
            return true;
    return false;
}

void check(int code, const char* what)
{
    if (code != MPI_SUCCESS) {
        char text[MPI_MAX_ERROR_STRING] = "";
        int len = 0;
        MPI_Error_string(code, text, &len);
        fail("MPI: %s fehlgeschlagen (%s)", what, text);
    }
}

// MPI counts are int, so a 3 GiB message, which would not fit, stops the run here instead of
// wrapping in the cast; larger data has to be split before send().
int int_size(std::size_t bytes)
{
    if (bytes > static_cast<std::size_t>(INT_MAX))
        fail("MPI: Nachricht von %zu Bytes, hoechstens %d erlaubt", bytes, INT_MAX);
    return static_cast<int>(bytes);
}

}  // namespace

process_link::process_link(int& argc, char**& argv)
{
    if (!started_by_launcher())
        return;
    // Only one thread at a time calls MPI: on rank 0 the dispatcher while
    // it runs, the main thread before and after.
    int provided = 0;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS)
        return;
    // Set only after MPI started, so a failed start leaves one rank and the destructor skips
    // MPI_Finalize.
    joined_ = true;
    // Failures come back as codes, so that they end up as "Fehler: " lines.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    if (provided < MPI_THREAD_SERIALIZED && size_ > 1)
        std::fprintf(stderr, "Warnung: MPI erlaubt keine Aufrufe aus einem zweiten Faden\n");
}

process_link::~process_link()
{
    if (joined_)
        MPI_Finalize();
}

std::string process_link::host() const
{
    char name[MPI_MAX_PROCESSOR_NAME + 1] = "";
    int len = 0;
    if (joined_)
        MPI_Get_processor_name(name, &len);
    else
        ::gethostname(name, sizeof name - 1);
    return name;
}

void process_link::send(int dest, spread_tag tag, const void* data, std::size_t bytes) const
{
    check(MPI_Send(data, int_size(bytes), MPI_BYTE, dest, static_cast<int>(tag), MPI_COMM_WORLD),
          "Senden");
}

std::optional<spread_message> process_link::peek(int source, std::optional<spread_tag> tag) const
{
    int flag = 0;
    MPI_Status st{};
    check(MPI_Iprobe(source < 0 ? MPI_ANY_SOURCE : source,
                     tag ? static_cast<int>(*tag) : MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &st),
          "Abfragen");
    if (!flag)
        return std::nullopt;
    int count = 0;
    MPI_Get_count(&st, MPI_BYTE, &count);
    return spread_message{st.MPI_SOURCE, static_cast<spread_tag>(st.MPI_TAG),
                          static_cast<std::size_t>(count)};
}

std::string process_link::receive(int source, spread_tag tag, int* from) const
{
    poll_pause pause;
    std::optional<spread_message> m;
    while (!(m = peek(source, tag)))
        pause.wait();
    std::string bytes(m->bytes, '\0');
    // Receives from m->source, not from the source asked for: with -1 another rank's message of a
    // different size could be taken into a buffer measured for this one. No other thread may
    // receive between the peek and this call.
    check(MPI_Recv(bytes.data(), int_size(m->bytes), MPI_BYTE, m->source, static_cast<int>(tag),
                   MPI_COMM_WORLD, MPI_STATUS_IGNORE),
          "Empfangen");
    if (from != nullptr)
        *from = m->source;
    return bytes;
}

void process_link::end_ranks(int status) const
{
    if (joined_)
        MPI_Abort(MPI_COMM_WORLD, status);
}
