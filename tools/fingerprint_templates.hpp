// Fingerprint template files: one file "<name>-<id>.pkl" per registered
// person in the folder images/qlk_fingerprint/fp_data of the package. A file
// is a run of records, each one complete pickle stream of protocol 4
// holding [(capture number, person tag), [{"x", "y", "t", "q"}, ...]].
//
// The writer emits the few opcodes that object needs. The reader is
// restricted to the same opcodes (plus the frame, memo and single-append
// opcodes Python's own writer adds to such a record) and to that shape, so
// a file is data and never more: anything else is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "includes/qlk_afis/qlk_fpmatch.hpp"

namespace pelorix::fingerprint_templates {

namespace fs = std::filesystem;

// (capture number, person tag): 10000, 10001, ... and "name-ID".
using RegistrationKey = std::pair<int64_t, std::string>;

struct TemplateRecord {
  RegistrationKey key;
  std::vector<qlk_fpmatch::MinutiaeInfo> minutiae;
  bool operator==(const TemplateRecord&) const = default;
};

// The person tag: the name, "-", the ID in decimal.
std::string person_tag(const std::string& name, int64_t id);
// The template file name of a person tag.
inline std::string template_file_name(const std::string& tag) { return tag + ".pkl"; }
// Splits a tag back into (name, ID) at the "-" before the trailing decimal
// ID; none when the tag has no such ID.
std::optional<std::pair<std::string, int64_t>> split_person_tag(std::string_view tag);

// The template folder: SAVE_IMAGE_PATH/qlk_fingerprint/fp_data, unless a
// folder was set (tests and the harness keep their templates elsewhere).
fs::path template_folder();
void set_template_folder(std::optional<fs::path> folder);

// One record as a protocol-4 stream (PROTO 4 ... STOP).
std::string encode_record(const TemplateRecord& record);
// Every record of a file's bytes; ValueError (naming the offset) for
// anything but a run of well-formed records: other opcodes or protocols,
// another shape, values outside 32 bits, bad UTF-8, truncation.
std::vector<TemplateRecord> decode_records(std::string_view bytes);

// Writes the records as one file: into a new temporary file in the same
// folder, flushed to disk, then renamed over `path`. A failure leaves the old
// file as it was (and no temporary behind); a symlink at `path` is replaced,
// never followed. OSError with the system's text on failure.
void write_template_file(const fs::path& path, const std::vector<TemplateRecord>& records);
// The records of one file; OSError when it cannot be read, ValueError when it
// is not a template file.
std::vector<TemplateRecord> read_template_file(const fs::path& path);

// The file names ("*.pkl", case-sensitive) of the folder in code-point order;
// empty when the folder does not exist.
std::vector<std::string> list_template_files(const fs::path& folder);

// The people of a folder as the matcher takes them: (ID, name) -> one
// minutiae list per capture, from the tags of the records. Files that cannot
// be read or are not template files are skipped with a warning, as are
// records whose tag carries no ID; captures without minutiae add nothing.
qlk_fpmatch::FeatureMap load_feature_map(const fs::path& folder, const log::Logger& logger);

}  // namespace pelorix::fingerprint_templates
