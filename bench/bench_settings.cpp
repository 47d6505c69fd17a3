// The settings file beside plain files, timed in the same iterations so that
// the ratios hold on a busy machine.
//
// - Save: one CX3 record (three 800 x 800 float64 white-balance planes and the
//   settings tree) into a file that holds 10 other camera records, beside a
//   plain atomic write of that record's bytes (temporary file, fsync, rename,
//   fsync of the folder). Goal: 3.
// - Load: the full record back, beside a plain read of its bytes into new
//   arrays. Goal: 2.
// - Submit: what the GUI thread pays to hand a record to the save worker.
// - Check: the start-up read-through in a child process beside the load of
//   the same file: the extra cost of a clean file.
// - Save into a lab's file: one calibrated record's gain change saved into a
//   file of 10 calibrated records and 5 profiles saved from a calibrated
//   camera (about 530 MB), beside the same save into a file that holds that
//   record alone. Goal: 3.
// - Size after saves: a file after 200 saves of one calibrated record beside
//   a copy of it rebuilt afresh. Goal: 1.5.
// Also in a lab's file (10 calibrated records, 5 profiles saved from a calibrated
// camera, about 530 MB):
// - Camera choice: what the window reads when a camera is chosen (its
//   record, the other cameras offered for copying, the profile names),
//   beside the same from a file that holds that record alone. Goal: 1.5.
// - Profile load: one profile read, beside parsing its JSON text. Goal: 2.
// - Profile save and delete: beside encoding the profile's text plus one
//   record's save into a file of that record alone. Goal: 2.
// - Profile dialog: what the rename dialog reads of a profile, beside the
//   profile's full load (no goal: it reads what it shows).
// - Read once: the floor, every text and array of a copy of the lab's file
//   read once through HDF5 (each attribute opened by a name known
//   beforehand, each into a new buffer), beside the start-up check of that
//   copy, run as the program runs it (a fresh image of this program that
//   reads the file through in a child; goal 2, and the child's peak memory
//   under the largest entry plus 100 MB), load_settings_file (goal 1.5) and
//   each profile operation: a load beside the floor of its texts plus their
//   parsing (goal 1.5), a save beside the encoding of its texts plus one
//   record's save into a file of that record alone (goal 2), a rename and a
//   copy beside a load (goal 2).
// Planes are "default" (uniform gains, as a camera starts) or "calibrated"
// (noisy gains, as a white-balance calibration leaves them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "bench_folder.hpp"
#include "settings_fixtures.hpp"
#include "tools/application_utils.hpp"
#include "tools/camera_names.hpp"
#include "tools/json_text.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "tools/settings_save_queue.hpp"

using namespace pelorix;
using namespace pelorix::test_support;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Dict cx3_record(bool calibrated, uint32_t seed) {
  Dict record = make_cx3_record(seed);
  if (!calibrated) {
    Dict& wb = record.at("pp_settings").as_dict().at("whiteBalance").as_dict();
    for (const char* plane : {"red_Arr", "green_Arr", "blue_Arr"})
      wb.set(plane, cv::Mat(800, 800, CV_64F, cv::Scalar(1.0)));
  }
  return record;
}

// A record as plain bytes: its arrays' elements, then the text of the rest.
struct PlainRecord {
  std::vector<cv::Mat> arrays;
  std::string rest;

  explicit PlainRecord(const Dict& record) { add(record); }
  void add(const Dict& d) {
    for (const auto& [key, value] : d) {
      rest += key;
      if (value.is_dict())
        add(value.as_dict());
      else if (value.is_array())
        arrays.push_back(value.as_array());
      else
        rest += value.repr();
    }
  }

