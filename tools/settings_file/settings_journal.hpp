// Saves of the settings file in place, all or nothing.
//
// HDF5 writes a settings file opened here into memory only, so it never
// meets a failed write (it is not safe on one). SettingsFileWriter::commit
// then changes the file on disk in this order:
//  1. the old bytes of every range the save overwrites, the old size, the
//     new size and a hash of each sector (512 bytes) of the new bytes of
//     every range it writes go into an undo journal ".<name>.journal-XXXXXX" beside the
//     file, which is flushed to disk with its folder;
//  2. the space the file grows by is reserved, and the holes it overwrites
//     filled: a full disk or a file-size limit is met here, before any old
//     byte changes (where the file system reserves blocks; on others a
//     write may fail part way, and the save is undone from the journal);
//  3. the new bytes are written, in pieces that end at block boundaries,
//     and flushed, and the journal is removed.
// A process killed or a power cut at any point thus leaves either the new
// file whole, or the old bytes in a complete journal, which puts the old
// file back whole: roll_back_settings_journal, which every open of the file
// runs first. A journal cut short was never complete, so nothing it names
// was overwritten yet: it is removed. A journal is bound to the file by its
// content, not by device and inode (a file put at the name may get the old
// inode; a file system may come back with another device number): it is
// rolled back only when every sector it names holds its old bytes or its
// new ones (a power cut may leave a 4 KiB block part old, part new), but one
// that a disk which does not write sectors whole tore, or lies past the
// file's end (a roll-back cut off after it cut the file to its old size), so
// that a roll-back cut off at any point is run again to its end. One that fits no such file is never applied but kept
// aside as ".<name>.journal-XXXXXX.unused", and said so. A save holds the file
// exclusively (flock) from its open to the end of its commit, and every
// reader holds it shared (HDF5's own file lock, and SettingsFileReadLock
// before the open): a reader never sees a save half done, and nothing else
// writes the file between what a save read of it and what it writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/hdf5_utils.hpp"

