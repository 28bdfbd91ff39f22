#pragma once
// The file and symbol tables of a reflection service, read from encoded FileDescriptorSets.
// Descriptors are walked on the wire (only names are read), and each file keeps its own
// encoded FileDescriptorProto bytes to be answered as they stand.

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::reflection {

struct DescriptorFile {
  std::string name;
  std::string encoded;  // the FileDescriptorProto as found in its set
};

class DescriptorIndex {
 public:
  // Adds every file of one encoded FileDescriptorSet, in set order. A file whose name is
  // already known is skipped (the first occurrence wins); a symbol defined again points at
  // the later file. Fails when the set does not decode or a file or element has no name;
  // the index is then left as it was.
  std::expected<void, std::string> add_set(std::string_view encoded_set);

  const DescriptorFile* file_by_name(std::string_view name) const;
  const DescriptorFile* file_containing_symbol(std::string_view symbol) const;

  std::span<const DescriptorFile> files() const { return files_; }
  // Full names of every service of the files added, in file order.
  std::span<const std::string> services() const { return services_; }
  size_t symbol_count() const { return symbols_.size(); }

 private:
  std::vector<DescriptorFile> files_;
  std::vector<std::string> services_;
  std::map<std::string, size_t, std::less<>> file_index_;
  std::map<std::string, size_t, std::less<>> symbols_;
};

}  // namespace velmora::reflection