  void write_atomic(const fs::path& file) const {
    const fs::path tmp = file.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto put = [&](const void* p, size_t n) {
      if (::write(fd, p, n) != ssize_t(n)) throw std::runtime_error("short write");
    };
    for (const cv::Mat& m : arrays) put(m.data, m.total() * m.elemSize());
    put(rest.data(), rest.size());
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), file.c_str());
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  }

  // New arrays of the same shapes and the text, read back.
  std::pair<std::vector<cv::Mat>, std::string> read(const fs::path& file) const {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<cv::Mat> out;
    for (const cv::Mat& m : arrays) {
      cv::Mat a(m.dims, m.size.p, CV_64F);
      const size_t n = a.total() * a.elemSize();
      if (n && ::read(fd, a.data, n) != ssize_t(n)) throw std::runtime_error("short read");
      out.push_back(a);
    }
    std::string text(rest.size(), '\0');
    if (::read(fd, text.data(), text.size()) != ssize_t(text.size())) throw std::runtime_error("short read");
    ::close(fd);
    return {std::move(out), std::move(text)};
  }
};

struct Fixture {
  ScratchDir dir;
  fs::path settings = dir / SETTINGS_FILE_NAME;
  fs::path plain = dir / "record.bin";

  Fixture(bool others_calibrated, int others) {
    for (int i = 0; i < others; ++i)
      save_camera_record(settings, "CX3-" + std::to_string(100 + i), cx3_record(others_calibrated, 10 + i));
  }
};

void report(benchmark::State& state, double ours, double plain, double goal) {
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["plain_ms"] = plain / n * 1e3;
  state.counters["ratio"] = ours / plain;
  if (goal > 0) state.counters["goal"] = goal;
}

// Arguments: the other records calibrated, the saved record calibrated.
void BM_SaveBeside10Records(benchmark::State& state) {
  Fixture f(state.range(0) != 0, 10);
  const Dict record = cx3_record(state.range(1) != 0, 1);
  const PlainRecord plain(record);
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    save_camera_record(f.settings, "CX3-0001", record);
    const double s = seconds_since(t);
    t = Clock::now();
    plain.write_atomic(f.plain);
    bare += seconds_since(t);
    ours += s;
    state.SetIterationTime(s);
  }
  report(state, ours, bare, 3.0);
}

// Argument: the record calibrated.
void BM_LoadFullRecord(benchmark::State& state) {
  Fixture f(false, 10);
  const Dict record = cx3_record(state.range(0) != 0, 1);
  save_camera_record(f.settings, "CX3-0001", record);
  const PlainRecord plain(record);
  plain.write_atomic(f.plain);
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto loaded = load_camera_record(f.settings, "CX3-0001");
    const double s = seconds_since(t);
    benchmark::DoNotOptimize(loaded);
    loaded.reset();
    t = Clock::now();
    auto read_back = plain.read(f.plain);
    bare += seconds_since(t);
    benchmark::DoNotOptimize(read_back);
    ours += s;
    state.SetIterationTime(s);
  }
  report(state, ours, bare, 2.0);
}

// What the caller's thread pays per save; the worker writes between
// iterations, untimed.
void BM_SubmitToSaveQueue(benchmark::State& state) {
  Fixture f(false, 10);
  const Dict record = cx3_record(true, 1);
  const PlainRecord plain(record);
  SettingsSaveQueue queue(f.settings);
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    queue.submit("CX3-0001", record);
    const double s = seconds_since(t);
    state.PauseTiming();
    queue.flush();
    t = Clock::now();
    plain.write_atomic(f.plain);
    bare += seconds_since(t);
    state.ResumeTiming();
    ours += s;
    state.SetIterationTime(s);
  }
  report(state, ours, bare, 0);
}

// The read-through in a child beside the load itself, on a file of one
// calibrated record and `others` default ones; with `read` 0 the child reads
// nothing, which leaves what the fork itself costs.
void BM_CheckSettingsFile(benchmark::State& state) {
  Fixture f(false, int(state.range(0)));
  save_camera_record(f.settings, "CX3-0001", cx3_record(true, 1));
  std::function<void(const fs::path&)> nothing = [](const fs::path&) {};
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    const SettingsFileCheck check =
        check_settings_file(f.settings, std::chrono::seconds(60), state.range(1) ? nullptr : nothing);
    const double s = seconds_since(t);
    if (check.outcome != SettingsFileCheck::Outcome::Readable) state.SkipWithError(check.message.c_str());
    t = Clock::now();
    auto loaded = load_settings_file(f.settings);
    bare += seconds_since(t);
    benchmark::DoNotOptimize(loaded);
    ours += s;
    state.SetIterationTime(s);
  }
  report(state, ours, bare, 0);
}

