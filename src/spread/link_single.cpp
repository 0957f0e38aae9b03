// The link of a build without MPI: one rank, nothing to send to.
#include "spread/link.h"

#include <unistd.h>

#include "base/console.h"

// Both arguments stay untouched, and the defaults rank 0 and size 1 make spread() false.
process_link::process_link(int&, char**&) {}

process_link::~process_link() = default;

std::string process_link::host() const
{
    char name[256] = "";
    ::gethostname(name, sizeof name - 1);
    return name;
}

void process_link::send(int, spread_tag, const void*, std::size_t) const
{
    fail("kein anderer Rang: Programm ohne MPI gebaut");
}

std::optional<spread_message> process_link::peek(int, std::optional<spread_tag>) const
{
    return std::nullopt;
}

std::string process_link::receive(int, spread_tag, int*) const
{
    // Fails at once, since no message can ever arrive and a wait would not end.
    fail("kein anderer Rang: Programm ohne MPI gebaut");
}

void process_link::end_ranks(int) const {}
