// Real-mode memory of the virtual PC: 1 MiB addressed by segment:offset far pointers.
#pragma once

#include <cstdint>

struct FarPtr {
    uint16_t seg = 0;
    uint16_t off = 0;
    friend constexpr bool operator==(FarPtr, FarPtr) = default;
};

constexpr uint32_t MEM_SIZE = 0x100000;  // 1 MiB
constexpr uint32_t MEM_MASK = MEM_SIZE - 1;

// B800:0000 -> 0xB8000; 1234:5678 -> 0x179B8. Addresses wrap at 1 MiB as on an 8086.
constexpr uint32_t linear(FarPtr p) { return ((uint32_t(p.seg) << 4) + p.off) & MEM_MASK; }

constexpr bool is_null(FarPtr p) { return p.seg == 0 && p.off == 0; }

// Normalised form: paragraph = segment + offset div 16, offset = offset mod 16.
constexpr FarPtr normalise(FarPtr p)
{
    return {uint16_t(p.seg + (p.off >> 4)), uint16_t(p.off & 0xF)};
}

// The pointer `bytes` further on, normalised (as large-buffer code advances its pointers).
constexpr FarPtr far_advance(FarPtr p, uint32_t bytes)
{
    const FarPtr n = normalise(p);
    const uint32_t off = n.off + bytes;
    return {uint16_t(n.seg + (off >> 4)), uint16_t(off & 0xF)};
}

// Linear address to the canonical far pointer (paragraph:0..15).
constexpr FarPtr far_from_linear(uint32_t lin)
{
    lin &= MEM_MASK;
    return {uint16_t(lin >> 4), uint16_t(lin & 0xF)};
}