// A profile as the window saves it from a calibrated camera: its settings,
// white-balance planes included, as JSON text twice (the session's and the
// application's copy).
Dict calibrated_profile(const std::string& serial, const Dict& record) {
  const Dict& pp = record.at("pp_settings").as_dict();
  return Dict{{"app_id", "simple_capture"},
              {"camera_serials", List{serial}},
              {"sessions", List{Dict{{"serial", serial},
                                     {"camera_settings", record.at("camera_settings")},
                                     {"pp_settings", pp}}}},
              {"app_settings", Dict{{"pp_settings", pp}}}};
}

// The lab's file, made once for the run.
struct LabFile {
  ScratchDir dir;
  fs::path settings = dir / SETTINGS_FILE_NAME;
  LabFile() {
    for (int i = 0; i < 10; ++i)
      save_camera_record(settings, "CX3-" + std::to_string(100 + i), cx3_record(true, 10 + uint32_t(i)));
    for (int i = 0; i < 5; ++i) {
      const std::string serial = "CX3-" + std::to_string(100 + i);
      if (!save_application_profile("profile_" + std::to_string(i), calibrated_profile(serial, cx3_record(true, 10 + uint32_t(i))),
                                    settings)
               .first)
        throw std::runtime_error("a profile could not be saved");
    }
  }
};

LabFile& lab_file() {
  static LabFile lab;
  return lab;
}

// Each iteration times `ours`, then `bare`, so that both meet the same load
// of the machine; `untimed` runs between them. The iteration's time is ours.
void in_turn(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& bare,
             double goal, const std::function<void()>& untimed = {}) {
  double ours_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    ours();
    const double s = seconds_since(t);
    if (untimed) untimed();
    t = Clock::now();
    bare();
    bare_s += seconds_since(t);
    ours_s += s;
    state.SetIterationTime(s);
  }
  report(state, ours_s, bare_s, goal);
}

// What the window reads off its thread when a camera is chosen.
void read_for_camera_choice(const fs::path& file, const std::string& serial) {
  auto record = load_settings_record(file, serial);
  auto names = load_camera_names(file);
  auto profiles = list_application_profiles(file);
  if (!record.settings.contains(serial)) throw std::runtime_error("the chosen record was not read");
  benchmark::DoNotOptimize(names);
  benchmark::DoNotOptimize(profiles);
}

void BM_CameraChoiceInALabsFile(benchmark::State& state) {
  LabFile& lab = lab_file();
  ScratchDir alone_dir;
  const fs::path alone = alone_dir / SETTINGS_FILE_NAME;
  save_camera_record(alone, "CX3-105", cx3_record(true, 15));
  in_turn(
      state, [&] { read_for_camera_choice(lab.settings, "CX3-105"); },
      [&] { read_for_camera_choice(alone, "CX3-105"); }, 1.5);
}

// The texts a profile is stored as.
std::vector<std::string> profile_texts(const Dict& profile) {
  std::vector<std::string> texts{json_dumps(profile.at("camera_serials")), json_dumps(profile.at("app_settings"))};
  for (const Value& session : profile.at("sessions").as_list())
    for (const char* key : {"camera_settings", "pp_settings"}) texts.push_back(json_dumps(session.as_dict().at(key)));
  return texts;
}

void BM_ProfileLoadInALabsFile(benchmark::State& state) {
  LabFile& lab = lab_file();
  const std::vector<std::string> texts = profile_texts(calibrated_profile("CX3-102", cx3_record(true, 12)));
  in_turn(
      state,
      [&] {
        if (auto loaded = load_application_profile("profile_2", lab.settings); !loaded.first)
          state.SkipWithError(loaded.second.c_str());
      },
      [&] {
        for (const std::string& text : texts) benchmark::DoNotOptimize(json_loads(text));
      },
      2.0);
}

