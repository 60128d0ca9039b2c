/*
 * Stores, loads and deletes whole texts under an identifier, leaving their form to the caller.
 * Write, Read and Remove take their path from PathOf, which does not check the id, so an id from
 * outside has to pass IsId first. RemoveLeftovers works from the names it finds in the folder
 * instead.
 */
#include "internal/storage/import_log.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "internal/ascii/ascii.h"
#include "internal/storage/data_file.h"
#include "internal/storage/json_file_store.h"

namespace storage {

std::string ImportLogs::NewId() { return GenerateUUID(); }

bool ImportLogs::IsId(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    // Lowercasing turns 'A' into 'a', so an uppercase digit fails here while '7' and 'a' pass.
    if (!ascii::IsHexDigit(c) || ascii::ToLower(c) != c) return false;
  }
  return true;
}

std::string ImportLogs::RecordDigest(std::string_view encoded) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(encoded.data(), encoded.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    std::abort();  // SHA-256 is always there; without it nothing could be compared
  }
  return ascii::HexString(std::span<const unsigned char>(digest, size));
}

std::string ImportLogs::PathOf(std::string_view id) const {
  return folder_ + "/" + std::string(id) + ".json";
}

Status ImportLogs::Write(std::string_view id, std::string_view text) const {
  DataFileWriter writer(PathOf(id));
  if (Status s = writer.Open(); !s.ok()) return s;
  if (Status s = writer.Append(text); !s.ok()) return s;
  // Flushed before Commit renames it, so the log's name does not come to stand for unwritten text.
  if (Status s = writer.Sync(); !s.ok()) return s;
  FileIdentity identity;
  return writer.Commit(&identity);
}

Status ImportLogs::Read(std::string_view id, std::string* text) const {
  FileIdentity identity;
  const std::string path = PathOf(id);
  if (Status s = ReadDataFile(path, &identity, text); !s.ok()) return s;
  // ReadDataFile succeeds on a missing file and tells of it through exists.
  if (!identity.exists) return Status::NotFound("no import " + std::string(id));
  return Status::OK();
}

Status ImportLogs::Remove(std::string_view id) const {
  const std::string path = PathOf(id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path, errno);
  return Status::OK();
}

void ImportLogs::RemoveLeftovers() const {
  // Given error, a folder that cannot be opened yields no entries instead of throwing.
  std::error_code error;
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    const std::size_t mark = name.find(".json.tmp-");
    // Adding 5 keeps ".json": "ab.json.tmp-x" has its mark at 2 and gives "ab.json".
    if (mark != std::string::npos) logs.push_back(folder_ + "/" + name.substr(0, mark + 5));
  }
  for (const std::string& log : logs) RemoveLeftoverTemporaryFiles(log);
}

}  // namespace storage
