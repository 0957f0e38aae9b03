/*
 * Sends printf-style text to the one destination fixed when the trace is built by a factory
 * function; a default trace drops it. Printing goes through vprint, which switches on the kind and
 * uses only the pointer belonging to it. The trace owns neither the string nor the stream.
 */
#include "base/trace.h"

#include "base/console.h"

trace trace::console()
{
    trace t;
    t.kind_ = kind::console;
    return t;
}

trace trace::into(std::string& buffer)
{
    trace t;
    t.kind_ = kind::buffer;
    t.buffer_ = &buffer;
    return t;
}

trace trace::to_file(std::FILE* file)
{
    trace t;
    t.kind_ = kind::file;
    t.file_ = file;
    return t;
}

void trace::print(const char* fmt, ...) const
{
    std::va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
}

void trace::vprint(const char* fmt, std::va_list ap) const
{
    switch (kind_) {
    case kind::none:
        return;
    case kind::console:
        say_v(fmt, ap);
        return;
    case kind::file:
        std::vfprintf(file_, fmt, ap);
        return;
    case kind::buffer: {
        // The first vsnprintf uses up ap, so a second formatting pass needs its own copy.
        std::va_list again;
        va_copy(again, ap);
        char small[256];
        const int n = std::vsnprintf(small, sizeof small, fmt, ap);
        if (n < 0) {
            va_end(again);
            return;
        }
        if (static_cast<std::size_t>(n) < sizeof small) {
            buffer_->append(small, static_cast<std::size_t>(n));
        } else {
            const std::size_t at = buffer_->size();
            // The extra byte holds vsnprintf's terminating zero and is dropped afterwards: 255
            // characters fit in small, 256 come here.
            buffer_->resize(at + static_cast<std::size_t>(n) + 1);
            std::vsnprintf(buffer_->data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
            buffer_->resize(at + static_cast<std::size_t>(n));
        }
        va_end(again);
        return;
    }
    }
}