// Argument: 0 saves a profile, 1 deletes one (saved again untimed).
void BM_ProfileSaveOrDeleteInALabsFile(benchmark::State& state) {
  LabFile& lab = lab_file();
  const Dict record = cx3_record(true, 13);
  const Dict profile = calibrated_profile("CX3-103", record);
  ScratchDir alone_dir;
  const fs::path alone = alone_dir / SETTINGS_FILE_NAME;
  const bool deletes = state.range(0) != 0;
  in_turn(
      state,
      [&] {
        const SaveResult done = deletes ? delete_application_profile("profile_3", lab.settings)
                                        : save_application_profile("profile_3", profile, lab.settings);
        if (!done.first) state.SkipWithError(done.second.c_str());
      },
      [&] {
        benchmark::DoNotOptimize(profile_texts(profile));
        save_camera_record(alone, "CX3-103", record);
      },
      2.0, [&] {
        if (deletes) save_application_profile("profile_3", profile, lab.settings);
      });
}

void BM_ProfileDialogReadInALabsFile(benchmark::State& state) {
  LabFile& lab = lab_file();
  in_turn(
      state,
      [&] {
        if (auto shown = load_application_profile_outline("profile_1", lab.settings); !shown.first)
          state.SkipWithError(shown.second.c_str());
      },
      [&] { benchmark::DoNotOptimize(load_application_profile("profile_1", lab.settings)); }, 0);
}

// One calibrated record's gain change, saved into the lab's file and into a
// file of that record alone, in turn.
void BM_SaveIntoALabsFile(benchmark::State& state) {
  LabFile& lab = lab_file();
  ScratchDir alone_dir;
  const fs::path alone = alone_dir / SETTINGS_FILE_NAME;
  Dict record = cx3_record(true, 10);
  save_camera_record(alone, "CX3-100", record);
  int gain = 100;
  in_turn(
      state,
      [&] {
        record.at("camera_settings").as_dict().set("gain", ++gain);
        save_camera_record(lab.settings, "CX3-100", record);
      },
      [&] { save_camera_record(alone, "CX3-100", record); }, 3.0);
  state.counters["file_MB"] = double(fs::file_size(lab.settings)) / 1e6;
}

// 200 saves of one calibrated record, new planes each time, into a file
// beside a default record; the file's size beside a copy rebuilt afresh
// from what it holds.
void BM_SizeAfter200Saves(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir;
    const fs::path file = dir / SETTINGS_FILE_NAME, fresh = dir / "fresh.h5";
    save_camera_record(file, "CX3-0002", cx3_record(false, 2));
    for (uint32_t i = 0; i < 200; ++i) save_camera_record(file, "CX3-0001", cx3_record(true, 1000 + 3 * i));
    for (const auto& [serial, record] : load_settings_file(file).settings)
      save_camera_record(fresh, serial, record.as_dict());
    const double size = double(fs::file_size(file)), fresh_size = double(fs::file_size(fresh));
    state.SetIterationTime(1);
    state.counters["file_MB"] = size / 1e6;
    state.counters["fresh_MB"] = fresh_size / 1e6;
    state.counters["ratio"] = size / fresh_size;
    state.counters["goal"] = 1.5;
  }
}

// ---- every stored value read once

// An object of a file and the names of its attributes, listed before any
// timed read.
struct StoredObject {
  std::string path;
  std::string entry;  // "CX3-100", "applications/profile_0"; "" for the root and the profiles group
  bool dataset = false;
  std::vector<std::string> attributes;
};

std::string entry_of(const std::string& path) {
  // "/CX3-100/pp_settings/..." -> "CX3-100"; "/applications/p/..." -> "applications/p".
  const size_t first = path.find('/', 1);
  const std::string top = path.substr(1, first == std::string::npos ? std::string::npos : first - 1);
  if (top != APPLICATIONS_GROUP_NAME) return top;
  if (first == std::string::npos) return "";
  const size_t second = path.find('/', first + 1);
  return path.substr(1, second == std::string::npos ? std::string::npos : second - 1);
}

