#include "tools/hdf5_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "tools/array_shape.hpp"
#include "tools/hdf5_internal.hpp"
#include "tools/settings_file/settings_journal.hpp"
#include "tools/utf8.hpp"

namespace pelorix {

// ---- handles and errors -------------------------------------------------------

namespace {

// Letting go of the last reference closes an identifier of any kind, as its
// own close function does, in one library call instead of two.
herr_t close_id(hid_t id) { return H5Idec_ref(id) < 0 ? -1 : 0; }

}  // namespace

H5Id& H5Id::operator=(H5Id&& other) noexcept {
  if (this != &other) {
    if (valid()) close_id(id_);
    id_ = other.release();
  }
  return *this;
}

H5Id::~H5Id() {
  if (valid()) close_id(id_);
}

hid_t H5Id::release() {
  const hid_t id = id_;
  id_ = H5I_INVALID_HID;
  return id;
}

void H5Id::close() {
  if (!valid()) return;
  Hdf5Quiet quiet;
  if (close_id(release()) < 0) throw OSError("HDF5 close failed: " + hdf5_error_text());
}

namespace {

// The text of the last failed HDF5 call on this thread, taken while its error
// stack is still whole: any later library call clears the stack.
thread_local std::string last_error;

herr_t capture_error(hid_t stack, void*) {
  std::vector<std::string> descs;
  H5Ewalk2(
      stack, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
        if (e->desc && *e->desc) static_cast<std::vector<std::string>*>(out)->push_back(e->desc);
        return 0;
      },
      &descs);
  if (descs.empty())
    last_error = "unknown HDF5 error";
  else if (descs.size() == 1 || descs.front() == descs.back())
    last_error = descs.front();
  else  // the outermost entry says what failed, the innermost why
    last_error = descs.front() + " (" + descs.back() + ")";
  return 0;
}

}  // namespace

Hdf5Quiet::Hdf5Quiet() {
  H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
  H5Eset_auto2(H5E_DEFAULT, capture_error, nullptr);
}

Hdf5Quiet::~Hdf5Quiet() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

std::string hdf5_error_text() {
  std::string text = last_error.empty() ? "unknown HDF5 error" : last_error;
  last_error.clear();
  return text;
}

namespace h5detail {

[[noreturn]] void fail(const std::string& what) { throw RuntimeError(what + ": " + hdf5_error_text()); }

hid_t check(hid_t id, const std::string& what) {
  if (id < 0) fail(what);
  return id;
}

void check(herr_t status, const char* what, const std::string& name) {
  if (status < 0) fail(std::string(what) + " '" + name + "'");
}

std::string object_path(hid_t obj) {
  const ssize_t n = H5Iget_name(obj, nullptr, 0);
  if (n <= 0) return "";
  std::string s(size_t(n) + 1, '\0');
  H5Iget_name(obj, s.data(), s.size());
  s.resize(size_t(n));
  return s;
}

std::string join_path(const std::string& group_path, const std::string& name) {
  return group_path + "/" + name;
}

MemberKind member_kind(hid_t grp, const std::string& name) {
  const htri_t exists = H5Lexists(grp, name.c_str(), H5P_DEFAULT);
  if (exists < 0) fail("cannot look up member '" + name + "'");
  if (!exists) return MemberKind::None;
  H5L_info_t link{};
  check(H5Lget_info(grp, name.c_str(), &link, H5P_DEFAULT), "cannot read link", name);
  if (link.type != H5L_TYPE_HARD) return MemberKind::Other;
  H5O_info_t info{};
  if (H5Oget_info_by_name2(grp, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return MemberKind::Other;
  if (info.type == H5O_TYPE_GROUP) return MemberKind::Group;
  if (info.type == H5O_TYPE_DATASET) return MemberKind::Dataset;
  return MemberKind::Other;
}

std::vector<Member> members(hid_t grp, std::string* unlisted) {
  std::vector<Member> out;
  hsize_t idx = 0;
  const herr_t st = H5Literate(
      grp, H5_INDEX_NAME, H5_ITER_INC, &idx,
      [](hid_t, const char* name, const H5L_info_t* info, void* out) -> herr_t {
        const bool hard = info->type == H5L_TYPE_HARD;
        static_cast<std::vector<Member>*>(out)->push_back(
            Member{name, hard, hard ? info->u.address : HADDR_UNDEF});
        return 0;
      },
      &out);
  if (st >= 0) return out;
  if (!unlisted) fail("cannot list the members of '" + object_path(grp) + "'");
  *unlisted = "cannot list the members of '" + object_path(grp) + "': " + hdf5_error_text();
  return out;
}

H5Id open_member(hid_t grp, const std::string& name, MemberKind* kind) {
  H5Id obj(H5Oopen(grp, name.c_str(), H5P_DEFAULT));
  if (!obj.valid()) fail("cannot open '" + join_path(object_path(grp), name) + "'");
  switch (H5Iget_type(obj)) {
    case H5I_GROUP: *kind = MemberKind::Group; break;
    case H5I_DATASET: *kind = MemberKind::Dataset; break;
    default: *kind = MemberKind::Other;
  }
  return obj;
}

std::vector<std::string> attribute_names(hid_t obj) {
  std::vector<std::string> names;
  hsize_t idx = 0;
  const herr_t st = H5Aiterate2(
      obj, H5_INDEX_NAME, H5_ITER_INC, &idx,
      [](hid_t, const char* name, const H5A_info_t*, void* out) -> herr_t {
        static_cast<std::vector<std::string>*>(out)->emplace_back(name);
        return 0;
      },
      &names);
  if (st < 0) fail("cannot list the attributes of '" + object_path(obj) + "'");
  return names;
}

void for_each_attribute(hid_t obj, std::vector<std::string>& seen,
                        const std::function<void(const std::string& name, hid_t attr)>& each) {
  H5O_info_t info{};
  if (H5Oget_info2(obj, &info, H5O_INFO_NUM_ATTRS | H5O_INFO_META_SIZE) < 0)
    fail("cannot read the attribute count of '" + object_path(obj) + "'");
  if (info.num_attrs == 0) return;
  // Compact storage lists from the object's header, at no cost.
  const bool dense = info.meta_size.attr.heap_size > 0;
  std::unordered_set<std::string> done;
  if (dense) {
    for (const std::string& name : seen) {
      // Absent names cost a look-up in the name index alone.
      H5Id attr(H5Aopen(obj, name.c_str(), H5P_DEFAULT));
      if (!attr.valid()) continue;
      each(name, attr);
      done.insert(name);
    }
    if (done.size() == info.num_attrs) return;
  }
  for (const std::string& name : attribute_names(obj)) {
    if (done.count(name)) continue;
    H5Id attr(H5Aopen(obj, name.c_str(), H5P_DEFAULT));
    if (!attr.valid()) fail("cannot open attribute '" + join_path(object_path(obj), name) + "'");
    each(name, attr);
    if (dense && std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(name);
  }
}

H5Id vlen_string_type() {
  H5Id t(H5Tcopy(H5T_C_S1));
  H5Tset_size(t, H5T_VARIABLE);
  H5Tset_cset(t, H5T_CSET_UTF8);
  return t;
}

// Links and attributes stay in the group's object header, which carries a
// checksum. HDF5's dense storage (used past 8 members by default) keeps them in
// heap blocks without one, where damage can crash the library itself instead
// of failing the read. Readers see no difference.
void keep_members_compact(hid_t plist) {
  H5Pset_link_phase_change(plist, 65535, 65535);
  H5Pset_attr_phase_change(plist, 65535, 65535);
}

H5Id create_group(hid_t loc, const std::string& name) {
  H5Id gcpl(check(H5Pcreate(H5P_GROUP_CREATE), "cannot create a group creation list"));
  keep_members_compact(gcpl);
  H5Id g(H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT));
  if (!g.valid()) fail("cannot create group '" + name + "'");
  return g;
}

}  // namespace h5detail

using namespace h5detail;

// ---- files --------------------------------------------------------------------

H5Id h5detail::file_access_list() {
  H5Id fapl(check(H5Pcreate(H5P_FILE_ACCESS), "cannot create a file access list"));
  // Objects we create use the 1.8 formats: checksummed metadata, so a damaged
  // file is reported instead of misread.
  H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST);
  H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG);
  // File systems without locking support still work.
  H5Pset_file_locking(fapl, true, true);
  if (H5Pset_driver(fapl, file_driver(), nullptr) < 0) fail("cannot set the file driver");
  return fapl;
}

