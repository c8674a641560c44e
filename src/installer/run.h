// The installation proper: the questions, then the copy run.
#pragma once

#include <cstdint>

// Runs the questions and, after the user's go-ahead, the copy run. Returns the key code
// that closed the last box or ended the questions.
uint16_t run_installer();
