// What --version prints for the shipped programs, as GNU tools do: the program and its
// version, the copyright line of LICENSE and the licence (VELM_VERSION and VELM_COPYRIGHT
// come from the build).
#pragma once

#include <string>

inline std::string version_text(const char* program)
{
    return std::string(program) + " " VELM_VERSION "\n" VELM_COPYRIGHT "\n"
           "License MIT: <https://opensource.org/license/mit>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}
