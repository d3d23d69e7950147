// Bytes between ranks: numbers and texts put one after another, read back
// in the same order with every length checked, so that a message cut short
// reads as a failure, never past its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

struct wire_out {
    std::string bytes;
    template <class T> void put(T v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    void text(std::string_view s)
    {
        put<uint32_t>((uint32_t)s.size());
        bytes.append(s);
    }
};

struct wire_in {
    const char *at;
    const char *end;
    bool ok = true;
    wire_in(const char *p, size_t n) : at(p), end(p + n) {}
    explicit wire_in(std::string_view s) : wire_in(s.data(), s.size()) {}
    bool more() const { return ok && at < end; }
    template <class T> T get()
    {
        T v{};
        if (!ok || (size_t)(end - at) < sizeof v) {
            ok = false;
            return v;
        }
        memcpy(&v, at, sizeof v);
        at += sizeof v;
        return v;
    }
    std::string_view text()
    {
        uint32_t n = get<uint32_t>();
        if (!ok || (size_t)(end - at) < n) {
            ok = false;
            return {};
        }
        std::string_view s(at, n);
        at += n;
        return s;
    }
};