H5Id h5detail::file_creation_list() {
  H5Id fcpl(check(H5Pcreate(H5P_FILE_CREATE), "cannot create a file creation list"));
  keep_members_compact(fcpl);
  // Without it, space freed by a replaced record is lost when the file is
  // closed, and a file saved in place grows with every save. Such a file
  // needs HDF5 1.10 or later to be opened.
  H5Pset_file_space_strategy(fcpl, H5F_FSPACE_STRATEGY_FSM_AGGR, true, 1);
  return fcpl;
}

namespace {

std::mutex refused_mutex;
std::map<std::filesystem::path, std::string> refused_files;

// One name for a file however it is reached: links resolved, the path made absolute.
std::filesystem::path file_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::filesystem::absolute(path, ec).lexically_normal() : key;
}

}  // namespace

void refuse_hdf5_file(const std::filesystem::path& path, const std::string& reason) {
  std::lock_guard lock(refused_mutex);
  refused_files[file_key(path)] = reason;
}

std::optional<std::string> hdf5_file_refusal(const std::filesystem::path& path) {
  std::lock_guard lock(refused_mutex);
  if (refused_files.empty()) return std::nullopt;
  const auto it = refused_files.find(file_key(path));
  if (it == refused_files.end()) return std::nullopt;
  return it->second;
}

namespace {

std::mutex held_mutex;
std::condition_variable held_released;
std::map<std::filesystem::path, int> held_files;
std::atomic<int> holds{0};
// Set in a child process, which must not lock what another thread of its
// parent may have held at the fork.
std::atomic<bool> holds_ignored{false};

void wait_until_released(const std::filesystem::path& path) {
  if (holds.load() == 0 || holds_ignored.load()) return;
  const std::filesystem::path key = file_key(path);
  std::unique_lock lock(held_mutex);
  held_released.wait(lock, [&] { return held_files.count(key) == 0; });
}

}  // namespace

void hold_hdf5_file(const std::filesystem::path& path) {
  const std::filesystem::path key = file_key(path);
  std::lock_guard lock(held_mutex);
  ++held_files[key];
  ++holds;
}

void release_hdf5_file(const std::filesystem::path& path) {
  const std::filesystem::path key = file_key(path);
  {
    std::lock_guard lock(held_mutex);
    const auto it = held_files.find(key);
    if (it == held_files.end()) return;
    if (--it->second == 0) held_files.erase(it);
    --holds;
  }
  held_released.notify_all();
}

bool hdf5_file_held(const std::filesystem::path& path) {
  if (holds.load() == 0 || holds_ignored.load()) return false;
  const std::filesystem::path key = file_key(path);
  std::lock_guard lock(held_mutex);
  return held_files.count(key) != 0;
}

void wait_for_hdf5_file(const std::filesystem::path& path) { wait_until_released(path); }

bool hdf5_file_exists(const std::filesystem::path& path) {
  wait_until_released(path);
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void ignore_hdf5_holds() { holds_ignored = true; }

H5Id h5detail::try_open_file(const std::filesystem::path& path, H5Mode mode) {
  wait_until_released(path);
  if (auto refusal = hdf5_file_refusal(path)) {
    last_error = std::move(*refusal);
    return {};
  }
  // A save of any process holds the file exclusively, and HDF5's own lock
  // would refuse the open at once: the save is waited for, with a shared
  // lock of our own that HDF5's then joins (a writer's would not). What a
  // save killed on its way left is undone before anything reads the file;
  // what that did is logged, but not by a child process of the check or of
  // a salvage (its parent's log may be locked at the fork).
  std::optional<SettingsFileReadLock> held;
  JournalRollBack undone;
  if (mode == H5Mode::ReadOnly)
    undone = held.emplace(path).undone();
  else
    undone = roll_back_settings_journal(path);
  if (undone.failed || undone.in_use) {
    last_error = std::move(undone.message);
    return {};
  }
  if (!undone.message.empty() && !holds_ignored.load()) log::get()->warn("{}", undone.message);
  if (held && held->in_use()) {
    last_error = "it is " + held->in_use_reason();
    return {};
  }
  H5Id fapl = file_access_list();
  if (held && held->unsupported()) H5Pset_file_locking(fapl, false, true);
  return H5Id(H5Fopen(path.c_str(), mode == H5Mode::ReadOnly ? H5F_ACC_RDONLY : H5F_ACC_RDWR, fapl));
}

H5Id h5detail::open_file_image(const std::string& bytes) {
  H5Id fapl = file_access_list();
  if (H5Pset_fapl_core(fapl, size_t(1) << 20, false) < 0 ||
      H5Pset_file_image(fapl, const_cast<char*>(bytes.data()), bytes.size()) < 0)
    fail("cannot set up a file in memory");
  return H5Id(H5Fopen("pelorix-scratch.h5", H5F_ACC_RDWR, fapl));
}

H5Id open_hdf5_file(const std::filesystem::path& path, H5Mode mode) {
  Hdf5Quiet quiet;
  // Nothing may stand at the name while the check that holds it moves it aside.
  wait_until_released(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw FileNotFoundError("No such file: '" + path.string() + "'");
    throw OSError("Cannot open HDF5 file '" + path.string() + "': " + std::strerror(errno));
  }
  // Opening a FIFO or a device would wait for a writer or read a stream.
  if (!S_ISREG(st.st_mode))
    throw OSError("Cannot open HDF5 file '" + path.string() + "': it is not a regular file");
  H5Id f = try_open_file(path, mode);
  if (!f.valid()) throw OSError("Cannot open HDF5 file '" + path.string() + "': " + hdf5_error_text());
  return f;
}

namespace {

H5Id create_file(const std::filesystem::path& path, unsigned flags, bool in_memory = false) {
  Hdf5Quiet quiet;
  H5Id fapl = file_access_list();
  if (in_memory && H5Pset_fapl_core(fapl, size_t(1) << 20, false) < 0) fail("cannot set the in-memory driver");
  H5Id fcpl = file_creation_list();
  H5Id f(H5Fcreate(path.c_str(), flags, fcpl, fapl));
  if (!f.valid()) throw OSError("Cannot create HDF5 file '" + path.string() + "': " + hdf5_error_text());
  return f;
}

}  // namespace

H5Id create_hdf5_file(const std::filesystem::path& path) { return create_file(path, H5F_ACC_TRUNC); }

H5Id h5detail::create_new_file(const std::filesystem::path& path) { return create_file(path, H5F_ACC_EXCL); }

// The core driver without a backing store never touches the name on disk.
H5Id h5detail::create_scratch_file() { return create_file("pelorix-scratch.h5", H5F_ACC_TRUNC, true); }

H5Id open_hdf5_group(hid_t loc, const std::string& name) {
  Hdf5Quiet quiet;
  return H5Id(check(H5Gopen2(loc, name.c_str(), H5P_DEFAULT), "cannot open group '" + name + "'"));
}

void check_hdf5_name(std::string_view name, std::string_view what) {
  const char* reason = nullptr;
  if (name.empty())
    reason = "it is empty";
  else if (name == "." || name == "..")
    reason = "it names a group, not a member";
  else if (name.find('/') != std::string_view::npos)
    reason = "it holds '/'";
  else if (name.find('\0') != std::string_view::npos)
    reason = "it holds a NUL character";
  if (reason)
    throw ValueError("Invalid " + std::string(what) + " '" + std::string(name) + "' in the settings file: " +
                     reason);
}

// ---- plain values as attributes --------------------------------------------------

namespace {

struct ComplexPair {
  double r, i;
};

H5Id bool_type() {
  H5Id t(H5Tenum_create(H5T_NATIVE_INT8));
  const int8_t f = 0, tr = 1;
  H5Tenum_insert(t, "FALSE", &f);
  H5Tenum_insert(t, "TRUE", &tr);
  return t;
}

H5Id complex_type(hid_t part_type) {
  H5Id t(H5Tcreate(H5T_COMPOUND, sizeof(ComplexPair)));
  H5Tinsert(t, "r", HOFFSET(ComplexPair, r), part_type);
  H5Tinsert(t, "i", HOFFSET(ComplexPair, i), part_type);
  return t;
}

bool is_bool_enum(hid_t type) {
  if (H5Tget_nmembers(type) != 2) return false;
  for (unsigned i = 0; i < 2; ++i) {
    char* name = H5Tget_member_name(type, i);
    if (!name) return false;
    const std::string n(name);
    H5free_memory(name);
    if (n != (i == 0 ? "FALSE" : "TRUE")) return false;
  }
  return true;
}

// The element kind of a value without an HDF5 attribute form throws this;
// the writer adds the path, type and value around its text.
struct NoAttributeForm : TypeError {
  using TypeError::TypeError;
};

enum class Elem { Empty, Bool, Int, Float, Complex, Str };

// A plain value or a (nested) list of them flattened into its shape, element
// kind and leaves in row-major order.
struct FlatValue {
  std::vector<hsize_t> dims;
  Elem elem = Elem::Empty;
  std::vector<Value> leaves;
  int leaf_depth = -1;
  bool ragged = false;

  void add_scalar(const Value& v, size_t depth) {
    if (leaf_depth < 0) leaf_depth = int(depth);
    if (leaf_depth != int(depth) || dims.size() > depth) ragged = true;
    Elem e = Elem::Empty;
    switch (v.kind()) {
      case Value::Kind::Bool: e = Elem::Bool; break;
      case Value::Kind::Int: e = Elem::Int; break;
      case Value::Kind::Float: e = Elem::Float; break;
      case Value::Kind::Complex: e = Elem::Complex; break;
      case Value::Kind::String: e = Elem::Str; break;
      default:
        throw NoAttributeForm("Object dtype dtype('O') has no native HDF5 equivalent");
    }
    if (elem == Elem::Empty)
      elem = e;
    else if ((elem == Elem::Str) != (e == Elem::Str))
      throw NoAttributeForm("a list mixing texts with numbers has no HDF5 type");
    else if (e != Elem::Str)
      elem = std::max(elem, e);
    leaves.push_back(v);
  }

  void enter_level(size_t depth, hsize_t size) {
    if (leaf_depth >= 0 && int(depth) >= leaf_depth) ragged = true;
    if (dims.size() == depth)
      dims.push_back(size);
    else if (dims.size() < depth || dims[depth] != size)
      ragged = true;
  }

  void add(const Value& v, size_t depth) {
    if (v.is_list()) {
      enter_level(depth, v.as_list().size());
      for (const auto& e : v.as_list()) add(e, depth + 1);
    } else if (v.is_array()) {
      add_array(v.as_array(), depth);
    } else {
      add_scalar(v, depth);
    }
  }

  void add_array(const cv::Mat& m, size_t depth) {
    // A complex array's two channels are one element, not a dimension.
    const bool complex = m.type() == CV_64FC2;
    std::vector<int> shape = array_shape(m);
    if (complex) shape.pop_back();
    for (size_t i = 0; i < shape.size(); ++i) enter_level(depth + i, hsize_t(shape[i]));
    const cv::Mat flat = array_elements_f64(m);
    const auto* p = flat.ptr<double>();
    const size_t leaf_depth = depth + shape.size();
    const bool integral = m.depth() <= CV_32S;
    for (int i = 0; i < flat.cols; i += complex ? 2 : 1) {
      if (complex)
        add_scalar(std::complex<double>(p[i], p[i + 1]), leaf_depth);
      else if (integral)
        add_scalar(int64_t(p[i]), leaf_depth);
      else
        add_scalar(p[i], leaf_depth);
    }
  }
};

// Texts above this size get space of their own rather than a place in a
// shared heap collection (4 KiB and up).
constexpr size_t kLongText = 4096;

// ValueError unless `s` is UTF-8. Runs of ASCII (most of a JSON text) are
// passed a word at a time.
void check_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    for (uint64_t word = 0; i + sizeof word <= s.size(); i += sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
    }
    if (i < s.size()) utf8_next(s, i);
  }
}

}  // namespace

