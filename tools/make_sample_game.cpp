// Writes the sample game into a directory: make_sample_game DIR
#include "sample_game.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_game DIR\n");
        return 2;
    }
    std::error_code ec;
    if (!write_sample_game(argv[1], ec)) {
        std::fprintf(stderr, "make_sample_game: %s: %s\n", argv[1], ec.message().c_str());
        return 1;
    }
    return 0;
}
