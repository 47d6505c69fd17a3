// The undo journal of a save: its format, and how it is rolled back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "tools/settings_file/settings_journal.hpp"

namespace pelorix::settings_detail {

struct OldBytes {
  uint64_t at;
  std::vector<char> bytes;
};

// The byte ranges a commit writes: the new bytes of each (4 KiB blocks that
// differ from the file on disk, and all that lies past its old end), and the
// old bytes of those the file had.
struct Changes {
  std::vector<std::pair<uint64_t, const char*>> starts;  // offset, new bytes
  std::vector<uint64_t> lengths;
  std::vector<OldBytes> old;
};

// Puts the old bytes `old` back into the file `fd`, cuts it to its old size
// and flushes it. A file grown is cut first, and the cut flushed: on a full
// disk what it grew by holds the blocks the old bytes may need. False with
// errno set when that fails.
bool put_back(int fd, const std::vector<OldBytes>& old, uint64_t old_size);

// How many bytes the journal of `c` takes.
uint64_t journal_size(const Changes& c);

// The file a journal is written for: where it was (a hint only), its size
// before the save and after it.
struct JournalHead {
  uint64_t device, inode, old_size, new_size;
};
// Writes the journal of `c` to the new file `fd`, in disk steps; false with
// errno set when a write fails.
bool write_journal(int fd, const JournalHead& head, const Changes& c);

// What became of a journal. Foreign: another user's, never applied, whose
// save may have changed the file part way.
enum class Undone { Nothing, RolledBack, Removed, KeptAside, Failed, Foreign };

struct Applied {
  Undone undone = Undone::Nothing;
  std::filesystem::path kept;  // KeptAside: where the journal is now
  bool earlier = false;        // KeptAside: of the earlier format
  int error = 0;               // Failed: why
  uid_t owner = 0;             // Foreign: whose it is
};

// Undoes the journal `journal` on `file` and removes it; one that does not
// fit the file is kept aside, never applied. Under the folder lock. `fd` is
// the file when the save that wrote the journal has it open and locked: a
// write of it may have failed part way through a block, and the journal is
// its own, so it is undone as it stands.
Applied apply_journal(const std::filesystem::path& journal, const std::filesystem::path& file, int fd = -1);

// The journals beside `file` that a roll-back applies: the names saves
// create, not those kept aside.
std::vector<std::filesystem::path> journals_of(const std::filesystem::path& file);

// Rolls back every journal of `file`; under the folder lock.
JournalRollBack roll_back_locked(const std::filesystem::path& file);

}  // namespace pelorix::settings_detail