H5Id open_read_only(const fs::path& file) {
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST);
  H5Id h5(H5Fopen(file.c_str(), H5F_ACC_RDONLY, fapl));
  if (!h5.valid()) throw std::runtime_error("cannot open " + file.string());
  return h5;
}

std::vector<StoredObject> stored_objects(const fs::path& file) {
  H5Id h5 = open_read_only(file);
  std::vector<StoredObject> out{{"/", "", false, {}}};
  H5Ovisit2(
      h5, H5_INDEX_NAME, H5_ITER_INC,
      [](hid_t, const char* name, const H5O_info_t* info, void* data) -> herr_t {
        auto& list = *static_cast<std::vector<StoredObject>*>(data);
        if (std::strcmp(name, ".") != 0) {
          const std::string path = std::string("/") + name;
          list.push_back({path, entry_of(path), info->type == H5O_TYPE_DATASET, {}});
        }
        return 0;
      },
      &out, H5O_INFO_BASIC);
  for (StoredObject& o : out) {
    H5Id obj(H5Oopen(h5, o.path.c_str(), H5P_DEFAULT));
    hsize_t idx = 0;
    H5Aiterate2(
        obj, H5_INDEX_NAME, H5_ITER_INC, &idx,
        [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
          static_cast<std::vector<std::string>*>(data)->emplace_back(name);
          return 0;
        },
        &o.attributes);
  }
  return out;
}

// Reads every text and array of `objects` (all of `file`, or those of one
// entry) once through HDF5, each into a new buffer that is kept until all
// are read, as a load keeps what it read; with `kept` the texts are handed
// over ("<object>/<attribute>" -> text). The bytes read per entry.
std::map<std::string, double> read_once(const fs::path& file, const std::vector<StoredObject>& objects,
                                        const std::string& only_entry = {},
                                        std::map<std::string, std::string>* kept = nullptr) {
  H5Id h5 = open_read_only(file);
  std::map<std::string, double> bytes;
  std::map<std::string, std::string> texts;
  std::vector<std::vector<double>> arrays;
  H5Id vlen(H5Tcopy(H5T_C_S1));
  H5Tset_size(vlen, H5T_VARIABLE);
  for (const StoredObject& o : objects) {
    if (!only_entry.empty() && o.entry != only_entry) continue;
    H5Id obj(H5Oopen(h5, o.path.c_str(), H5P_DEFAULT));
    double& read = bytes[o.entry];
    for (const std::string& name : o.attributes) {
      H5Id attr(H5Aopen(obj, name.c_str(), H5P_DEFAULT));
      H5Id type(H5Aget_type(attr)), space(H5Aget_space(attr));
      const auto n = size_t(std::max<hssize_t>(H5Sget_simple_extent_npoints(space), 0));
      if (n == 0) continue;
      if (H5Tis_variable_str(type) > 0) {
        std::vector<char*> pointers(n);
        H5Aread(attr, vlen, pointers.data());
        std::string& text = texts[o.path + "/" + name];
        for (char* t : pointers) {
          text += t ? t : "";
          H5free_memory(t);
        }
        read += double(text.size());
      } else {
        std::string& text = texts[o.path + "/" + name] = std::string(n * H5Tget_size(type), '\0');
        H5Aread(attr, type, text.data());
        read += double(text.size());
      }
    }
    if (o.dataset) {
      H5Id space(H5Dget_space(obj));
      std::vector<double>& values =
          arrays.emplace_back(size_t(std::max<hssize_t>(H5Sget_simple_extent_npoints(space), 0)));
      if (!values.empty()) H5Dread(obj, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
      read += double(values.size() * sizeof(double));
    }
  }
  if (kept) *kept = std::move(texts);
  return bytes;
}

constexpr const char* kCheckPeak = "--check-peak";

// In a fresh image of this program: the start-up check of `file`, as the
// program's helper runs it. Prints its outcome and the peak memory of the
// child that read the file through, in kB.
int check_peak(const char* file) {
  const SettingsFileCheck check = check_settings_file(file, std::chrono::minutes(10));
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("%d %ld\n", int(check.outcome), children.ru_maxrss);
  return 0;
}

struct CheckRun {
  double seconds = 0;
  double peak_mb = 0;
  bool readable = false;
};

CheckRun run_check(const fs::path& file) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string name = "bench_settings", flag = kCheckPeak, path = file.string();
  char* argv[] = {name.data(), flag.data(), path.data(), nullptr};
  const auto t = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("cannot start the check");
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;)
    if (n > 0) said.append(buf, size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  CheckRun run;
  run.seconds = seconds_since(t);
  int outcome = -1;
  long peak_kb = 0;
  if (std::sscanf(said.c_str(), "%d %ld", &outcome, &peak_kb) == 2) {
    run.readable = outcome == int(SettingsFileCheck::Outcome::Readable);
    run.peak_mb = double(peak_kb) / 1024.0;
  }
  return run;
}

