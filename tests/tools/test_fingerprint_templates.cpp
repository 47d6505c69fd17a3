/*
 * Checks the template codec in memory first, then the files and folders built on it. A fixed
 * record and its bytes are encoded and decoded both ways, and later tests reuse them as valid
 * input, cut them short or repeat them. The file tests each work in their own temporary folder and
 * look at the bytes, the directory entries and the error type after a write. Loading a folder
 * joins the parts: files are decoded, tags are split into name and id, and unusable entries are
 * logged and skipped.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/errors.hpp"
#include "support/log_capture.hpp"
#include "tools/fingerprint_templates.hpp"

namespace pelorix::fingerprint_templates {
namespace {

using qlk_fpmatch::MinutiaeInfo;

// Takes two hex digits per byte and stops at the terminator, so a last unpaired digit would be
// dropped. The bytes go into a std::string because encoded records contain zero bytes, which a C
// string would end at.
std::string bytes_of(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// [(10000, 'a-1'), [{'x': 1, 'y': 300, 't': -2, 'q': 70000}]], as this writer
// emits it; Python's pickle.loads reads it back as that object.
const TemplateRecord kRecord{{10000, "a-1"}, {MinutiaeInfo{1, 300, -2, 70000}}};
const char* const kGolden =
    "80045d284d10278c03612d31865d287d288c01784b018c01794d2c018c01744afeffffff8c01714a70110100"
    "7565652e";
// The same object as Python's pickle.dumps(..., protocol=4) writes it: with a
// frame, memo entries and a single append.
const char* const kPythonWritten =
    "80049536000000000000005d94284d10278c03612d319486945d947d94288c0178944b018c0179944d2c018c"
    "0174944afeffffff8c0171944a701101007561652e";

// Owns one folder for the length of a test. The random number and process id in the name keep
// parallel runs apart, and the destructor also runs when an ASSERT leaves the test early.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    path = std::filesystem::temp_directory_path() /
           ("pelorix_fp_" + std::to_string(std::random_device{}()) + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(const std::string& name, const std::string& bytes) const {
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // the caller goes on.
    std::ofstream(path / name, std::ios::binary) << bytes;
  }
};

TEST(FingerprintTemplateCodec, GoldenRecordBothWays) {
  EXPECT_EQ(encode_record(kRecord), bytes_of(kGolden));
  EXPECT_EQ(decode_records(bytes_of(kGolden)), std::vector<TemplateRecord>{kRecord});
  EXPECT_EQ(decode_records(bytes_of(kPythonWritten)), std::vector<TemplateRecord>{kRecord});
  // An empty minutiae list is written as the bare list.
  EXPECT_EQ(encode_record({{10000, "a-1"}, {}}), bytes_of("80045d284d10278c03612d31865d652e"));
}

TEST(FingerprintTemplateCodec, IntegerAndTextWidths) {
  // The text is 300 + 1 + 2 + 2 = 305 bytes, more than a one-byte length can hold. The minutiae
  // values sit on both sides of the width limits: 255 and 256, 65535 and 65536, then a negative
  // number and the two int32 ends.
  const TemplateRecord wide{{70000, std::string(300, 'n') + "-\xc3\xa9" + "-5"},
                            {{0, 255, 256, 65535}, {65536, -1, INT32_MIN, INT32_MAX}}};
  const std::string bytes = encode_record(wide);
  EXPECT_EQ(bytes.substr(4, 5), bytes_of("4a70110100"));  // 70000 needs BININT
  // The number before it takes bytes 4 to 8, one opcode and four value bytes, so the text's opcode
  // is byte 9.
  EXPECT_EQ(uint8_t(bytes[9]), 'X');                      // a text of 300+ bytes: BINUNICODE
  EXPECT_EQ(decode_records(bytes), std::vector<TemplateRecord>{wide});
  // 2^40 does not fit in 32 bits and must raise an error, not be cut to its low bits.
  EXPECT_THROW(encode_record({{int64_t(1) << 40, "a-1"}, {}}), ValueError);
}

TEST(FingerprintTemplateCodec, RefusesWhatIsNotARecord) {
  const std::string good = bytes_of(kGolden);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"protocol 3", bytes_of("80035d652e")},
      {"protocol 5", bytes_of("80055d652e")},
      {"no protocol opcode", bytes_of("5d652e")},
      {"a global (code)", bytes_of("8004636f730a73797374656d0a2e")},
      {"reduce", bytes_of("80045d2852652e")},
      {"memo lookup", bytes_of("80045d94680065652e")},
      {"a float", bytes_of("80045d2847400000000000000065652e")},
      {"record of one value", bytes_of("80045d284b01652e")},
      {"key of (text, number)", bytes_of("80045d288c01614b01865d652e")},
      {"minutia without q", bytes_of("80045d284b018c0161865d287d288c01784b018c01794b018c01744b017565652e")},
      {"minutia value as text",
       bytes_of("80045d284b018c0161865d287d288c01784b018c01794b018c01744b018c01718c017a7565652e")},
      {"dict key not a text", bytes_of("80045d284b018c0161865d287d284b014b017565652e")},
      {"odd items", bytes_of("80045d284b018c0161865d287d288c01787565652e")},
      {"appends without mark", bytes_of("80045d652e")},
      {"two values at stop", bytes_of("80045d5d2e")},
      {"mark left open", bytes_of("80045d282e")},
      {"bad UTF-8", bytes_of("80045d284b018c02ff61865d652e")},
      {"text past the end", bytes_of("80045d284b018c10612d31")},
      {"nested too deep", bytes_of("80045d285d285d285d285d6565656565652e")},
      {"trailing byte", good + "\x2e"},
  };
  for (const auto& c : cases) EXPECT_THROW(decode_records(c.bytes), ValueError) << c.what;
  // Every cut of a good record is refused.
  for (size_t n = 1; n < good.size(); ++n) EXPECT_THROW(decode_records(good.substr(0, n)), ValueError) << n;
}

TEST(FingerprintTemplateFiles, MultiRecordFileRoundTrip) {
  TempFolder dir;
  std::vector<TemplateRecord> records;
  // Record n holds n copies of one minutia, so the file mixes an empty list with lists of one and
  // two.
  for (int n = 0; n < 3; ++n)
    records.push_back({{10000 + n, "guest-7"}, std::vector<MinutiaeInfo>(size_t(n), {n, 2 * n, 0, 90})});
  write_template_file(dir.path / "guest-7.pkl", records);
  EXPECT_EQ(read_template_file(dir.path / "guest-7.pkl"), records);
  EXPECT_EQ(dir.read("guest-7.pkl"),
            encode_record(records[0]) + encode_record(records[1]) + encode_record(records[2]));
  // Writing again replaces the whole file; no temporary is left.
  write_template_file(dir.path / "guest-7.pkl", {records[2]});
  EXPECT_EQ(read_template_file(dir.path / "guest-7.pkl"), std::vector<TemplateRecord>{records[2]});
  // A value-initialised directory_iterator is the end, so the distance is the number of entries in
  // the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(FingerprintTemplateFiles, FailedWriteKeepsTheOldFile) {
  TempFolder dir;
  write_template_file(dir.path / "p-1.pkl", {kRecord});
  const std::string old = dir.read("p-1.pkl");

  // A write that fails part-way (the file size limit).
  struct sigaction ignore{}, previous{};
  // SIGXFSZ ends the process by default. Ignored, it turns a write over the limit into an ordinary
  // error that the writer can report, so this has to come before the limit is lowered.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit drops; with the hard limit untouched, the process may raise it again. One
  // golden record is 48 bytes and fits in 64, while the twenty written below need 960.
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  std::vector<TemplateRecord> many(20, kRecord);
  EXPECT_THROW(write_template_file(dir.path / "p-1.pkl", many), OSError);
  // EXPECT_THROW carries on after a mismatch, so these process-wide settings are restored either
  // way. The limit goes back first, so no write meets the small limit with the default signal
  // action in force.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(dir.read("p-1.pkl"), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "temporary left";

  // A missing folder fails without creating anything.
  EXPECT_THROW(write_template_file(dir.path / "missing" / "p-1.pkl", {kRecord}), OSError);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));
}

TEST(FingerprintTemplateFiles, SymlinkIsReplacedNotFollowed) {
  TempFolder dir;
  dir.write("victim", "keep me");
  // Opening p-1.pkl for writing in place would go through this link and overwrite victim.
  std::filesystem::create_symlink(dir.path / "victim", dir.path / "p-1.pkl");
  write_template_file(dir.path / "p-1.pkl", {kRecord});
  EXPECT_EQ(dir.read("victim"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path / "p-1.pkl"));
  EXPECT_EQ(read_template_file(dir.path / "p-1.pkl"), std::vector<TemplateRecord>{kRecord});
}

TEST(FingerprintTemplateFiles, ListingOrderAndMissingFolder) {
  TempFolder dir;
  // Expected order is by byte value: 'B' sorts before 'a', and a-10 before a-2 because '1' is less
  // than '2'. The extension must match in case, so c-3.PKL is left out.
  for (const char* name : {"b-1.pkl", "B-2.pkl", "notes.txt", "c-3.PKL", "a-10.pkl", "a-2.pkl"})
    dir.write(name, "");
  EXPECT_EQ(list_template_files(dir.path),
            (std::vector<std::string>{"B-2.pkl", "a-10.pkl", "a-2.pkl", "b-1.pkl"}));
  EXPECT_TRUE(list_template_files(dir.path / "missing").empty());
}

TEST(FingerprintTemplateFiles, TagsSplitIntoNameAndId) {
  EXPECT_EQ(person_tag("Test User", 42), "Test User-42");
  EXPECT_EQ(person_tag("x", -5), "x--5");
  using P = std::pair<std::string, int64_t>;
  EXPECT_EQ(split_person_tag("Test User-42"), P("Test User", 42));
  EXPECT_EQ(split_person_tag("a-b-7"), P("a-b", 7));
  // Splitting at the last dash alone would give "x-" and 5; the dash before it is the separator
  // and the last one is the sign.
  EXPECT_EQ(split_person_tag("x--5"), P("x", -5));
  // A lone dash is the separator, so the name is empty and the id is 3, not -3.
  EXPECT_EQ(split_person_tag("-3"), P("", 3));
  EXPECT_EQ(split_person_tag("nameless"), std::nullopt);
  EXPECT_EQ(split_person_tag("a-"), std::nullopt);
  EXPECT_EQ(split_person_tag("a-1x"), std::nullopt);
}

TEST(FingerprintTemplateFiles, FeatureMapSkipsForeignFiles) {
  TempFolder dir;
  test_support::LogCapture log;
  write_template_file(dir.path / "ada-1.pkl",
                      {{{10000, "ada-1"}, {{1, 2, 3, 4}}}, {{10001, "ada-1"}, {}}, {{10002, "ada-1"}, {{5, 6, 7, 8}}}});
  write_template_file(dir.path / "bo-2.pkl", {{{10000, "bo-2"}, {{9, 9, 9, 9}}}});
  // Decodes without error, but its tag has no number to split off, so the warning checked below
  // names the tag.
  write_template_file(dir.path / "odd.pkl", {{{10000, "no id"}, {{1, 1, 1, 1}}}});
  // Keeps 20 of the 48 bytes, which ends inside the record.
  dir.write("broken.pkl", bytes_of(kGolden).substr(0, 20));
  dir.write("foreign.pkl", bytes_of("8004636f730a73797374656d0a2e"));
  const qlk_fpmatch::FeatureMap people = load_feature_map(dir.path, log::get("Pelorix"));
  ASSERT_EQ(people.size(), 2u);
  // The key is id first, then name, the reverse of the order in the tag.
  const auto& ada = people.at({1, "ada"});
  // An ASSERT, since ada[1] below would be out of range with fewer captures. Index 1 is the record
  // numbered 10002, as the empty 10001 takes no place.
  ASSERT_EQ(ada.size(), 2u) << "the capture without minutiae adds nothing";
  EXPECT_EQ(ada[1], (std::vector<MinutiaeInfo>{{5, 6, 7, 8}}));
  EXPECT_EQ(people.at({2, "bo"}).size(), 1u);
  EXPECT_EQ(log.count("WARNING", "broken.pkl"), 1u);
  EXPECT_EQ(log.count("WARNING", "foreign.pkl"), 1u);
  EXPECT_EQ(log.count("WARNING", "no id"), 1u);
  EXPECT_TRUE(load_feature_map(dir.path / "missing", log::get("Pelorix")).empty());
}

TEST(FingerprintTemplateFiles, FolderFollowsTheImageFolderUnlessSet) {
  EXPECT_EQ(template_folder().filename(), "fp_data");
  EXPECT_EQ(template_folder().parent_path().filename(), "qlk_fingerprint");
  set_template_folder(std::filesystem::path("/tmp/elsewhere"));
  EXPECT_EQ(template_folder(), "/tmp/elsewhere");
  // The override outlives the test body, so clearing it also keeps later tests in this process on
  // the default folder.
  set_template_folder(std::nullopt);
  EXPECT_EQ(template_folder().filename(), "fp_data");
}

}  // namespace
}  // namespace pelorix::fingerprint_templates
