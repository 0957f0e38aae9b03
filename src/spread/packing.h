// Values into one message and back out, in the order they were put: plain
// values as their bytes (every rank is the same build), strings and
// vectors behind their length. A message that ends early or runs on is a
// fault of the link, reported as such.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/console.h"

class packer {
public:
    template <class T>
    packer& put(const T& v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
    packer& put(const std::string& s)
    {
        put(static_cast<std::uint64_t>(s.size()));
        bytes_ += s;
        return *this;
    }
    template <class T>
    packer& put(const std::vector<T>& v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        put(static_cast<std::uint64_t>(v.size()));
        bytes_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class unpacker {
public:
    explicit unpacker(const std::string& bytes) : bytes_(bytes) {}

    template <class T>
    void get(T& v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        take(&v, sizeof v);
    }
    void get(std::string& s)
    {
        const std::size_t n = length(1);
        s.assign(bytes_, at_, n);
        at_ += n;
    }
    template <class T>
    void get(std::vector<T>& v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        v.resize(length(sizeof(T)));
        take(v.data(), v.size() * sizeof(T));
    }
    template <class T>
    T get()
    {
        T v{};
        get(v);
        return v;
    }

private:
    std::size_t length(std::size_t unit)
    {
        std::uint64_t n = 0;
        get(n);
        if (n > (bytes_.size() - at_) / unit)
            bad();
        return static_cast<std::size_t>(n);
    }
    void take(void* to, std::size_t n)
    {
        if (n > bytes_.size() - at_)
            bad();
        if (n == 0)
            return;  // an empty vector has no storage to copy into
        std::memcpy(to, bytes_.data() + at_, n);
        at_ += n;
    }
    [[noreturn]] static void bad() { fail("MPI: Nachricht kuerzer als erwartet"); }

    const std::string& bytes_;
    std::size_t at_ = 0;
};
