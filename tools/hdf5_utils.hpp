// Nested settings dictionaries in HDF5: a dictionary becomes a group, an array
// a dataset and a plain value an attribute, and back.
//
// Arrays are cv::Mat. Their shape in the file is the Mat's sizes followed by
// the channel count when it is above one; a two-channel float64 Mat is a
// complex128 array (real part first, as cv::dft and FFTW lay it out) and is
// stored as the datasets <key>_real and <key>_imag. Datasets read back as
// single-channel float64 Mats of the stored shape (a one-dimensional dataset
// of n elements as an n x 1 Mat, a scalar one as 1 x 1), complex pairs as
// two-channel float64 Mats.
//
// Arrays of up to 16 KiB are stored in their dataset's object header, which
// carries a checksum; larger ones in chunks of about 256 KiB with a Fletcher-32
// checksum each, packed with shuffle + deflate when that pays; a uniform one
// (a plane of default gains) is its fill value alone. So damaged array data
// is reported, not read; so is a chunk index (which has no checksum) that
// leads a read to fill values where chunks are stored. A library without those filters stores them
// contiguous, and datasets of any layout written by other tools read.
#pragma once

#include <hdf5.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace pelorix {

// Owns one HDF5 identifier (file, group, dataset, attribute, datatype,
// dataspace or property list) and closes it.
class H5Id {
 public:
  H5Id() = default;
  explicit H5Id(hid_t id) : id_(id) {}
  H5Id(H5Id&& other) noexcept : id_(other.release()) {}
  H5Id& operator=(H5Id&& other) noexcept;
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  ~H5Id();

  operator hid_t() const { return id_; }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  hid_t release();
  // Closes now; a failure (a file whose last writes cannot be flushed) throws.
  void close();

 private:
  hid_t id_ = H5I_INVALID_HID;
};

// Silences the HDF5 library's own error printing for its lifetime on the
// calling thread (the error stack is per thread); failures reach callers as
// exceptions carrying the library's message instead.
class Hdf5Quiet {
 public:
  Hdf5Quiet();
  ~Hdf5Quiet();
  Hdf5Quiet(const Hdf5Quiet&) = delete;
  Hdf5Quiet& operator=(const Hdf5Quiet&) = delete;

 private:
  H5E_auto2_t func_ = nullptr;
  void* data_ = nullptr;
};

// The last HDF5 failure on this thread under Hdf5Quiet as one line ("unable
// to open file (file signature not found)").
std::string hdf5_error_text();

enum class H5Mode { ReadOnly, ReadWrite };

// Opens an existing HDF5 file, once a hold of it (hold_hdf5_file) has ended;
// for reading also once a save of any process under way has ended
// (SettingsFileReadLock); a save holds the folder lock itself. FileNotFoundError when there is no file,
// OSError naming the path and the library's reason when it cannot be opened
// (not HDF5, truncated, damaged, no access, "in use by another program" for
// longer than settings_file_wait()).
H5Id open_hdf5_file(const std::filesystem::path& path, H5Mode mode);
// From now on this process does not open the file at `path` (however it is
// reached): opens fail with `reason` as the library's reason. For a settings
// file whose read crashed a child process and that stays in place.
void refuse_hdf5_file(const std::filesystem::path& path, const std::string& reason);
// The reason the file at `path` is not opened; none when it is.
std::optional<std::string> hdf5_file_refusal(const std::filesystem::path& path);
// While the file at `path` is held, opens of it in this process wait until it
// is released: for a settings file that another process is still checking.
// Holds count; the processes that do the check open it freely
// (ignore_hdf5_holds, in a child right after fork).
void hold_hdf5_file(const std::filesystem::path& path);
void release_hdf5_file(const std::filesystem::path& path);
bool hdf5_file_held(const std::filesystem::path& path);
// Waits while the file at `path` is held: as the opens of it do, for a save.
void wait_for_hdf5_file(const std::filesystem::path& path);
// Whether there is a file at `path`, once a hold of it has ended: the check
// that holds it may move it aside and put what it kept at its name meanwhile.
bool hdf5_file_exists(const std::filesystem::path& path);
void ignore_hdf5_holds();
// Creates (or truncates) an HDF5 file; OSError on failure.
H5Id create_hdf5_file(const std::filesystem::path& path);
// The root group (or any member group by path) of an open file; RuntimeError
// when it cannot be opened.
H5Id open_hdf5_group(hid_t loc, const std::string& name);

// ValueError unless `name` can be a member or attribute name inside its group:
// empty, ".", "..", a name holding "/" or a NUL character would leave the group
// or be cut short. `what` names the name in the message ("profile name").
void check_hdf5_name(std::string_view name, std::string_view what = "key");

// The one mapping between settings dictionaries and HDF5 groups. No state: all
// operations are static. Failures throw; callers catch and log.
class SaveAsHDF5 {
 public:
  // Writes the entries of `info` into the open, writable group `grp`.
  // overwrite false only adds what is missing, attributes and members each in
  // their own name space: a plain value is written when no attribute of its
  // name exists, an array when no member of its name (each complex half on
  // its own), a dictionary merges into the group of its name or creates it
  // (TypeError when a dataset holds the name). overwrite true replaces what it
  // writes, including a stored object of another form under the same key (an
  // attribute, a dataset or group, a <key>_real/<key>_imag pair), so that no
  // stale object shadows the new value on reading. A none value with overwrite
  // deletes every stored form of its key. Keys absent from `info` stay.
  // A value without an attribute form throws TypeError "HDF5 attr write
  // failed at '<group>/<key>' (type=..., value=...): <reason>".
  static void populate_hdf5_group_from_dict(hid_t grp, const Dict& info, bool overwrite = false);

  // Returns `data` with the content of `grp` merged in: groups merge into
  // dictionaries, datasets (only where the key is new or overwrite is true)
  // become float64 arrays, a <base>_real/<base>_imag pair one complex array
  // under <base>, then attributes always replace. Members in ascending name
  // order; soft and external links are not followed.
  static Dict populate_dict_from_hdf5_group(hid_t grp, const Dict& data, bool overwrite = false);

  // Merge of `new_dict` (after the defaults `dflt_dict`) into a copy of
  // `orig_dict`, limited to the keys of `ctrl_dict` at every depth when that
  // is not empty. Plain values replace only when absent or with overwrite.
  static Dict populate_dict(const Dict& orig_dict, const Dict& new_dict, const Dict& dflt_dict = {},
                            const Dict& ctrl_dict = {}, bool overwrite = false);

  // Layout below `folder`: a group becomes its listing, a dataset
  // {"shape": [dims...]}, merged over a copy of `libDict`.
  static Dict get_groups_in_hdf5_file(hid_t folder, const Dict& libDict);

  // get_groups_in_hdf5_file of the root of the file at `filename`, opened
  // read-only and closed again.
  static Dict FileContent(const std::filesystem::path& filename);
};

}  // namespace pelorix