namespace pelorix {

// How long a read, a save or the start-up check waits for a save of
// another process (or another program holding the file) before it gives up
// with the file "in use by another program".
std::chrono::milliseconds settings_file_wait();

// An exclusive lock on the folder of a settings file: saves and roll-backs
// of several processes and threads take turns. Folders without lock support
// are used unlocked.
class SettingsFolderLock {
 public:
  // Waits at most `wait` (settings_file_wait()); OSError naming `file` when
  // another process holds the folder longer, or the folder cannot be opened.
  explicit SettingsFolderLock(const std::filesystem::path& file,
                              std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // Takes the lock only when it is free at once; busy() tells when not.
  SettingsFolderLock(const std::filesystem::path& file, std::nullptr_t);
  SettingsFolderLock(const SettingsFolderLock&) = delete;
  SettingsFolderLock& operator=(const SettingsFolderLock&) = delete;
  ~SettingsFolderLock();
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// What a roll-back did.
struct JournalRollBack {
  // What to log: a save undone, or a journal kept aside because it does not
  // fit the file; empty when there was nothing to do.
  std::string message;
  // A journal could not be rolled back: the file may hold part of a save,
  // and is neither read nor saved while that stays so.
  bool failed = false;
  // Failed because the journal is another user's ("bob"), which this
  // process never applies: only that user's program undoes that save.
  std::string owner;
  // A save of another process held the folder for longer than
  // settings_file_wait(): its journal is live, and the file is not read
  // until it ends. `message` says so ("... is in use by another program ...").
  bool in_use = false;
};

// A shared lock on the settings file itself (the file a path names, links
// followed), taken before HDF5 opens it for reading: a save of any process
// holds the file exclusively, so while this is held no save is under way,
// and none cut off on its way is left undone: its journal, found before the
// wait or once it ended, is rolled back first (roll_back_settings_journal).
// Waits at most settings_file_wait() for a save to end; `waiting` is called
// once when it has to wait. Held until destroyed (HDF5's own lock, taken in
// the meantime, holds on after). A file that is missing or no regular file
// is not locked: the open that follows reports it.
class SettingsFileReadLock {
 public:
  explicit SettingsFileReadLock(const std::filesystem::path& file, const std::function<void()>& waiting = {});
  SettingsFileReadLock(const SettingsFileReadLock&) = delete;
  SettingsFileReadLock& operator=(const SettingsFileReadLock&) = delete;
  ~SettingsFileReadLock();
  // What the roll-back did. When it failed, or a save held the folder past
  // the wait (its journal live), the file is not held and must not be read.
  const JournalRollBack& undone() const { return undone_; }
  // Another program held the file exclusively all the while.
  bool in_use() const { return in_use_; }
  // "in use by another program, which did not let go of it within 10 s";
  // empty when not in use.
  std::string in_use_reason() const;
  // The file system refuses locks (not merely a lock held elsewhere):
  // readers open it without HDF5's file lock.
  bool unsupported() const { return unsupported_; }

 private:
  int fd_ = -1;
  JournalRollBack undone_;
  bool in_use_ = false, unsupported_ = false;
};

// The settings file opened by HDF5 for writing, its changes kept in memory
// until commit(). Used under the folder lock; the file is a regular file
// reached without links. Destroyed without commit() it leaves the file as
// it was and removes what it made.
class SettingsFileWriter {
 public:
  // The existing file `file`, held exclusively from here on: readers of
  // every process wait until the save ends. OSError naming the file ("...;
  // the file was left unchanged") when it cannot be opened for writing, HDF5
  // refuses it, or another program holds it for longer than
  // settings_file_wait() ("... is in use by another program ...").
  static SettingsFileWriter open(const std::filesystem::path& file);
  // Writes the first content of a new file at its working name; false when
  // it did not.
  using Fill = std::function<bool(const std::filesystem::path& work)>;
  // A new, empty settings file, made at a free name beside `file`
  // ("<folder>/.<name>.saving-XXXXXX"), that takes the place of `file`
  // (replacing what is there) at commit. It gets the owner, group and mode
  // of the file it replaces (`replaced`, its stat; OSError when it cannot
  // get that owner and group), or without one the mode the process creates
  // files with. With `fill`, it starts as what `fill` wrote (RuntimeError
  // when that returns false). Its writes go straight to disk; a failed one
  // is kept from HDF5 and fails the commit.
  static SettingsFileWriter create(const std::filesystem::path& file, const struct stat* replaced,
                                   const Fill& fill = {});

  SettingsFileWriter(SettingsFileWriter&&) noexcept;
  SettingsFileWriter& operator=(SettingsFileWriter&&) noexcept;
  ~SettingsFileWriter();

  // The open HDF5 file, until commit().
  hid_t hdf5() const { return file_.get(); }
  // Closes the HDF5 file and puts its changes on disk, all or nothing.
  // OSError naming the file when they cannot be: the file was left as it
  // was ("...: not enough space on the disk; the file was left unchanged").
  void commit();

  struct Session;

 private:
  SettingsFileWriter(std::shared_ptr<Session> session, H5Id file);
  void discard() noexcept;

  std::shared_ptr<Session> session_;
  H5Id file_;
};

// Undoes what a save killed on its way did to `file`: a journal left beside
// the file is rolled back, under the folder lock (a save under way holds it
// and keeps its journal; `in_use` when it holds it past the wait). Cheap
// when there is none; nothing is done to a
// file reached through a link that does not end at a settings file.
JournalRollBack roll_back_settings_journal(const std::filesystem::path& file);
// The same for a save that holds the folder lock of `file` (links resolved).
JournalRollBack roll_back_settings_journal(const std::filesystem::path& file, const SettingsFolderLock& held);

// The file a chain of symbolic links at `file` ends at; `file` itself when
// it is no link.
std::filesystem::path settings_link_target(const std::filesystem::path& file);
// For a settings file reached through a link whose target is no settings
// file (missing, not a regular file, not HDF5): that it was left alone, to
// report; nothing is read, written, moved or made through such a link.
// Empty when `file` is no link or ends at a settings file.
std::string settings_link_refusal(const std::filesystem::path& file);

// A name beside `file` that nothing holds now: "<folder>/.<name>.<what>-XXXXXX".
std::filesystem::path free_name_beside(const std::filesystem::path& file, const std::string& what);
// The working files of saves and salvages beside `file` (".<name>.saving-*",
// ".<name>.salvaged-*"), and of the note of its last check
// ("..<name>.checked.XXXXXX"), whoever made them.
std::vector<std::filesystem::path> working_files_beside(const std::filesystem::path& file);

}  // namespace pelorix
