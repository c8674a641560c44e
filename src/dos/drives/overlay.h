// A drive that holds every change in memory over another drive (a host directory, a disk
// image, an archive), for a run that writes nothing anywhere: lookups, listings, stats and
// opens see the drive under it with the run's changes (files made, emptied or written,
// directories made, files deleted); creates, writes, mkdirs and deletes go only to memory.
// It refuses what the drive under it refuses (a read-only drive, a host directory this
// process may not write), and gives room as that drive has it: each file takes whole units
// (the file system's blocks, the image's clusters), a directory one unit, and what the run
// empties or deletes gives its units back; a write past the room is a short one, as on a
// full disk. commit() puts nothing anywhere.
#pragma once

#include "dos/drives/drive.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One change a run left on the drive.
struct HeldChange {
    DosChangeKind kind = DosChangeKind::CREATE;
    std::string location;     // on the drive under
    std::string dos_path;     // from the drive's root, as the drive lists it now: "\\VELM93\\VL.BAT"
    uint64_t size_bytes = 0;  // a file as the run left it; a deleted one as it was
};

struct HeldChanges {
    std::vector<HeldChange> changes;       // in the order the run made them
    uint64_t needed_bytes = 0;             // the room the changes take, less the room they give back
    std::optional<uint64_t> free_bytes;    // of the drive under, when the overlay was made
    uint32_t unit_bytes = 1;               // the unit files take room in (1 when unknown)
};

// The drive holding changes over `base`.
std::shared_ptr<Drive> make_overlay_drive(std::shared_ptr<Drive> base);
// The drive `drive` holds changes over; `drive` itself when it is no overlay.
const Drive& overlay_base(const Drive& drive);
// What an overlay holds; nullopt for any other drive.
std::optional<HeldChanges> held_changes(const Drive& drive);
