// Helpers shared by the settings storage sources; not part of their interface.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hdf5_utils.hpp"

namespace pelorix::h5detail {

// RuntimeError "<what>: <HDF5 reason>".
[[noreturn]] void fail(const std::string& what);
hid_t check(hid_t id, const std::string& what);
void check(herr_t status, const char* what, const std::string& name);

std::string object_path(hid_t obj);
std::string join_path(const std::string& group_path, const std::string& name);

enum class MemberKind { None, Group, Dataset, Other };
struct Member {
  std::string name;
  bool hard = false;            // soft and external links are not followed
  haddr_t address = HADDR_UNDEF;  // of the object a hard link names
};

// What the member `name` of `grp` is; soft, external and dangling links are
// Other.
MemberKind member_kind(hid_t grp, const std::string& name);
// Links of `grp` in ascending name order, read from the links alone: no
// member's own header is touched, so a damaged member does not fail the list.
// A list that fails (a damaged index) throws; with `unlisted`, what was
// listed before is returned and `unlisted` says why the rest was not.
std::vector<Member> members(hid_t grp, std::string* unlisted = nullptr);
// Opens the object a hard link names; RuntimeError naming its path when its
// header cannot be read.
H5Id open_member(hid_t grp, const std::string& name, MemberKind* kind);
std::vector<std::string> attribute_names(hid_t obj);
// Hands every attribute of `obj`, opened, to `each` once, in no set order.
// An object with an attribute of 64 KiB or more keeps its attributes in
// dense storage, where HDF5 decodes an attribute's whole value to list it,
// and again to open it; opening by name decodes only the one named. So
// names met in dense storage before (`seen`, kept by the caller across
// objects) are opened by name first, and an object is listed only when it
// holds others: a profile's long texts are decoded once from the second
// profile of a walk on.
void for_each_attribute(hid_t obj, std::vector<std::string>& seen,
                        const std::function<void(const std::string& name, hid_t attr)>& each);
H5Id vlen_string_type();
// Creates the group `name` in `loc`, keeping its links and attributes in the
// checksummed object header (see create_hdf5_file).
H5Id create_group(hid_t loc, const std::string& name);
// The settings file's access list: 1.8 object formats at least, strong
// close, HDF5's file locks, and file_driver().
H5Id file_access_list();
// HDF5's driver for files on disk, the file opened close-on-exec.
hid_t file_driver();
// What our file drivers share: the largest address they take, an error on
// HDF5's stack in their name, and their registration, made once and again
// after the library was closed and opened anew (`id` keeps it).
inline constexpr haddr_t kDriverMaxAddress = (haddr_t(1) << 62) - 1;
void push_driver_error(const char* func, H5E_major_t major, H5E_minor_t minor, const char* text);
// True, with the error pushed, when [addr, addr + size) does not fit.
bool past_driver_addresses(const char* func, haddr_t addr, size_t size);
hid_t registered_driver(const H5FD_class_t& cls, hid_t& id);
// The settings file's creation list: members kept in checksummed object
// headers (see create_group), and free space tracked in the file, so that
// space a save frees is used again by later saves.
H5Id file_creation_list();
// Creates a file that must not exist yet (O_EXCL: a link or FIFO planted at
// `path` is not followed); OSError otherwise.
H5Id create_new_file(const std::filesystem::path& path);
// A new file with the settings file's creation and access lists that lives
// in memory only and is gone once closed.
H5Id create_scratch_file();
// H5Fopen with the settings file's access list; an invalid handle on failure,
// the reason left on the error stack (hdf5_error_text()).
H5Id try_open_file(const std::filesystem::path& path, H5Mode mode);
// A file in memory, opened for writing, that starts as `bytes` (the image of
// a file); nothing reaches the disk. Invalid when HDF5 refuses the image.
H5Id open_file_image(const std::string& bytes);

// Whether `s` is a long text that reads back as it is from a fixed-length
// string (which readers decode as UTF-8).
bool is_long_utf8(std::string_view s);
// A long text (a profile's JSON) is stored as one fixed-length string: its
// space is given back when the attribute is replaced or deleted, which HDF5
// never does for a variable-length string's heap.
void write_long_text(hid_t grp, const std::string& key, std::string_view s);

// The attribute `name` of `obj` decoded as the reader decodes attributes;
// nullopt when there is none of that name, or of a kind the reader leaves
// out. Only that attribute is read.
std::optional<Value> attribute_value(hid_t obj, const std::string& name);

// How a reader reports a member it could not read (name, reason) and a value
// it left out (message).
using MemberErrorHandler = std::function<void(const std::string& name, const std::string& reason)>;
using WarningHandler = std::function<void(const std::string& message)>;

// Told about each member a reader isolates, by the name a failure gets.
struct MemberWatch {
  // Before the member is read; false leaves it out.
  std::function<bool(const std::string& name)> before;
  // Once it is read whole, with what was read (none for half of a complex
  // array, which the other half completes); a failure goes to the error
  // handler instead.
  std::function<void(const std::string& name, const Value* value)> after;
};

struct IsolatedRead {
  // Members of these groups (members of the group read) are read one by one
  // the same way, each failure named "<group>/<member>"; those a damaged
  // index of the group does not list are one failure, "<group>/".
  std::vector<std::string> split;
  // Warnings go to the log unless this is set.
  WarningHandler on_warning;
  // False reads every array's elements and every fixed-length text into
  // scratch buffers and keeps none: a read-through that touches all of the
  // file at little cost.
  bool arrays_kept = true;
  // Unset: every member is read.
  MemberWatch watch;
  // False hands each isolated member's values to `watch` and drops them
  // before the next member is read: the result holds what no member holds.
  bool entries_kept = true;
};

// populate_dict_from_hdf5_group without overwrite, where a member that cannot
// be read is handed to `on_error` and left out instead of failing the whole
// read.
Dict read_group_isolated(hid_t grp, const Dict& data, const MemberErrorHandler& on_error,
                         const IsolatedRead& options = {});

// Opens every object of the member `name` of `grp` and reads every array in
// it, the way a load checks them. Throws naming what is damaged. Deleting a
// member frees the space its chunk indexes name, and those carry no
// checksum; its object headers and attribute storage do, and HDF5 frees no
// variable-length text's heap space when an attribute goes. So attributes
// are not read: a long text costs nothing here.
void check_arrays_of(hid_t grp, const std::string& name);

// Copies the member `name` of `from` into `to` under the same name by value:
// groups are walked and made anew, every attribute read and written anew (a
// long text as the writer stores it), every dataset's elements read and
// written anew with its type, shape, chunks and filters. HDF5's object copy
// of an attribute kept in dense storage, and of a dataset whose chunk index
// is damaged, can crash the library. Hard links to an object already copied
// here, and soft and external links, are made again as they were. `seen` as
// for_each_attribute takes it. Throws when something cannot be copied so (a
// reference or a variable-length sequence, a member whose arrays a load
// reports damaged, check_arrays_of); what was made of the member stays in
// `to`.
void copy_member(hid_t from, const std::string& name, hid_t to, std::vector<std::string>& seen);

}  // namespace pelorix::h5detail
