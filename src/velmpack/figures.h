// Figures in velmpack's messages: byte counts with their thousands grouped ("450,000").
#pragma once

#include <cstdint>
#include <string>

inline std::string grouped(uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}
