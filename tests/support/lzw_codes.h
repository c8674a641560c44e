// Test streams for the packed format written code by code, and the packed files around them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Packs codes least significant bit first at the width a decoder reads each one: counted
// from the last clear code (the clear itself not counted), codes 1 to 255 are 9 bits wide,
// 256 to 767 10 bits, 768 to 1,791 11 bits, later ones 12 bits. Codes before the first
// clear count as if a clear had come first.
std::vector<uint8_t> code_stream(std::span<const int> codes);

// Header with `size`, then the code stream.
std::vector<uint8_t> packed_file(uint32_t size, std::span<const int> codes);
std::vector<uint8_t> packed_file(uint32_t size, std::initializer_list<int> codes);

// The 4-byte little-endian header in front of `stream`.
std::vector<uint8_t> with_header(uint32_t size, std::span<const uint8_t> stream);

// Data sets for round trips and benchmarks, the same bytes every run.
std::vector<uint8_t> text_like_bytes(size_t n, uint32_t seed = 1);
std::vector<uint8_t> structured_bytes(size_t n, uint32_t seed = 2);
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 3);

std::vector<uint8_t> bytes_of(const std::string& s);

// The three packed files of the format's description, byte for byte: an empty file, "abc"
// and "aaaa" (whose third code names the entry being made).
struct ExampleFile {
    std::string data;
    std::vector<uint8_t> packed;
};
const std::vector<ExampleFile>& example_files();
