// The tests' main: DOS registers its services with the machine, as velminst's main does,
// before any test makes a machine.
#include "dos/dos.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    dos_register_services();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