bool h5detail::is_long_utf8(std::string_view s) {
  if (s.size() <= kLongText) return false;
  try {
    check_utf8(s);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

void h5detail::write_long_text(hid_t grp, const std::string& key, std::string_view s) {
  if (s.find('\0') != std::string_view::npos) throw ValueError("texts with NUL characters have no HDF5 string form");
  H5Id type(H5Tcopy(H5T_C_S1));
  if (H5Tset_size(type, s.size()) < 0 || H5Tset_strpad(type, H5T_STR_NULLPAD) < 0 ||
      H5Tset_cset(type, H5T_CSET_UTF8) < 0)
    fail("cannot make a text type");
  H5Id space(H5Screate(H5S_SCALAR));
  H5Id attr(check(H5Acreate2(grp, key.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT), "cannot create attribute"));
  if (H5Awrite(attr, type, s.data()) < 0) fail("cannot write attribute");
}

namespace {

void write_attribute_value(hid_t grp, const std::string& key, const Value& value) {
  if (value.is_string() && is_long_utf8(value.as_string())) return write_long_text(grp, key, value.as_string());
  FlatValue flat;
  flat.add(value, 0);
  if (flat.ragged) throw ValueError("the nested lists differ in length");
  const size_t n = flat.leaves.size();

  H5Id space(flat.dims.empty() ? H5Screate(H5S_SCALAR)
                               : H5Screate_simple(int(flat.dims.size()), flat.dims.data(), nullptr));
  H5Id file_type, mem_type;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<int8_t> bools;
  std::vector<ComplexPair> complexes;
  std::vector<const char*> texts;
  const void* buf = nullptr;
  switch (flat.elem) {
    case Elem::Str:
      file_type = vlen_string_type();
      mem_type = vlen_string_type();
      for (const auto& v : flat.leaves) {
        const std::string& s = v.as_string();
        if (s.find('\0') != std::string::npos)
          throw ValueError("texts with NUL characters have no HDF5 string form");
        texts.push_back(s.c_str());
      }
      buf = texts.data();
      break;
    case Elem::Bool:
      file_type = bool_type();
      mem_type = bool_type();
      for (const auto& v : flat.leaves) bools.push_back(v.as_bool() ? 1 : 0);
      buf = bools.data();
      break;
    case Elem::Int:
      file_type = H5Id(H5Tcopy(H5T_STD_I64LE));
      mem_type = H5Id(H5Tcopy(H5T_NATIVE_INT64));
      for (const auto& v : flat.leaves) ints.push_back(v.to_int());
      buf = ints.data();
      break;
    case Elem::Complex:
      file_type = complex_type(H5T_IEEE_F64LE);
      mem_type = complex_type(H5T_NATIVE_DOUBLE);
      for (const auto& v : flat.leaves) {
        const auto c = v.is_complex() ? v.as_complex() : std::complex<double>(v.to_double(), 0.0);
        complexes.push_back({c.real(), c.imag()});
      }
      buf = complexes.data();
      break;
    case Elem::Empty:  // an empty list is an empty float64 array, as numpy makes it
    case Elem::Float:
      file_type = H5Id(H5Tcopy(H5T_IEEE_F64LE));
      mem_type = H5Id(H5Tcopy(H5T_NATIVE_DOUBLE));
      for (const auto& v : flat.leaves) doubles.push_back(v.to_double());
      buf = doubles.data();
      break;
  }
  static const double no_elements = 0;
  if (n == 0) buf = &no_elements;
  H5Id attr(check(H5Acreate2(grp, key.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT),
                  "cannot create attribute"));
  if (H5Awrite(attr, mem_type, buf) < 0) fail("cannot write attribute");
}

void write_attribute(hid_t grp, const std::string& key, const Value& value) {
  try {
    write_attribute_value(grp, key, value);
  } catch (const Error& e) {
    const std::string text = "HDF5 attr write failed at '" + join_path(object_path(grp), key) +
                             "' (type=" + value.type_name() + ", value=" + value.repr() + "): " + e.what();
    if (dynamic_cast<const TypeError*>(&e)) throw TypeError(text);
    if (dynamic_cast<const ValueError*>(&e)) throw ValueError(text);
    throw RuntimeError(text);
  }
}

Value nest(std::vector<Value>& leaves, const std::vector<hsize_t>& dims, size_t level, size_t& pos) {
  if (level == dims.size()) return std::move(leaves[pos++]);
  List out;
  out.reserve(size_t(dims[level]));
  for (hsize_t i = 0; i < dims[level]; ++i) out.push_back(nest(leaves, dims, level + 1, pos));
  return out;
}

// Signed or unsigned integers of the native enum size in `raw`, as int64.
int64_t enum_value(const unsigned char* raw, size_t size, bool is_signed) {
  switch (size) {
    case 1: return is_signed ? int64_t(*reinterpret_cast<const int8_t*>(raw)) : int64_t(*raw);
    case 2: {
      int16_t s;
      std::memcpy(&s, raw, 2);
      return is_signed ? int64_t(s) : int64_t(uint16_t(s));
    }
    case 4: {
      int32_t s;
      std::memcpy(&s, raw, 4);
      return is_signed ? int64_t(s) : int64_t(uint32_t(s));
    }
    default: {
      int64_t s;
      std::memcpy(&s, raw, 8);
      return s;
    }
  }
}

// Reads every element of an integer-based enum as int64.
std::vector<int64_t> read_enum_values(hid_t obj, hid_t file_type, size_t n, bool is_attribute) {
  H5Id native(check(H5Tget_native_type(file_type, H5T_DIR_DEFAULT), "cannot map enum type"));
  H5Id base(H5Tget_super(native));
  const size_t size = H5Tget_size(native);
  const bool is_signed = H5Tget_sign(base) == H5T_SGN_2;
  std::vector<unsigned char> raw(std::max<size_t>(n, 1) * size);
  const herr_t st = is_attribute ? H5Aread(obj, native, raw.data())
                                 : H5Dread(obj, native, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data());
  if (st < 0) fail("cannot read enum values");
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = enum_value(raw.data() + i * size, size, is_signed);
  return out;
}

// The memory types every attribute read needs, made once per read rather
// than once per value.
struct ReadTypes {
  H5Id boolean = bool_type();
  H5Id text_utf8 = vlen_string_type();
  H5Id text_ascii = [] {
    H5Id t = vlen_string_type();
    H5Tset_cset(t, H5T_CSET_ASCII);
    return t;
  }();
};

// An attribute's shape; a null dataspace gives nullopt.
struct Extent {
  std::vector<hsize_t> dims;  // empty for a scalar
  size_t count = 1;
};

std::optional<Extent> attribute_extent(hid_t attr) {
  H5Id space(check(H5Aget_space(attr), "cannot read attribute space"));
  const H5S_class_t cls = H5Sget_simple_extent_type(space);
  if (cls == H5S_NULL) return std::nullopt;
  Extent e;
  if (cls == H5S_SCALAR) return e;
  hsize_t dims[H5S_MAX_RANK];
  const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
  if (cls != H5S_SIMPLE || rank < 0) fail("cannot read attribute shape");
  e.dims.assign(dims, dims + rank);
  // The stored bytes bound the element count: a damaged shape cannot claim more.
  const double stored = double(H5Aget_storage_size(attr));
  double count = 1;
  for (hsize_t d : e.dims) count *= double(d);
  if (count > stored) throw RuntimeError("attribute claims more elements than it stores (damaged file)");
  e.count = size_t(count);
  return e;
}

// Decodes one attribute; nullopt for kinds the settings never hold (opaque,
// references, other compounds), which the reader leaves out. With
// `text_scratch` a single fixed-length text is read into it and not kept
// (none is returned).
std::optional<Value> read_attribute(hid_t attr, const ReadTypes& types, std::string* text_scratch = nullptr) {
  const std::optional<Extent> extent = attribute_extent(attr);
  if (!extent) return Value();
  const size_t n = extent->count;
  H5Id type(check(H5Aget_type(attr), "cannot read attribute type"));

  std::vector<Value> leaves;
  leaves.reserve(n);
  switch (H5Tget_class(type)) {
    case H5T_STRING: {
      if (H5Tis_variable_str(type) > 0) {
        const hid_t mem = H5Tget_cset(type) == H5T_CSET_UTF8 ? types.text_utf8.get() : types.text_ascii.get();
        std::vector<char*> ptrs(std::max<size_t>(n, 1), nullptr);
        if (H5Aread(attr, mem, ptrs.data()) < 0) fail("cannot read text attribute");
        for (size_t i = 0; i < n; ++i) {
          leaves.emplace_back(std::string(ptrs[i] ? ptrs[i] : ""));
          H5free_memory(ptrs[i]);
        }
      } else {
        // Fixed-length strings (long texts, byte strings of other tools):
        // decoded as UTF-8.
        const size_t size = H5Tget_size(type);
        const bool space_pad = H5Tget_strpad(type) == H5T_STR_SPACEPAD;
        const auto trim = [&](std::string& s) {
          s.resize(std::min(s.size(), s.find('\0')));
          if (space_pad) s.erase(s.find_last_not_of(' ') + 1);
        };
        if (n == 1) {
          // A long text (tens of MB) is read where it stays.
          std::string own;
          std::string& s = text_scratch ? *text_scratch : own;
          s.resize(size);
          if (H5Aread(attr, type, s.data()) < 0) fail("cannot read text attribute");
          if (text_scratch) return Value();
          trim(s);
          check_utf8(s);
          leaves.emplace_back(std::move(s));
          break;
        }
        std::vector<char> raw(std::max<size_t>(n, 1) * size);
        if (H5Aread(attr, type, raw.data()) < 0) fail("cannot read text attribute");
        for (size_t i = 0; i < n; ++i) {
          std::string s(raw.data() + i * size, size);
          trim(s);
          check_utf8(s);
          leaves.emplace_back(std::move(s));
        }
      }
      break;
    }
    case H5T_INTEGER: {
      std::vector<int64_t> v(std::max<size_t>(n, 1));
      if (H5Aread(attr, H5T_NATIVE_INT64, v.data()) < 0) fail("cannot read integer attribute");
      for (size_t i = 0; i < n; ++i) leaves.emplace_back(v[i]);
      break;
    }
    case H5T_FLOAT: {
      std::vector<double> v(std::max<size_t>(n, 1));
      if (H5Aread(attr, H5T_NATIVE_DOUBLE, v.data()) < 0) fail("cannot read float attribute");
      for (size_t i = 0; i < n; ++i) leaves.emplace_back(v[i]);
      break;
    }
    case H5T_ENUM: {
      if (H5Tequal(type, types.boolean) > 0) {  // the booleans of this program and of h5py
        std::vector<int8_t> v(std::max<size_t>(n, 1));
        if (H5Aread(attr, types.boolean, v.data()) < 0) fail("cannot read boolean attribute");
        for (size_t i = 0; i < n; ++i) leaves.emplace_back(v[i] != 0);
        break;
      }
      const bool as_bool = is_bool_enum(type);
      for (int64_t x : read_enum_values(attr, type, n, true)) {
        if (as_bool)
          leaves.emplace_back(x != 0);
        else
          leaves.emplace_back(x);
      }
      break;
    }
    case H5T_COMPOUND: {
      if (H5Tget_nmembers(type) != 2) return std::nullopt;
      H5Id mem(H5Tcreate(H5T_COMPOUND, sizeof(ComplexPair)));
      for (unsigned i = 0; i < 2; ++i) {
        if (H5Tget_member_class(type, i) != H5T_FLOAT) return std::nullopt;
        char* name = H5Tget_member_name(type, i);
        H5Tinsert(mem, name, i == 0 ? HOFFSET(ComplexPair, r) : HOFFSET(ComplexPair, i), H5T_NATIVE_DOUBLE);
        H5free_memory(name);
      }
      std::vector<ComplexPair> v(std::max<size_t>(n, 1));
      if (H5Aread(attr, mem, v.data()) < 0) fail("cannot read complex attribute");
      for (size_t i = 0; i < n; ++i) leaves.emplace_back(std::complex<double>(v[i].r, v[i].i));
      break;
    }
    default:
      return std::nullopt;
  }
  size_t pos = 0;
  return nest(leaves, extent->dims, 0, pos);
}

// The open attribute `name` of `loc` decoded as read_attribute decodes it;
// a text that is no UTF-8 named by its path.
std::optional<Value> read_named_attribute(hid_t loc, const std::string& name, hid_t attr, const ReadTypes& types,
                                          std::string* text_scratch = nullptr) {
  try {
    return read_attribute(attr, types, text_scratch);
  } catch (const ValueError& e) {
    throw ValueError("cannot read attribute '" + join_path(object_path(loc), name) + "': " + e.what());
  }
}

// ---- arrays as datasets -------------------------------------------------------------

// Arrays up to this size live inside their dataset's object header, which
// carries a checksum. Larger ones are split into chunks of about kChunkBytes,
// each with a Fletcher-32 checksum: damaged array data is reported, not read.
constexpr size_t kCompactMaxBytes = 16 * 1024;
constexpr size_t kChunkBytes = 256 * 1024;
// Shuffle + deflate are used where they pay: a plane of uniform gains shrinks
// about 200-fold at the fastest level, while noisy float data shrinks by a
// sixth at 20 times the cost of writing it raw.
constexpr unsigned kDeflateLevel = 1;
constexpr double kCompressBelow = 0.5;

// The three filters, able to write; a library built without one stores
// large arrays contiguous, as files were written before.
bool filters_available() {
  for (H5Z_filter_t f : {H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE, H5Z_FILTER_FLETCHER32}) {
    unsigned config = 0;
    if (H5Zfilter_avail(f) <= 0 || H5Zget_filter_info(f, &config) < 0 ||
        !(config & H5Z_FILTER_CONFIG_ENCODE_ENABLED))
      return false;
  }
  return true;
}

// The share of its raw size an array is expected to keep after shuffle and
// deflate: the order-0 entropy of each byte position of its elements, taken
// over an even sample of up to 64Ki elements.
double packed_fraction(const cv::Mat& m) {
  const size_t elem = m.elemSize1();
  const size_t count = m.total() * size_t(m.channels());
  const size_t step = std::max<size_t>(1, count / 65536);
  std::vector<std::array<uint32_t, 256>> histograms(elem);
  for (auto& h : histograms) h.fill(0);
  size_t samples = 0;
  for (size_t i = 0; i < count; i += step, ++samples)
    for (size_t b = 0; b < elem; ++b) ++histograms[b][m.data[i * elem + b]];
  double bits = 0;
  for (const auto& h : histograms)
    for (uint32_t c : h)
      if (c) bits -= double(c) * std::log2(double(c) / double(samples));
  return bits / (double(samples) * double(elem) * 8.0);
}

// Every element (every channel value) the same, to the bit.
bool uniform(const cv::Mat& m) {
  const size_t elem = m.elemSize1();
  const size_t bytes = m.total() * m.elemSize();
  for (size_t at = elem; at < bytes; at += elem)
    if (std::memcmp(m.data, m.data + at, elem) != 0) return false;
  return true;
}

// Chunks span the last dimensions whole and as many of the leading ones as
// fit in kChunkBytes.
std::vector<hsize_t> chunk_dims(const std::vector<hsize_t>& dims, size_t elem_size) {
  std::vector<hsize_t> chunk(dims.size(), 1);
  hsize_t budget = std::max<hsize_t>(1, kChunkBytes / elem_size);
  for (size_t i = dims.size(); i-- > 0;) {
    if (dims[i] > budget) {
      chunk[i] = budget;
      break;
    }
    chunk[i] = dims[i];
    budget /= dims[i];
  }
  return chunk;
}

// HDF5 file and memory types of a Mat depth.
std::pair<H5Id, H5Id> array_types(int depth) {
  auto pair = [](hid_t file, hid_t mem) { return std::make_pair(H5Id(H5Tcopy(file)), H5Id(H5Tcopy(mem))); };
  switch (depth) {
    case CV_8U: return pair(H5T_STD_U8LE, H5T_NATIVE_UINT8);
    case CV_8S: return pair(H5T_STD_I8LE, H5T_NATIVE_INT8);
    case CV_16U: return pair(H5T_STD_U16LE, H5T_NATIVE_UINT16);
    case CV_16S: return pair(H5T_STD_I16LE, H5T_NATIVE_INT16);
    case CV_32S: return pair(H5T_STD_I32LE, H5T_NATIVE_INT32);
    case CV_32F: return pair(H5T_IEEE_F32LE, H5T_NATIVE_FLOAT);
    case CV_64F: return pair(H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE);
    case CV_16F: {
      // IEEE half precision, laid out as h5py does.
      H5Id t(H5Tcopy(H5T_IEEE_F32LE));
      H5Tset_fields(t, 15, 10, 5, 0, 10);
      H5Tset_size(t, 2);
      H5Tset_ebias(t, 15);
      H5Id m(H5Tcopy(t));
      return {std::move(t), std::move(m)};
    }
    default: throw TypeError("arrays of OpenCV depth " + std::to_string(depth) + " have no HDF5 type");
  }
}

void write_dataset(hid_t grp, const std::string& name, const cv::Mat& array) {
  const cv::Mat m = array.isContinuous() ? array : array.clone();
  const std::vector<int> shape = array_shape(m);
  const std::vector<hsize_t> dims(shape.begin(), shape.end());
  auto [file_type, mem_type] = array_types(m.depth());
  H5Id space(check(H5Screate_simple(int(dims.size()), dims.data(), nullptr), "cannot make dataspace"));
  H5Id dcpl(check(H5Pcreate(H5P_DATASET_CREATE), "cannot create a dataset creation list"));
  bool fill_only = false;
  if (m.total() * m.elemSize() <= kCompactMaxBytes) {
    H5Pset_layout(dcpl, H5D_COMPACT);
  } else if (filters_available()) {
    const std::vector<hsize_t> chunk = chunk_dims(dims, m.elemSize1());
    H5Pset_chunk(dcpl, int(chunk.size()), chunk.data());
    if (packed_fraction(m) < kCompressBelow) {
      H5Pset_shuffle(dcpl);
      H5Pset_deflate(dcpl, kDeflateLevel);
    }
    H5Pset_fletcher32(dcpl);
    // A plane of default gains is stored as the dataset's fill value alone:
    // no chunk is written, and every reader gets that value everywhere.
    fill_only = uniform(m);
    if (fill_only) H5Pset_fill_value(dcpl, mem_type, m.data);
  }
  H5Id ds(check(H5Dcreate2(grp, name.c_str(), file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT),
                "cannot create dataset '" + join_path(object_path(grp), name) + "'"));
  if (!fill_only && m.total() > 0 && H5Dwrite(ds, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, m.data) < 0)
    fail("cannot write dataset '" + join_path(object_path(grp), name) + "'");
}

// The chunk index carries no checksum: a damaged node can drop chunks from
// it, and a chunk the index does not hold reads as the fill value, without an
// error. The arrays here are written whole, so every chunk must be there;
// only a uniform array stored as its fill value alone has none at all. Nor
// may two places of the array name one chunk: its checksum holds, its values
// are another place's. The offsets of the chunks held, in row-major order.
std::vector<std::vector<hsize_t>> check_chunks_indexed(hid_t ds, hid_t dcpl, const hsize_t* dims, int rank) {
  hsize_t chunk[H5S_MAX_RANK];
  if (H5Pget_chunk(dcpl, rank, chunk) != rank) fail("cannot read the chunk shape of '" + object_path(ds) + "'");
  hsize_t count = 1;
  for (int i = 0; i < rank; ++i) {
    if (chunk[i] == 0) throw RuntimeError("dataset '" + object_path(ds) + "' has an empty chunk shape (damaged file)");
    count *= (dims[i] + chunk[i] - 1) / chunk[i];
    // Far more than any settings array is split into.
    if (count > (hsize_t(1) << 20))
      throw RuntimeError("dataset '" + object_path(ds) + "' claims too many chunks (damaged file)");
  }
  std::vector<std::vector<hsize_t>> held;
  std::vector<hsize_t> offset(size_t(rank), 0);
  std::unordered_set<haddr_t> addresses;
  for (hsize_t n = 0; n < count; ++n) {
    unsigned filter_mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(ds, offset.data(), &filter_mask, &address, &size) < 0)
      fail("cannot read the chunk index of '" + object_path(ds) + "'");
    if (address != HADDR_UNDEF) {
      if (!addresses.insert(address).second)
        throw RuntimeError("dataset '" + object_path(ds) + "' names one chunk at two places (damaged chunk index)");
      held.push_back(offset);
    }
    // The next chunk in row-major order.
    for (int i = rank - 1; i >= 0; --i) {
      offset[size_t(i)] += chunk[i];
      if (offset[size_t(i)] < dims[i]) break;
      offset[size_t(i)] = 0;
    }
  }
  H5D_fill_value_t fill = H5D_FILL_VALUE_UNDEFINED;
  H5Pfill_value_defined(dcpl, &fill);
  const hsize_t missing = count - hsize_t(held.size());
  if (missing == 0 || (missing == count && fill == H5D_FILL_VALUE_USER_DEFINED)) return held;
  throw RuntimeError("dataset '" + object_path(ds) + "' misses " + std::to_string(missing) + " of its " +
                     std::to_string(count) + " chunks (damaged chunk index)");
}

// Whether every element of the row-major array `values` of shape `shape`
// in the box at `from` of size `extent` is, bit for bit, `fill`.
bool box_holds_only(const double* values, const hsize_t* shape, int rank, const hsize_t* from, const hsize_t* extent,
                    double fill) {
  std::vector<hsize_t> at(size_t(rank), 0);  // within the box, the last dimension left at 0
  for (;;) {
    size_t start = 0;
    for (int i = 0; i < rank; ++i) start = start * size_t(shape[i]) + size_t(from[i] + at[size_t(i)]);
    for (hsize_t k = 0; k < extent[rank - 1]; ++k)
      if (std::memcmp(&values[start + k], &fill, sizeof fill) != 0) return false;
    int i = rank - 2;
    for (; i >= 0; --i) {
      if (++at[size_t(i)] < extent[i]) break;
      at[size_t(i)] = 0;
    }
    if (i < 0) return true;
  }
}

// A listing of the index can name every chunk while the read's own look-up
// misses some (a damaged bound key or entry count) and gives the fill value
// there, without an error. So what the read gave (`values`, as float64) is
// judged: where a chunk's place holds the fill value alone, the chunk is
// taken raw from where the read looks it up, unpacked by the library's own
// filters in a dataset of the same layout in memory, and must hold the same.
// Real data seldom fills a whole chunk with the fill value: this costs a
// look at each chunk's first elements.
void check_read_against_chunks(hid_t ds, hid_t dcpl, hid_t file_type, const hsize_t* dims, int rank,
                               const std::vector<std::vector<hsize_t>>& chunks, const double* values,
                               hsize_t file_size) {
  if (chunks.empty()) return;
  hsize_t chunk[H5S_MAX_RANK];
  H5Pget_chunk(dcpl, rank, chunk);
  double fill = 0;
  if (H5Pget_fill_value(dcpl, H5T_NATIVE_DOUBLE, &fill) < 0) fill = 0;
  H5Id memory;
  std::vector<unsigned char> raw;
  std::vector<double> unpacked;
  for (const auto& offset : chunks) {
    hsize_t extent[H5S_MAX_RANK];
    std::string place;
    for (int i = 0; i < rank; ++i) {
      extent[i] = std::min(chunk[i], dims[i] - offset[size_t(i)]);
      place += (i ? ", " : "(") + std::to_string(offset[size_t(i)]);
    }
    place += ")";
    if (!box_holds_only(values, dims, rank, offset.data(), extent, fill)) continue;
    const auto damaged = [&](const std::string& what) {
      return RuntimeError("dataset '" + object_path(ds) + "' " + what + " " + place + " (damaged chunk index)");
    };
    hsize_t size = 0;
    if (H5Dget_chunk_storage_size(ds, offset.data(), &size) < 0 || size == 0)
      throw damaged("reads as its fill value: the read does not find its chunk at");
    if (size > file_size) throw damaged("claims more bytes than its file holds for the chunk at");
    // The copy is as large as the chunk's place in the array (the last
    // chunks are cut short), its one chunk stored whole.
    if (!memory.valid()) memory = create_scratch_file();
    H5Id space(check(H5Screate_simple(rank, extent, chunk), "cannot make dataspace"));
    H5Id copy(H5Dcreate_anon(memory, file_type, space, dcpl, H5P_DEFAULT));
    // A filter this library cannot apply (a file of another tool): left to
    // the index check alone.
    if (!copy.valid()) return;
    raw.resize(size_t(size));
    hsize_t count = 1;
    for (int i = 0; i < rank; ++i) count *= extent[i];
    unpacked.resize(size_t(count));
    uint32_t mask = 0;
    const hsize_t origin[H5S_MAX_RANK] = {};
    if (H5Dread_chunk(ds, H5P_DEFAULT, offset.data(), &mask, raw.data()) < 0 ||
        H5Dwrite_chunk(copy, H5P_DEFAULT, mask, origin, raw.size(), raw.data()) < 0 ||
        H5Dread(copy, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, unpacked.data()) < 0)
      throw damaged("reads as its fill value where it cannot unpack the chunk at");
    if (!box_holds_only(unpacked.data(), extent, rank, origin, extent, fill))
      throw damaged("reads as its fill value where other values are stored: the chunk at");
  }
}

// A dataset as a float64 Mat of its shape; nullopt (with a warning) for a
// dataset that holds no numbers. With `scratch` the elements are read into it
// and not kept.
std::optional<cv::Mat> read_dataset(hid_t ds, const WarningHandler& warn, std::vector<double>* scratch) {
  H5Id space(check(H5Dget_space(ds), "cannot read dataset space"));
  hsize_t dims_buf[H5S_MAX_RANK];
  const int rank = H5Sget_simple_extent_dims(space, dims_buf, nullptr);
  if (rank < 0) fail("cannot read the shape of '" + object_path(ds) + "'");
  H5Id type(check(H5Dget_type(ds), "cannot read dataset type"));
  const H5T_class_t cls = H5Tget_class(type);
  if (cls != H5T_INTEGER && cls != H5T_FLOAT && cls != H5T_ENUM) {
    warn("[SaveAsHDF5] Skipped dataset '" + object_path(ds) + "': it holds no numbers");
    return std::nullopt;
  }
  std::vector<int> sizes;
  double elements = 1;
  for (int i = 0; i < rank; ++i) {
    if (dims_buf[i] > hsize_t(std::numeric_limits<int>::max()))
      throw RuntimeError("dataset '" + object_path(ds) + "' is too large");
    sizes.push_back(int(dims_buf[i]));
    elements *= double(dims_buf[i]);
  }
  // A damaged header must not claim more than its file can hold, or reading
  // it would only fill memory: contiguous data lies inside the file, deflate
  // packs at most about 1000 to 1, compact data lies in the 64 KiB header;
  // chunks never written read as the fill value, up to a size no settings
  // array reaches.
  H5Id file(H5Iget_file_id(ds));
  hsize_t file_size = 0;
  H5Fget_filesize(file, &file_size);
  H5Id dcpl(check(H5Dget_create_plist(ds), "cannot read dataset layout"));
  double limit = double(file_size);
  if (const H5D_layout_t layout = H5Pget_layout(dcpl); layout == H5D_CHUNKED) {
    H5D_fill_value_t fill = H5D_FILL_VALUE_UNDEFINED;
    H5Pfill_value_defined(dcpl, &fill);
    limit = fill == H5D_FILL_VALUE_USER_DEFINED ? std::max(limit * 1100.0, 4.0 * (1 << 30)) : limit * 1100.0;
  } else if (layout == H5D_COMPACT) {
    limit = 65536.0;
  }
  if (elements * double(H5Tget_size(type)) > limit + 1.0)
    throw RuntimeError("dataset '" + object_path(ds) + "' claims more bytes than its file holds (damaged file)");
  std::vector<std::vector<hsize_t>> chunks;
  if (H5Pget_layout(dcpl) == H5D_CHUNKED && elements > 0) chunks = check_chunks_indexed(ds, dcpl, dims_buf, rank);

  // The elements land in the scratch buffer or in the array returned.
  const auto n = size_t(elements);
  cv::Mat out;
  double* values = nullptr;
  if (scratch) {
    if (scratch->size() < n) scratch->resize(n);
    values = scratch->data();
  } else {
    if (rank == 0)
      out.create(1, 1, CV_64F);
    else if (rank == 1)
      out.create(sizes[0], 1, CV_64F);
    else
      out.create(rank, sizes.data(), CV_64F);
    values = out.ptr<double>();
  }
  if (cls == H5T_ENUM) {
    const auto read = read_enum_values(ds, type, n, false);
    for (size_t i = 0; i < n; ++i) values[i] = double(read[i]);
  } else if (n > 0) {
    if (H5Dread(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) < 0)
      fail("cannot read dataset '" + object_path(ds) + "'");
    check_read_against_chunks(ds, dcpl, type, dims_buf, rank, chunks, values, file_size);
  }
  if (scratch) return std::nullopt;
  return out;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- the writer ------------------------------------------------------------------------

// What a group holds, listed once when the writer enters it, so that each
// entry is written without asking the file about its name: a new group costs
// no look-up at all. A member's kind is asked only when a key meets its name.
class GroupIndex {
 public:
  explicit GroupIndex(hid_t grp) : grp_(grp) {
    for (auto& name : attribute_names(grp)) attributes_.insert(std::move(name));
    for (auto& m : members(grp)) members_.emplace(std::move(m.name), std::nullopt);
  }
  // For a group the writer has just created.
  GroupIndex(hid_t grp, bool /*empty*/) : grp_(grp) {}

  hid_t id() const { return grp_; }
  bool has_attribute(const std::string& name) const { return attributes_.count(name) > 0; }
  MemberKind member(const std::string& name) {
    const auto it = members_.find(name);
    if (it == members_.end()) return MemberKind::None;
    if (!it->second) it->second = member_kind(grp_, name);
    return *it->second;
  }

  void delete_attribute(const std::string& name) {
    check(H5Adelete(grp_, name.c_str()), "cannot delete attribute", name);
    attributes_.erase(name);
  }
  void delete_member(const std::string& name) {
    check(H5Ldelete(grp_, name.c_str(), H5P_DEFAULT), "cannot delete member", name);
    members_.erase(name);
  }
  void added_attribute(const std::string& name) { attributes_.insert(name); }
  void added_member(const std::string& name, MemberKind kind) { members_[name] = kind; }

 private:
  hid_t grp_;
  std::unordered_set<std::string> attributes_;
  std::unordered_map<std::string, std::optional<MemberKind>> members_;
};

void write_group(GroupIndex& g, const Dict& info, bool overwrite);

void write_subgroup(GroupIndex& g, const std::string& key, const Dict& value, bool overwrite) {
  if (g.member(key) == MemberKind::Group) {
    H5Id sub(check(H5Gopen2(g.id(), key.c_str(), H5P_DEFAULT), "cannot open group '" + key + "'"));
    GroupIndex index(sub);
    write_group(index, value, overwrite);
  } else {
    H5Id sub = create_group(g.id(), key);
    g.added_member(key, MemberKind::Group);
    GroupIndex index(sub, true);
    write_group(index, value, overwrite);
  }
}

void write_array(GroupIndex& g, const std::string& name, const cv::Mat& m) {
  write_dataset(g.id(), name, m);
  g.added_member(name, MemberKind::Dataset);
}

// Without overwrite only what is missing is added, each name space on its
// own: a stored attribute does not stop a group or dataset of the same name
// from being written, nor the reverse.
void add_entry(GroupIndex& g, const std::string& key, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::None: return;
    case Value::Kind::Dict:
      if (const MemberKind m = g.member(key); m != MemberKind::None && m != MemberKind::Group)
        throw TypeError("cannot write dictionary '" + join_path(object_path(g.id()), key) + "': the file holds " +
                        (m == MemberKind::Dataset ? "a dataset" : "a link") + " of that name");
      write_subgroup(g, key, value.as_dict(), false);
      return;
    case Value::Kind::Array: {
      const cv::Mat& m = value.as_array();
      if (m.type() == CV_64FC2) {
        cv::Mat parts[2];
        cv::split(m, parts);
        for (int p = 0; p < 2; ++p) {
          const std::string half = key + (p == 0 ? "_real" : "_imag");
          if (g.member(half) == MemberKind::None) write_array(g, half, parts[p]);
        }
      } else if (g.member(key) == MemberKind::None) {
        write_array(g, key, m);
      }
      return;
    }
    default:
      if (!g.has_attribute(key)) {
        write_attribute(g.id(), key, value);
        g.added_attribute(key);
      }
  }
}

// With overwrite the value replaces every stored form of its key: an
// attribute, a group or dataset, and a <key>_real/<key>_imag pair left from
// an earlier complex value (halves named in `info` itself are its own
// entries), so no stale object shadows the new value on reading.
void replace_entry(GroupIndex& g, const Dict& info, const std::string& key, const Value& value) {
  const bool is_complex = value.is_array() && value.as_array().type() == CV_64FC2;
  const bool keep_group = value.is_dict() && g.member(key) == MemberKind::Group;
  if (g.has_attribute(key)) g.delete_attribute(key);
  if (!keep_group && g.member(key) != MemberKind::None) g.delete_member(key);
  for (const char* suffix : {"_real", "_imag"}) {
    const std::string half = key + suffix;
    if ((is_complex || !info.contains(half)) && g.member(half) != MemberKind::None) g.delete_member(half);
  }

  switch (value.kind()) {
    case Value::Kind::None: return;
    case Value::Kind::Dict: write_subgroup(g, key, value.as_dict(), true); return;
    case Value::Kind::Array:
      if (is_complex) {
        cv::Mat parts[2];
        cv::split(value.as_array(), parts);
        write_array(g, key + "_real", parts[0]);
        write_array(g, key + "_imag", parts[1]);
      } else {
        write_array(g, key, value.as_array());
      }
      return;
    default:
      write_attribute(g.id(), key, value);
      g.added_attribute(key);
  }
}

void write_group(GroupIndex& g, const Dict& info, bool overwrite) {
  for (const auto& [key, value] : info) {
    check_hdf5_name(key);
    if (overwrite)
      replace_entry(g, info, key, value);
    else
      add_entry(g, key, value);
  }
}

// ---- the reader ----------------------------------------------------------------------------

haddr_t object_address(hid_t obj) {
  H5O_info_t info{};
  if (H5Oget_info2(obj, &info, H5O_INFO_BASIC) < 0) fail("cannot read group info");
  return info.addr;
}

void log_warning(const std::string& message) { log::get()->warn("{}", message); }

struct Reader {
  bool overwrite = false;
  WarningHandler warn = log_warning;
  std::vector<double>* scratch = nullptr;  // arrays are read into it and not kept
  std::string* text_scratch = nullptr;     // so are fixed-length texts
  std::vector<std::string> seen;           // attribute names met in dense storage
  ReadTypes types;
  std::vector<haddr_t> open_groups;  // the groups being read, to refuse a group that contains itself
  const MemberWatch* watch = nullptr;  // told about each isolated member
  bool entries_kept = true;            // isolated members stay in the result

  Reader(hid_t top, bool overwrite_, const WarningHandler& on_warning = {}, std::vector<double>* scratch_ = nullptr)
      : overwrite(overwrite_), scratch(scratch_) {
    if (on_warning) warn = on_warning;
    open_groups.push_back(object_address(top));
  }

  // `on_error` isolates the members of `grp`; members of groups named in
  // `split` are isolated one level further. `prefix` goes before the names
  // of isolated members for `watch`.
  Dict read(hid_t grp, const Dict& data, const MemberErrorHandler* on_error = nullptr,
            const std::vector<std::string>* split = nullptr, const std::string& prefix = {}) {
    Dict result = data;
    std::vector<std::pair<std::string, cv::Mat>> halves;  // base name -> the half read first
    // The members of a group split further that a damaged index lists only
    // in part are read as far as they are listed; the rest is reported under
    // the empty name.
    std::string unlisted;
    for (const Member& m : members(grp, on_error && !prefix.empty() ? &unlisted : nullptr)) {
      if (!m.hard) continue;
      const bool watched = on_error && watch;
      if (watched && !watch->before(prefix + m.name)) continue;
      try {
        read_member(grp, m, result, halves, on_error, split, prefix);
      } catch (const std::exception& e) {
        if (!on_error) throw;
        (*on_error)(m.name, e.what());
        continue;
      }
      if (watched && watch->after) watch->after(prefix + m.name, result.get(m.name));
      if (on_error && !entries_kept) result.erase(m.name);
    }
    if (!unlisted.empty()) (*on_error)("", unlisted);
    read_attributes(grp, result);
    return result;
  }

  void read_member(hid_t grp, const Member& m, Dict& result, std::vector<std::pair<std::string, cv::Mat>>& halves,
                   const MemberErrorHandler* on_error, const std::vector<std::string>* split,
                   const std::string& prefix) {
    const std::string& key = m.name;
    if (std::find(open_groups.begin(), open_groups.end(), m.address) != open_groups.end())
      throw RuntimeError("group '" + join_path(object_path(grp), key) + "' contains itself (damaged file)");
    MemberKind kind = MemberKind::None;
    H5Id obj = open_member(grp, key, &kind);
    if (kind == MemberKind::Group) {
      const Value* entry = result.get(key);
      if (entry && !entry->is_dict())
        throw TypeError("cannot read group '" + join_path(object_path(grp), key) + "' into a " +
                        entry->type_name() + " entry");
      const Dict base = entry ? entry->as_dict() : Dict{};
      open_groups.push_back(m.address);
      Dict merged;
      if (on_error && split && std::find(split->begin(), split->end(), key) != split->end()) {
        const MemberErrorHandler inner = [&](const std::string& name, const std::string& reason) {
          (*on_error)(key + "/" + name, reason);
        };
        merged = read(obj, base, &inner, nullptr, prefix + key + "/");
      } else {
        merged = read(obj, base);
      }
      open_groups.pop_back();
      result.set(key, std::move(merged));
      return;
    }
    if (kind != MemberKind::Dataset || (result.contains(key) && !overwrite)) return;
    auto array = read_dataset(obj, warn, scratch);
    if (!array) return;
    const bool real = ends_with(key, "_real"), imag = ends_with(key, "_imag");
    if (!real && !imag) {
      result.set(key, *array);
      return;
    }
    const std::string base = key.substr(0, key.size() - 5);
    const auto partner = std::find_if(halves.begin(), halves.end(), [&](const auto& h) { return h.first == base; });
    if (partner == halves.end()) {
      halves.emplace_back(base, *array);
      return;
    }
    const cv::Mat re = real ? *array : partner->second;
    const cv::Mat im = real ? partner->second : *array;
    halves.erase(partner);
    if (re.dims != im.dims || !std::equal(re.size.p, re.size.p + re.dims, im.size.p))
      throw ValueError("the halves of complex array '" + join_path(object_path(grp), base) + "' differ in shape");
    cv::Mat both;
    const cv::Mat parts[2] = {re, im};
    cv::merge(parts, 2, both);
    result.set(base, both);
  }

  // Each attribute is opened and decoded once; they go into `result` in
  // ascending name order.
  void read_attributes(hid_t grp, Dict& result) {
    std::map<std::string, Value> values;
    for_each_attribute(grp, seen, [&](const std::string& name, hid_t attr) {
      if (auto v = read_named_attribute(grp, name, attr, types, text_scratch))
        values.emplace(name, std::move(*v));
      else
        warn("[SaveAsHDF5] Skipped attribute '" + join_path(object_path(grp), name) + "': unsupported type");
    });
    for (auto& [name, value] : values) result.set(name, std::move(value));
  }
};

Dict list_group(hid_t folder, const Dict& libDict, std::vector<haddr_t>& open_groups) {
  Dict result = libDict;
  for (const Member& m : members(folder)) {
    if (!m.hard) continue;
    if (std::find(open_groups.begin(), open_groups.end(), m.address) != open_groups.end())
      throw RuntimeError("group '" + join_path(object_path(folder), m.name) + "' contains itself (damaged file)");
    MemberKind kind = MemberKind::None;
    H5Id obj = open_member(folder, m.name, &kind);
    if (kind == MemberKind::Group) {
      open_groups.push_back(m.address);
      result.set(m.name, list_group(obj, Dict{}, open_groups));
      open_groups.pop_back();
    } else if (kind == MemberKind::Dataset) {
      H5Id space(check(H5Dget_space(obj), "cannot read dataset space"));
      hsize_t dims[H5S_MAX_RANK];
      const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
      if (rank < 0) fail("cannot read the shape of '" + object_path(obj) + "'");
      List shape;
      for (int i = 0; i < rank; ++i) shape.emplace_back(int64_t(dims[i]));
      result.set(m.name, Dict{{"shape", shape}});
    }
  }
  return result;
}

}  // namespace

namespace h5detail {

std::optional<Value> attribute_value(hid_t obj, const std::string& name) {
  Hdf5Quiet quiet;
  // Opened straight away: asking first whether it exists would decode a
  // long text in dense storage once more.
  H5Id attr(H5Aopen(obj, name.c_str(), H5P_DEFAULT));
  if (!attr.valid()) {
    const htri_t exists = H5Aexists(obj, name.c_str());
    if (exists == 0) return std::nullopt;
    fail("cannot open attribute '" + join_path(object_path(obj), name) + "'");
  }
  return read_named_attribute(obj, name, attr, ReadTypes{});
}

Dict read_group_isolated(hid_t grp, const Dict& data, const MemberErrorHandler& on_error,
                         const IsolatedRead& options) {
  Hdf5Quiet quiet;
  std::vector<double> scratch;
  std::string text_scratch;
  Reader reader(grp, false, options.on_warning, options.arrays_kept ? nullptr : &scratch);
  if (!options.arrays_kept) reader.text_scratch = &text_scratch;
  if (options.watch.before) reader.watch = &options.watch;
  reader.entries_kept = options.entries_kept;
  return reader.read(grp, data, &on_error, &options.split);
}

void check_arrays_of(hid_t grp, const std::string& name) {
  Hdf5Quiet quiet;
  std::vector<double> scratch;
  std::vector<haddr_t> open_groups;
  const std::function<void(hid_t, const Member&)> walk = [&](hid_t parent, const Member& m) {
    if (!m.hard) return;
    if (std::find(open_groups.begin(), open_groups.end(), m.address) != open_groups.end())
      throw RuntimeError("group '" + join_path(object_path(parent), m.name) + "' contains itself (damaged file)");
    MemberKind kind = MemberKind::None;
    H5Id obj = open_member(parent, m.name, &kind);
    if (kind == MemberKind::Dataset) {
      read_dataset(obj, [](const std::string&) {}, &scratch);
    } else if (kind == MemberKind::Group) {
      open_groups.push_back(m.address);
      for (const Member& inner : members(obj)) walk(obj, inner);
      open_groups.pop_back();
    }
  };
  for (const Member& m : members(grp))
    if (m.name == name) walk(grp, m);
}

}  // namespace h5detail

// ---- SaveAsHDF5 -------------------------------------------------------------------------------

void SaveAsHDF5::populate_hdf5_group_from_dict(hid_t grp, const Dict& info, bool overwrite) {
  Hdf5Quiet quiet;
  GroupIndex index(grp);
  write_group(index, info, overwrite);
}

Dict SaveAsHDF5::populate_dict_from_hdf5_group(hid_t grp, const Dict& data, bool overwrite) {
  Hdf5Quiet quiet;
  Reader reader(grp, overwrite);
  return reader.read(grp, data);
}

Dict SaveAsHDF5::populate_dict(const Dict& orig_dict, const Dict& new_dict, const Dict& dflt_dict,
                               const Dict& ctrl_dict, bool overwrite) {
  Dict result = orig_dict;
  if (!dflt_dict.empty()) result = populate_dict(result, dflt_dict, {}, {}, overwrite);
  for (const auto& [key, value] : new_dict) {
    if (!ctrl_dict.empty() && !ctrl_dict.contains(key)) continue;
    if (value.is_dict()) {
      const Value* current = result.get(key);
      if (current && !current->is_dict())
        throw TypeError("cannot merge dictionary '" + key + "' into a " + current->type_name() + " entry");
      const Dict base = current ? current->as_dict() : Dict{};
      result.set(key, populate_dict(base, value.as_dict(), {}, ctrl_dict, overwrite));
    } else if (!result.contains(key) || overwrite) {
      result.set(key, value);
    }
  }
  return result;
}

Dict SaveAsHDF5::get_groups_in_hdf5_file(hid_t folder, const Dict& libDict) {
  Hdf5Quiet quiet;
  std::vector<haddr_t> open_groups{object_address(folder)};
  return list_group(folder, libDict, open_groups);
}

Dict SaveAsHDF5::FileContent(const std::filesystem::path& filename) {
  H5Id file = open_hdf5_file(filename, H5Mode::ReadOnly);
  H5Id root = open_hdf5_group(file, "/");
  Dict listing = get_groups_in_hdf5_file(root, Dict{});
  root.close();
  file.close();
  return listing;
}

}  // namespace pelorix
