#pragma once
// The metric families of one StoreMetrics call together with the labels the server appends
// to every metric, encodable as a velmora.store.v1.StoreMetricsRequest.
//
// The appended labels are the same for every metric of a call, so they are encoded once and
// their bytes follow each metric's own encoding. Protobuf joins the entries of a repeated
// field wherever they appear in a message, so the store reads every metric with its own
// labels first and the server's after them, exactly as if each metric carried its own
// copies, without a thousand metrics each allocating and encoding a dozen more strings.

#include <cstddef>
#include <string>
#include <vector>

#include "velmora/store/v1/metrics.vpb.h"

namespace velmora_agent_server::v2::store_metrics {

class LabelledFamilies {
 public:
  LabelledFamilies() = default;
  LabelledFamilies(std::vector<::velmora::store::v1::MetricFamily> families,
                   const std::vector<::velmora::store::v1::MetricLabelPair>& labels);

  std::size_t families() const { return heads_.size(); }
  // What it holds on the heap, as the generated messages count it.
  std::size_t heap_bytes() const;

  // The request's wire form, as the generated messages offer it.
  std::size_t encoded_len() const { return encoded_len_; }
  void encode(std::string& out) const;

 private:
  struct Family {
    ::velmora::store::v1::MetricFamily head;  // the family without its metrics
    std::size_t head_len = 0;
    std::size_t body_len = 0;  // head, then every metric with the labels appended
  };
  std::vector<Family> heads_;
  std::vector<::velmora::store::v1::Metric> metrics_;  // every family's, in order
  std::vector<std::size_t> metric_lens_;               // each with the labels appended
  std::vector<std::size_t> family_sizes_;              // metrics per family
  std::string labels_;  // the appended labels as entries of Metric.labels (field 2)
  std::size_t encoded_len_ = 0;
};

}  // namespace velmora_agent_server::v2::store_metrics
