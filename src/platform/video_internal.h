// Pieces of the video adapter model shared inside the platform.
#pragma once

#include "platform/machine.h"

// Puts the adapter into its start-up mode and rows, as the machine is switched on.
void video_power_on(Machine& m);
// Linear base of a text page of the shown display; 0 in graphics modes (the cell view).
uint32_t video_page_base(const Machine& m, uint8_t page);
// Cell `index` of a page: `base` from video_page_base (0 selects the graphics cell view).
uint16_t video_cell_load(const Machine& m, uint32_t base, uint32_t index);
void video_cell_store(Machine& m, uint32_t base, uint32_t index, uint16_t cell);
