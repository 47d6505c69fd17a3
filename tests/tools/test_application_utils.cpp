#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "common/errors.hpp"
#include "hdf5_inspect.hpp"
#include "settings_fixtures.hpp"
#include "tools/application_utils.hpp"
#include "tools/json_text.hpp"
#include "tools/settings_file/settings_file.hpp"

using namespace pelorix;
using namespace pelorix::test_support;
namespace fs = std::filesystem;

// ---- JSON text ------------------------------------------------------------------

TEST(JsonText, WritesWhatPythonsJsonDumpsWrites) {
  const double inf = std::numeric_limits<double>::infinity();
  cv::Mat rgb(1, 2, CV_8UC3);
  for (int i = 0; i < 6; ++i) rgb.data[i] = uchar(i + 1);
  const cv::Mat u16 = (cv::Mat_<uint16_t>(2, 2) << 1, 2, 3, 1023);
  const std::pair<Value, const char*> cases[] = {
      {Dict{{"a", 1}, {"b", 2.0}, {"c", List{1, 2.5, Value(), true, false}}, {"d", Dict{}}, {"e", List{}}},
       R"({"a": 1, "b": 2.0, "c": [1, 2.5, null, true, false], "d": {}, "e": []})"},
      {List{std::nan(""), inf, -inf, 1e-06, 3.45e-06, 1e16, -0.0, 123456789.123, 1e22, 0.1 + 0.2},
       "[NaN, Infinity, -Infinity, 1e-06, 3.45e-06, 1e+16, -0.0, 123456789.123, 1e+22, 0.30000000000000004]"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n\t\"\\/\x01\x7f\b\f\r",
       R"("\u00e9\u20ac\ud83d\ude00\n\t\"\\/\u0001\u007f\b\f\r")"},
      {Dict{{"z", 1}, {"a", Dict{{"y", "x"}}}}, R"({"z": 1, "a": {"y": "x"}})"},
      {cv::Mat(1, 1, CV_32F, cv::Scalar(0.1)), "[[0.10000000149011612]]"},
      {u16, "[[1, 2], [3, 1023]]"},
      {cv::Mat(0, 2, CV_32S), "[]"},
      {rgb, "[[[1, 2, 3], [4, 5, 6]]]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_dumps(value), text);

  try {
    json_dumps(Dict{{"noise_power", std::complex<double>(0.1, 5)}});
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type complex is not JSON serializable");
  }
  EXPECT_THROW(json_dumps("bad \xff byte"), ValueError);
}

TEST(JsonText, ReadsWhatPythonsJsonLoadsReads) {
  const Value v = json_loads(R"( {"a": 1, "b": 1.0, "c": 1E5, "d": -0, "e": [NaN, Infinity, -Infinity],
    "f": "\u00e9\ud83d\ude00\n", "g": null, "h": true, "a": 3, "i": [1e400, 1e-400]} )");
  ASSERT_TRUE(v.is_dict());
  const Dict& d = v.as_dict();
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  EXPECT_TRUE(same_value(d.at("a"), 3));
  EXPECT_TRUE(same_value(d.at("b"), 1.0));
  EXPECT_TRUE(same_value(d.at("c"), 100000.0));
  EXPECT_TRUE(same_value(d.at("d"), 0));
  const List& special = d.at("e").as_list();
  EXPECT_TRUE(std::isnan(special[0].as_float()));
  EXPECT_EQ(special[1].as_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(special[2].as_float(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.at("f").as_string(), "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_TRUE(d.at("g").is_none());
  EXPECT_TRUE(same_value(d.at("i"), List{std::numeric_limits<double>::infinity(), 0.0}));
  // A lone surrogate survives a round trip, as in Python.
  EXPECT_EQ(json_dumps(json_loads(R"("\ud800")")), R"("\ud800")");
  const Value record = as_stored(make_cx3_record(1).at("camera_settings"));
  EXPECT_TRUE(same_value(json_loads(json_dumps(record)), record));

  const std::pair<const char*, const char*> errors[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1, 2", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a": 1,})", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\n[\n1,]", "Expecting value: line 3 column 3 (char 5)"},
      {R"("a\qb")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {R"("\u12G4")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"[01]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
  };
  for (const auto& [text, message] : errors) {
    try {
      json_loads(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
  }
  EXPECT_THROW(json_loads(std::string(2000, '[')), ValueError);
}

// ---- profiles -------------------------------------------------------------------------

namespace {

class Profiles : public ::testing::Test {
 protected:
  // Edits the settings file directly, as another tool would.
  void edit(const std::function<void(hid_t root)>& fn) {
    edit_settings_file(path, [&](hid_t root) {
      fn(root);
      return true;
    });
  }

  ScratchDir dir;
  fs::path path = dir / "sub" / SETTINGS_FILE_NAME;
};

const Dict kSession0{{"serial", "CX3-1"},
                     {"camera_settings", Dict{{"gain", 100}, {"pixel_size", 3.45e-06}}},
                     {"pp_settings", Dict{{"basic", Dict{{"rgb_image_size", int_pair(800, 800)}}}}},
                     {"ignored", 1}};

}  // namespace

TEST_F(Profiles, AProfileRoundTripsThroughItsJsonText) {
  const Dict settings{
      {"app_id", "simple_capture"},
      {"camera_serials", List{"CX3-1", "SIM-2"}},
      {"sessions", List{kSession0, Dict{{"serial", "SIM-2"}}}},
      {"app_settings", Dict{{"display", Dict{{"rotateMono", 90}, {"flipRGBV", true}}},
                            {"threshold", std::nan("")},
                            {"wb", cv::Mat(2, 2, CV_64F, cv::Scalar(1.5))}}},
      {"unknown_key", "dropped"},
  };
  ASSERT_EQ(save_application_profile("Lab \xc3\xa9 1", settings, path), (SaveResult{true, ""}));

  auto [profile, message] = load_application_profile("Lab \xc3\xa9 1", path);
  ASSERT_TRUE(profile) << message;
  EXPECT_EQ(message, "");
  EXPECT_EQ(profile->keys(), (std::vector<std::string>{"app_id", "camera_serials", "sessions", "app_settings"}));
  const Dict want{
      {"app_id", "simple_capture"},
      {"camera_serials", List{"CX3-1", "SIM-2"}},
      {"sessions", List{Dict{{"serial", "CX3-1"},
                             {"camera_settings", kSession0.at("camera_settings")},
                             {"pp_settings", kSession0.at("pp_settings")}},
                        Dict{{"serial", "SIM-2"}, {"camera_settings", Dict{}}, {"pp_settings", Dict{}}}}},
      {"app_settings", Dict{{"display", Dict{{"rotateMono", 90}, {"flipRGBV", true}}},
                            {"threshold", std::nan("")},
                            {"wb", List{List{1.5, 1.5}, List{1.5, 1.5}}}}},
  };
  EXPECT_TRUE(same_value(*profile, want)) << repr(*profile);
  EXPECT_EQ(profile->at("sessions").as_list()[0].as_dict().keys(),
            (std::vector<std::string>{"serial", "camera_settings", "pp_settings"}));

  // The stored form: scalar UTF-8 text attributes, JSON as json.dumps writes it.
  H5Id file = open_hdf5_file(path, H5Mode::ReadOnly);
  H5Id group = open_hdf5_group(file, "/applications/Lab \xc3\xa9 1");
  for (const char* attr : {"app_id", "created", "camera_serials", "app_settings"})
    EXPECT_EQ(attr_layout(group, attr), "vlen-str-utf8 ()") << attr;
  const Dict raw = SaveAsHDF5::populate_dict_from_hdf5_group(group, Dict{});
  EXPECT_EQ(raw.at("camera_serials").as_string(), R"(["CX3-1", "SIM-2"])");
  EXPECT_EQ(raw.at("app_settings").as_string(),
            R"({"display": {"rotateMono": 90, "flipRGBV": true}, "threshold": NaN, "wb": [[1.5, 1.5], [1.5, 1.5]]})");
  EXPECT_EQ(raw.at("session_0").as_dict().at("camera_settings").as_string(),
            R"({"gain": 100, "pixel_size": 3.45e-06})");
  EXPECT_TRUE(std::regex_match(raw.at("created").as_string(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")))
      << raw.at("created").as_string();
}

TEST_F(Profiles, DefaultsApplyWhenKeysOrAttributesAreMissing) {
  ASSERT_TRUE(save_application_profile("bare", Dict{{"camera_serials", List{}}}, path).first);
  ASSERT_TRUE(save_application_profile("empty_app", Dict{{"app_settings", Dict{}}}, path).first);
  edit([](hid_t root) {
    H5Id apps = open_hdf5_group(root, "applications");
    H5Id g(H5Gcreate2(apps, "foreign", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    // Other tools: byte strings, a numeric serial, session numbers with a gap.
    H5Id fixed = fixed_string_type(16);
    write_raw_attr(g, "app_id", fixed, {}, "viewer\0\0\0\0\0\0\0\0\0\0");
    for (int i : {0, 1, 3}) {
      H5Id s(H5Gcreate2(g, ("session_" + std::to_string(i)).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
      const int64_t serial = 1234 + i;
      write_raw_attr(s, "serial", H5T_NATIVE_INT64, {}, &serial);
    }
    H5Id nothing(H5Gcreate2(apps, "no_attributes", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  });

  auto bare = load_application_profile("bare", path).first;
  ASSERT_TRUE(bare);
  EXPECT_TRUE(same_value(*bare, Dict{{"app_id", "simple_capture"}, {"camera_serials", List{}}, {"sessions", List{}}}));
  auto empty_app = load_application_profile("empty_app", path).first;
  ASSERT_TRUE(empty_app);
  EXPECT_TRUE(same_value(empty_app->at("app_settings"), Dict{}));
  auto none = load_application_profile("no_attributes", path).first;
  ASSERT_TRUE(none);
  EXPECT_TRUE(same_value(*none, *bare));

  auto foreign = load_application_profile("foreign", path).first;
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(same_value(foreign->at("app_id"), "viewer"));
  const List& sessions = foreign->at("sessions").as_list();
  ASSERT_EQ(sessions.size(), 2u);  // session_3 comes after a gap
  EXPECT_TRUE(same_value(sessions[1], Dict{{"serial", "1235"}, {"camera_settings", Dict{}}, {"pp_settings", Dict{}}}));

  H5Id file = open_hdf5_file(path, H5Mode::ReadOnly);
  H5Id bare_group = open_hdf5_group(file, "/applications/bare");
  EXPECT_EQ(SaveAsHDF5::populate_dict_from_hdf5_group(bare_group, Dict{}).at("camera_serials").as_string(), "[]");
  EXPECT_EQ(attr_layout(bare_group, "app_settings"), "absent");
}

// What the rename dialog shows, read without the rest: the chains and their
// step entries, arrays (white-balance planes) left out unparsed, the session
// serials; camera settings and serials are not parsed. Broken brackets in
// what is left out still fail the read.
TEST_F(Profiles, AnOutlineHoldsTheChainsWithoutTheirArrays) {
  const cv::Mat plane(40, 40, CV_64F, cv::Scalar(1.25));
  const Dict pp{{"active", List{"basic", "whiteBalance"}},
                {"basic", Dict{{"rgb_image_size", int_pair(800, 800)}, {"enabled", true}}},
                {"whiteBalance", Dict{{"red_Arr", plane}, {"red_gain", 1.5}, {"notes", List{"a ] } \"quoted\\", "[["}}}}};
  const Dict app{{"camera_settings", Dict{{"gain", 5}}}, {"pp_settings", pp}, {"display_settings", Dict{}}};
  ASSERT_TRUE(save_application_profile(
                  "p", Dict{{"camera_serials", List{"S"}}, {"sessions", List{kSession0, Dict{{"serial", "S"}, {"pp_settings", pp}}}},
                            {"app_settings", app}},
                  path)
                  .first);
  const auto [outline, message] = load_application_profile_outline("p", path);
  ASSERT_TRUE(outline) << message;
  const Dict pp_outline{{"active", List{"basic", "whiteBalance"}},
                        {"basic", Dict{{"rgb_image_size", Value()}, {"enabled", true}}},
                        {"whiteBalance", Dict{{"red_Arr", Value()}, {"red_gain", 1.5}, {"notes", Value()}}}};
  const Dict want{
      {"app_id", "simple_capture"},
      {"camera_serials", Value()},
      {"sessions", List{Dict{{"serial", "CX3-1"},
                             {"camera_settings", Value()},
                             {"pp_settings", Dict{{"basic", Dict{{"rgb_image_size", Value()}}}}}},
                        Dict{{"serial", "S"}, {"camera_settings", Value()}, {"pp_settings", pp_outline}}}},
      {"app_settings", Dict{{"camera_settings", Dict{{"gain", 5}}}, {"pp_settings", pp_outline}, {"display_settings", Dict{}}}},
  };
  EXPECT_TRUE(same_value(*outline, want)) << repr(*outline);

  edit([](hid_t root) {
    H5Id g = open_hdf5_group(root, "applications/p");
    ASSERT_GE(H5Adelete(g, "app_settings"), 0);
    write_vlen_str_attr(g, "app_settings", R"({"pp_settings": {"a": {"x": [[1, 2], [3}}})");
  });
  const auto [broken, why] = load_application_profile_outline("p", path);
  EXPECT_FALSE(broken);
  EXPECT_EQ(why.rfind("Error loading application profile: the stored profile 'p' is damaged: its text "
                      "'app_settings' cannot be read (Expecting ',' delimiter",
                      0),
            0u)
      << why;
}

TEST_F(Profiles, SavingUnderAnExistingNameReplacesTheWholeProfile) {
  ASSERT_TRUE(save_application_profile("p", Dict{{"sessions", List{kSession0, kSession0, kSession0}}}, path).first);
  ASSERT_TRUE(save_application_profile("p", Dict{{"sessions", List{kSession0}}}, path).first);
  auto p = load_application_profile("p", path).first;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("sessions").as_list().size(), 1u);
  H5Id file = open_hdf5_file(path, H5Mode::ReadOnly);
  H5Id group = open_hdf5_group(file, "/applications/p");
  EXPECT_EQ(h5_member_count(group), 1);
}

// A profile saved from a calibrated camera holds its planes as text: saved
// again and again under one name, or deleted and saved anew, it takes the
// same room, and its text reads back as it was.
TEST_F(Profiles, ALargeProfileSavedAgainTakesNoMoreRoom) {
  Dict session = kSession0;
  const std::string plane = std::string(400'000, 'x').append("\u00e9");
  const auto profile = [&](int gain) {
    session.at("camera_settings").as_dict().set("gain", gain);
    session.at("pp_settings").as_dict().set("plane", plane);
    return Dict{{"sessions", List{session}}, {"app_settings", Dict{{"note", std::string(300'000, 'y')}}}};
  };
  ASSERT_TRUE(save_application_profile("p", profile(0), path).first);
  const auto first_size = fs::file_size(path);
  for (int i = 1; i <= 6; ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(delete_application_profile("p", path).first);
    }
    ASSERT_TRUE(save_application_profile("p", profile(i), path).first);
  }
  EXPECT_LT(fs::file_size(path), first_size + first_size / 10);
  const auto loaded = load_application_profile("p", path).first;
  ASSERT_TRUE(loaded);
  const Dict& stored = loaded->at("sessions").as_list()[0].as_dict();
  EXPECT_TRUE(same_value(stored.at("camera_settings"), session.at("camera_settings")));
  EXPECT_TRUE(same_value(stored.at("pp_settings"), session.at("pp_settings")));
}

TEST_F(Profiles, AFailedSaveKeepsTheStoredProfile) {
  ASSERT_TRUE(save_application_profile("p", Dict{{"camera_serials", List{"A"}}}, path).first);
  const SaveResult r = save_application_profile(
      "p", Dict{{"sessions", List{Dict{{"camera_settings", Dict{{"noise", std::complex<double>(1, 2)}}}}}}}, path);
  EXPECT_EQ(r, (SaveResult{false, "Error saving application profile: Object of type complex is not JSON serializable"}));
  auto p = load_application_profile("p", path).first;
  ASSERT_TRUE(p);
  EXPECT_TRUE(same_value(p->at("camera_serials"), List{"A"}));
}

TEST_F(Profiles, MissingFileGroupOrProfileGiveTheirMessages) {
  EXPECT_EQ(load_application_profile("p", path), (LoadResult{std::nullopt, "Settings file does not exist"}));
  EXPECT_EQ(delete_application_profile("p", path), (SaveResult{false, "Settings file does not exist"}));
  EXPECT_TRUE(list_application_profiles(path).empty());
  EXPECT_FALSE(profile_exists("p", path));
  EXPECT_FALSE(fs::exists(path));

  save_camera_record(path, "CX3", Dict{{"camera_settings", Dict{{"gain", 1}}}});
  EXPECT_EQ(load_application_profile("p", path), (LoadResult{std::nullopt, "No applications group in settings"}));
  EXPECT_EQ(delete_application_profile("p", path), (SaveResult{false, "No applications group in settings"}));
  EXPECT_TRUE(list_application_profiles(path).empty());

  ASSERT_TRUE(save_application_profile("b", Dict{}, path).first);
  ASSERT_TRUE(save_application_profile("a", Dict{}, path).first);
  EXPECT_EQ(list_application_profiles(path), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(profile_exists("b", path));
  EXPECT_EQ(load_application_profile("c", path), (LoadResult{std::nullopt, "Profile 'c' not found"}));
  EXPECT_EQ(delete_application_profile("c", path), (SaveResult{false, "Profile 'c' not found"}));

  EXPECT_EQ(delete_application_profile("a", path), (SaveResult{true, ""}));
  EXPECT_EQ(delete_application_profile("b", path), (SaveResult{true, ""}));
  EXPECT_TRUE(list_application_profiles(path).empty());
  // The group stays: the answer is "not found", not "no group".
  EXPECT_EQ(load_application_profile("a", path), (LoadResult{std::nullopt, "Profile 'a' not found"}));
  // The camera record is untouched by the profile operations.
  EXPECT_TRUE(load_camera_record(path, "CX3").has_value());
}

TEST_F(Profiles, BadJsonOrAnUnreadableFileFailsWithTheReason) {
  ASSERT_TRUE(save_application_profile("p", Dict{}, path).first);
  edit([](hid_t root) {
    H5Id g = open_hdf5_group(root, "applications/p");
    write_vlen_str_attr(g, "app_settings", "{bad");
  });
  EXPECT_EQ(load_application_profile("p", path),
            (LoadResult{std::nullopt,
                        "Error loading application profile: the stored profile 'p' is damaged: its text "
                        "'app_settings' cannot be read (Expecting property name enclosed in double quotes: "
                        "line 1 column 2 (char 1))"}));

  write_file_bytes(path, "not an HDF5 file");
  auto [none, message] = load_application_profile("p", path);
  EXPECT_FALSE(none);
  EXPECT_EQ(message.rfind("Error loading application profile: Cannot open HDF5 file", 0), 0u) << message;
  auto [saved, save_message] = save_application_profile("q", Dict{}, path);
  EXPECT_FALSE(saved);
  EXPECT_NE(save_message.find("left unchanged"), std::string::npos) << save_message;
  EXPECT_FALSE(delete_application_profile("p", path).first);
  EXPECT_TRUE(list_application_profiles(path).empty());
}

TEST_F(Profiles, NamesThatWouldLeaveTheGroupAreRefused) {
  ASSERT_TRUE(save_application_profile("kept", Dict{}, path).first);
  for (const char* bad : {"", ".", "..", "a/b", "/applications"}) {
    const auto [ok, message] = save_application_profile(bad, Dict{}, path);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "Error saving application profile: Invalid profile name '" + std::string(bad) +
                           "' in the settings file: " +
                           (std::string(bad).empty() ? "it is empty"
                            : std::string(bad).find('/') != std::string::npos ? "it holds '/'"
                                                                              : "it names a group, not a member"));
    EXPECT_FALSE(load_application_profile(bad, path).first);
    EXPECT_FALSE(delete_application_profile(bad, path).first);
  }
  EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"kept"});
}

// A copy stores the source's texts as they are under the new name, "created"
// new; a rename stores them anew under its name and lets the old one go.
// Each is one save that leaves the file as it was when it cannot be made: a
// taken name or a bad one fails the write; a source that is gone, or whose
// text damage cut, is said as its load says it.
TEST_F(Profiles, ACopyOrARenameStoresTheTextsAnewAndSaysASourceAsItsLoadDoes) {
  using Result = ProfileCopyResult;
  using Operation = Result (*)(const std::string&, const std::string&, const fs::path&);
  const std::pair<const char*, Operation> operations[] = {{"copy", &copy_application_profile},
                                                          {"rename", &rename_application_profile}};
  // Nothing to copy from: no file, then no profiles group.
  for (const auto& [what, operation] : operations) {
    EXPECT_EQ(operation("p", "r", path), (Result{false, "Settings file does not exist", true})) << what;
    save_camera_record(path, "CX3", Dict{});
    EXPECT_EQ(operation("p", "r", path), (Result{false, "No applications group in settings", true})) << what;
    fs::remove(path);
  }

  Dict session = kSession0;
  session.at("pp_settings").as_dict().set("plane", std::string(100'000, 'x'));
  ASSERT_TRUE(save_application_profile("p", Dict{{"camera_serials", List{"CX3-1"}},
                                                 {"sessions", List{session, Dict{{"serial", "SIM-2"}}}},
                                                 {"app_settings", Dict{{"note", std::string(70'000, 'y')}}}},
                                       path)
                  .first);
  ASSERT_TRUE(save_application_profile("other", Dict{}, path).first);
  const auto stored = [&](const std::string& name) {
    H5Id file = open_hdf5_file(path, H5Mode::ReadOnly);
    return SaveAsHDF5::populate_dict_from_hdf5_group(open_hdf5_group(file, "/applications/" + name), Dict{});
  };
  const Dict texts = stored("p");
  const auto expect_texts_anew = [&](const std::string& name) {
    Dict made = stored(name);
    EXPECT_NE(made.at("created"), texts.at("created")) << name;
    made.set("created", texts.at("created"));
    EXPECT_TRUE(same_value(made, texts)) << repr(made);
  };

  EXPECT_EQ(copy_application_profile("p", "p_copy", path), (Result{true, "", false}));
  expect_texts_anew("p_copy");
  EXPECT_TRUE(same_value(stored("p"), texts));
  EXPECT_EQ(rename_application_profile("p", "q", path), (Result{true, "", false}));
  expect_texts_anew("q");
  EXPECT_EQ(list_application_profiles(path), (std::vector<std::string>{"other", "p_copy", "q"}));

  const std::string before = read_file(path);
  const std::pair<Result, Result> refused[] = {
      {copy_application_profile("q", "other", path), {false, "Profile 'other' already exists", false}},
      {rename_application_profile("q", "other", path), {false, "Profile 'other' already exists", false}},
      {copy_application_profile("p", "r", path), {false, "Profile 'p' not found", true}},
      {rename_application_profile("p", "r", path), {false, "Profile 'p' not found", true}},
      {rename_application_profile("q", "a/b", path),
       {false, "Error renaming application profile: Invalid profile name 'a/b' in the settings file: it holds '/'",
        false}},
  };
  for (const auto& [got, want] : refused) EXPECT_EQ(got, want);
  EXPECT_EQ(read_file(path), before);

  edit([](hid_t root) {
    H5Id g = open_hdf5_group(root, "applications/q/session_1");
    ASSERT_GE(H5Adelete(g, "pp_settings"), 0);
    write_vlen_str_attr(g, "pp_settings", R"({"a": [1, 2)");
  });
  const std::string damaged = load_application_profile("q", path).second;
  ASSERT_EQ(damaged.rfind("Error loading application profile: the stored profile 'q' is damaged: its text "
                          "'session_1/pp_settings' cannot be read (",
                          0),
            0u)
      << damaged;
  for (const auto& [what, operation] : operations)
    EXPECT_EQ(operation("q", "r", path), (Result{false, damaged, true})) << what;
  EXPECT_EQ(list_application_profiles(path), (std::vector<std::string>{"other", "p_copy", "q"}));
}
