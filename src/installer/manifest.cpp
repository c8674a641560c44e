// The install manifest and the save-file names.
#include "installer/manifest.h"

// Drives the copy run: copy_files walks this table from the top and stops at the '+' entry, so
// that entry must stay last. The '&' entry opens the joined file and the '^' entry finishes it, so
// the two must stay adjacent and in this order.
const ManifestEntry INSTALL_MANIFEST[INSTALL_MANIFEST_ENTRIES] = {
    "hiscores",     "title.lbm",    "kelmor.lbm",   "picture1.lbm", "picture2.lbm", "picture3.lbm",
    "picture4.lbm", "picture5.lbm", "picture6.lbm", "picture7.lbm", "picture8.lbm", "adlib.drv",
    "mt32.drv",     "music93.alb",  "music93.rld",  "team.dat",     "league.dat",   "foreign.dat",
    "clrecs",       "plhist",       "mchfax",       "mhstp0",       "mhstp1",       "mhstp2",
    "mhstp3",       "svgame",       "&vlexe.exe",   "^vlexe2.dat",  "+",
};

const char* const SAVE_FILE_NAMES[8] = {"clrecs", "plhist", "mchfax", "mhstp0",
                                        "mhstp1", "mhstp2", "mhstp3", "svgame"};

// The result points into the entry's own string, so nothing is to be freed: "&vlexe.exe" gives
// "vlexe.exe".
const char* manifest_source_name(ManifestEntry entry)
{
    switch (entry[0]) {
    case PREFIX_END: case PREFIX_DISK: case PREFIX_SUBDIR: return nullptr;
    case PREFIX_RAW: case PREFIX_FIRST_PART: case PREFIX_LAST_PART: return entry + 1;
    default: return entry;
    }
}