// Each iteration: the floor, the check, the load, then the profile
// operations with what each is held against, all in the same iteration.
void BM_ReadOnceInALabsFile(benchmark::State& state) {
  LabFile& lab = lab_file();
  // A copy brought in from elsewhere: a new inode, never checked.
  ScratchDir copy_dir;
  const fs::path copied = copy_dir / SETTINGS_FILE_NAME;
  fs::copy_file(lab.settings, copied);
  const std::vector<StoredObject> objects = stored_objects(copied), lab_objects = stored_objects(lab.settings);
  const Dict record = cx3_record(true, 13);
  const Dict profile = calibrated_profile("CX3-103", record);
  ScratchDir alone_dir;
  const fs::path alone = alone_dir / SETTINGS_FILE_NAME;
  const std::string loaded_profile = std::string(APPLICATIONS_GROUP_NAME) + "/profile_2";
  // Its JSON texts.
  const std::string group = "/" + loaded_profile;
  const std::vector<std::string> json_texts{group + "/camera_serials", group + "/app_settings",
                                            group + "/session_0/camera_settings", group + "/session_0/pp_settings"};

  // Untimed, once: the first reads of a run meet memory the system has not
  // handed out yet, which on some virtual machines costs more than the reads.
  benchmark::DoNotOptimize(load_settings_file(copied));

  struct Sums {
    double floor = 0, check = 0, load = 0, peak_mb = 0, largest_entry_mb = 0;
    double profile_load = 0, profile_floor = 0, profile_parse = 0;
    double profile_save = 0, save_bare = 0, rename = 0, copy = 0;
  } sum;
  // Runs `steps` in turn, in reverse order every other iteration, so that no
  // step always meets the memory or caches another one leaves.
  int turn = 0;
  const auto in_order = [&](std::vector<std::function<void()>> steps) {
    if (turn % 2) std::reverse(steps.begin(), steps.end());
    for (const auto& step : steps) step();
  };
  const auto timed = [](double& sum, const std::function<void()>& step) {
    return [&sum, step] {
      const auto t = Clock::now();
      step();
      sum += seconds_since(t);
    };
  };
  for (auto _ : state) {
    const double floor_before = sum.floor;
    in_order({timed(sum.floor,
                    [&] {
                      for (const auto& [entry, n] : read_once(copied, objects))
                        sum.largest_entry_mb = std::max(sum.largest_entry_mb, n / (1 << 20));
                    }),
              [&] {
                const CheckRun check = run_check(copied);
                if (!check.readable) state.SkipWithError("the copy was not found readable");
                sum.check += check.seconds;
                sum.peak_mb = std::max(sum.peak_mb, check.peak_mb);
              },
              timed(sum.load, [&] { benchmark::DoNotOptimize(load_settings_file(copied)); })});
    in_order({timed(sum.profile_load,
                    [&] {
                      if (!load_application_profile(fs::path(loaded_profile).filename(), lab.settings).first)
                        state.SkipWithError("no profile load");
                    }),
              // The texts read once, then parsed, as a load does.
              [&] {
                std::map<std::string, std::string> texts;
                timed(sum.profile_floor, [&] { read_once(lab.settings, lab_objects, loaded_profile, &texts); })();
                timed(sum.profile_parse, [&] {
                  std::vector<Value> parsed;
                  for (const std::string& text : json_texts) parsed.push_back(json_loads(texts.at(text)));
                })();
              }});
    in_order({timed(sum.profile_save,
                    [&] {
                      if (!save_application_profile("profile_3", profile, lab.settings).first)
                        state.SkipWithError("no profile save");
                    }),
              timed(sum.save_bare, [&] {
                benchmark::DoNotOptimize(profile_texts(profile));
                save_camera_record(alone, "CX3-103", record);
              })});
    ++turn;

    auto t = Clock::now();
    if (!rename_application_profile("profile_4", "profile_4_renamed", lab.settings).ok)
      state.SkipWithError("no rename");
    sum.rename += seconds_since(t);
    rename_application_profile("profile_4_renamed", "profile_4", lab.settings);

    t = Clock::now();
    if (!copy_application_profile("profile_1", "profile_1_copy", lab.settings).ok) state.SkipWithError("no copy");
    sum.copy += seconds_since(t);
    delete_application_profile("profile_1_copy", lab.settings);
    state.SetIterationTime(sum.floor - floor_before);
  }
  const double n = double(state.iterations());
  const auto ms = [&](double s) { return s / n * 1e3; };
  state.counters["floor_ms"] = ms(sum.floor);
  state.counters["check_ratio"] = sum.check / sum.floor;
  state.counters["check_peak_MB"] = sum.peak_mb;
  state.counters["load_ratio"] = sum.load / sum.floor;
  const double profile_bare = sum.profile_floor + sum.profile_parse;
  state.counters["profile_load_ratio"] = sum.profile_load / profile_bare;
  state.counters["profile_save_ratio"] = sum.profile_save / sum.save_bare;
  state.counters["rename_ratio"] = sum.rename / sum.profile_load;
  state.counters["copy_ratio"] = sum.copy / sum.profile_load;
  const auto line = [](const char* what, double ours_ms, double bare_ms, double goal, const char* against) {
    const double ratio = ours_ms / bare_ms;
    std::printf("  %-22s %9.0f ms  %5.2fx %s (goal %.1fx)%s\n", what, ours_ms, ratio, against, goal,
                ratio <= goal ? "" : "  over the goal");
  };
  std::printf("\nEvery value of the lab's file read once (%s, %.0f iterations):\n",
              fs::path(lab.settings).filename().c_str(), n);
  std::printf("  %-22s %9.0f ms\n", "floor", ms(sum.floor));
  line("start-up check", ms(sum.check), ms(sum.floor), 2.0, "the floor");
  const double peak_goal = sum.largest_entry_mb + 100;
  std::printf("  %-22s %9.0f MB  (goal under %.0f MB: the largest entry, %.0f MB, plus 100)%s\n",
              "check's peak memory", sum.peak_mb, peak_goal, sum.largest_entry_mb,
              sum.peak_mb < peak_goal ? "" : "  over the goal");
  line("load_settings_file", ms(sum.load), ms(sum.floor), 1.5, "the floor");
  line("profile load", ms(sum.profile_load), ms(profile_bare), 1.5, "its texts' floor and parsing");
  line("profile save", ms(sum.profile_save), ms(sum.save_bare), 2.0, "encoding plus a record's save");
  line("profile rename", ms(sum.rename), ms(sum.profile_load), 2.0, "a profile load");
  line("profile copy", ms(sum.copy), ms(sum.profile_load), 2.0, "a profile load");
}

}  // namespace

BENCHMARK(BM_SaveIntoALabsFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SizeAfter200Saves)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CameraChoiceInALabsFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ProfileLoadInALabsFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProfileDialogReadInALabsFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProfileSaveOrDeleteInALabsFile)
    ->ArgName("delete")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_CheckSettingsFile)
    ->ArgNames({"others", "read"})
    ->Args({0, 1})
    ->Args({10, 1})
    ->Args({10, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_SaveBeside10Records)
    ->ArgNames({"others_calibrated", "record_calibrated"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_LoadFullRecord)->ArgName("calibrated")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SubmitToSaveQueue)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_ReadOnceInALabsFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kCheckPeak) == 0) return check_peak(argv[2]);
  bench::own_temp_folder();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
