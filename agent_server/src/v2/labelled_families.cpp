/*
 * Turns metric families and shared labels into the wire form of a store request. Protobuf writes a
 * nested message's length ahead of its body, so the constructor works out all lengths first and
 * encode() only writes them out. Metrics of all families lie in one flat list, with their lengths
 * in a parallel list and a count per family to find each family's share again.
 */
#include "agent_server/src/v2/labelled_families.h"

#include <utility>

#include "protocol/runtime/heap_bytes.h"
#include "protocol/runtime/wire.h"

namespace velmora_agent_server::v2::store_metrics {

namespace {

namespace store = ::velmora::store::v1;
using ::velmora::pb::delimited_len;

// Keys of the length-delimited fields written here: StoreMetricsRequest.metric_families (1),
// MetricFamily.metrics (4), Metric.labels (2).
constexpr char kFamilyKey = (1 << 3) | 2;
// The field number shifted left by three, plus wire type 2: field 4 gives 34, a single byte.
constexpr char kMetricKey = (4 << 3) | 2;
constexpr char kLabelKey = (2 << 3) | 2;

void append_varint(std::string& out, std::uint64_t value) {
  // A varint carries seven bits per byte, so 64 bits need at most ten.
  uint8_t bytes[10];
  uint8_t* end = ::velmora::pb::write_varint(bytes, value);
  out.append(reinterpret_cast<const char*>(bytes), end - bytes);
}

}  // namespace

LabelledFamilies::LabelledFamilies(std::vector<store::MetricFamily> families,
                                   const std::vector<store::MetricLabelPair>& labels) {
  // Encoded before the metrics are measured, because the size of these bytes enters each metric's
  // length.
  for (const auto& label : labels) {
    labels_.push_back(kLabelKey);
    append_varint(labels_, label.encoded_len());
    label.encode(labels_);
  }
  std::size_t total = 0;
  for (const auto& family : families) total += family.metrics.size();
  metrics_.reserve(total);
  metric_lens_.reserve(total);
  heads_.reserve(families.size());
  family_sizes_.reserve(families.size());
  for (auto& family : families) {
    Family entry;
    family_sizes_.push_back(family.metrics.size());
    for (auto& metric : family.metrics) {
      // A 40-byte metric with 100 bytes of labels gives 140, which encode() precedes with one key
      // byte and a two-byte varint, 143 in all.
      const std::size_t len = metric.encoded_len() + labels_.size();
      metric_lens_.push_back(len);
      entry.body_len += delimited_len(1, len);
      metrics_.push_back(std::move(metric));
    }
    // Freed now rather than kept, empty, with the family's head (clear() keeps the capacity).
    std::vector<store::Metric>().swap(family.metrics);
    // The metrics must be gone by now, or the head would count and encode their moved-from remains
    // as well.
    entry.head = std::move(family);
    entry.head_len = entry.head.encoded_len();
    entry.body_len += entry.head_len;
    encoded_len_ += delimited_len(1, entry.body_len);
    heads_.push_back(std::move(entry));
  }
}

std::size_t LabelledFamilies::heap_bytes() const {
  using ::velmora::pb::heap_bytes;
  std::size_t n = ::velmora::pb::allocation_bytes(heads_.capacity() * sizeof(Family));
  for (const Family& family : heads_) n += heap_bytes(family.head);
  return n + heap_bytes(metrics_) + heap_bytes(metric_lens_) + heap_bytes(family_sizes_) +
         heap_bytes(labels_);
}

void LabelledFamilies::encode(std::string& out) const {
  // Runs on across families: with sizes 2 and 3, the first takes metrics 0 and 1, the second 2 to
  // 4.
  std::size_t next = 0;
  for (std::size_t f = 0; f < heads_.size(); ++f) {
    const Family& family = heads_[f];
    out.push_back(kFamilyKey);
    append_varint(out, family.body_len);
    family.head.encode(out);
    for (std::size_t end = next + family_sizes_[f]; next < end; ++next) {
      out.push_back(kMetricKey);
      append_varint(out, metric_lens_[next]);
      metrics_[next].encode(out);
      out += labels_;
    }
  }
}

}  // namespace velmora_agent_server::v2::store_metrics
