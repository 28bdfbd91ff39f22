// Our generated codec against libprotobuf's generated C++ on the same bytes, in one run:
// (a) a store StoreMetricsRequest of 100 families x 10 labelled metrics, (b) a store Device
// with every field populated. Each iteration decodes into a fresh message and encodes it
// again, as a gRPC call does with a request and its forwarded copy.

#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "velmora/store/v1/device.pb.h"
#include "velmora/store/v1/device.vpb.h"
#include "velmora/store/v1/metrics.pb.h"
#include "velmora/store/v1/metrics.vpb.h"

namespace {

namespace base = pbbase::velmora::store::v1;
namespace ours = velmora::store::v1;
namespace gp = google::protobuf;

// Builds the input with libprotobuf's classes and from loop indices alone, so the content is the
// same on every run. It comes to 1000 metrics with 3000 labels, and each of the five value kinds
// fills 20 families.
std::string build_metrics() {
  base::StoreMetricsRequest req;
  for (int f = 0; f < 100; ++f) {
    auto* family = req.add_metric_families();
    family->set_name("node_network_receive_bytes_total_" + std::to_string(f));
    family->set_help("Network device statistic receive_bytes.");
    // The same f % 5 picks the value in the switch below, so the type number and the value kind
    // change together: family 7 gets number 2 and its metrics carry summaries.
    family->set_field_type(static_cast<base::MetricType>(f % 5));
    for (int m = 0; m < 10; ++m) {
      auto* metric = family->add_metrics();
      // m stays below 10, so no two metrics share a timestamp: family 3, metric 4 ends in 034.
      metric->set_timestamp_ms(1700000000000 + f * 10 + m);
      const char* names[] = {"device", "instance", "job"};
      for (int l = 0; l < 3; ++l) {
        auto* label = metric->add_labels();
        label->set_name(names[l]);
        label->set_value("value-" + std::to_string(f) + "-" + std::to_string(m) + "-" +
                         std::to_string(l));
      }
      switch (f % 5) {
        case 0:
          metric->mutable_counter()->set_value(1234567.0 + m);
          break;
        case 1:
          metric->mutable_gauge()->set_value(0.25 * m);
          break;
        case 2: {
          auto* s = metric->mutable_summary();
          s->set_sample_count(100 + m);
          s->set_sample_sum(12.5 * m);
          // The values scale with m: metric 4 has 2.0, 3.6 and 3.96, while metric 0 has zero for
          // all three.
          for (double q : {0.5, 0.9, 0.99}) {
            auto* quantile = s->add_quantile();
            quantile->set_quantile(q);
            quantile->set_value(q * m);
          }
          break;
        }
        case 3:
          // For m = 0 the product is -0.0, not 0.0, which is one reason ours_roundtrip compares
          // messages and not bytes.
          metric->mutable_untyped()->set_value(-3.5 * m);
          break;
        default: {
          auto* h = metric->mutable_histogram();
          h->set_sample_count(1000 + m);
          h->set_sample_sum(99.5 * m);
          // Counts and bounds both rise, as cumulative buckets need: 0 up to 400 for bounds 0.1 up
          // to 0.5.
          for (int b = 0; b < 5; ++b) {
            auto* bucket = h->add_bucket();
            bucket->set_cumulative_count(b * 100);
            bucket->set_upper_bound(0.1 * (b + 1));
          }
        }
      }
    }
  }
  return req.SerializeAsString();
}

// Sets every field of `m` (one member per oneof, three elements per list and map) through
// reflection, so that a schema change keeps the record fully populated.
void populate(gp::Message& m, int depth, int& n) {
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  // n is shared by the whole recursion, so each text is new: the first is "text-value-1" if no
  // number was drawn before it.
  auto text = [&n] { return "text-value-" + std::to_string(++n); };
  // Takes the message as a parameter because map entries are filled through it too, and each needs
  // the reflection of its own type.
  auto set_scalar = [&](gp::Message& msg, const gp::FieldDescriptor* f) {
    const gp::Reflection* rr = msg.GetReflection();
    using F = gp::FieldDescriptor;
    // Only the chosen side of each conditional below is evaluated, so n advances once per value
    // although ++n is written twice.
    bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case F::CPPTYPE_STRING:
        rep ? rr->AddString(&msg, f, text()) : rr->SetString(&msg, f, text());
        break;
      case F::CPPTYPE_INT32:
        rep ? rr->AddInt32(&msg, f, 1000 + ++n) : rr->SetInt32(&msg, f, 1000 + ++n);
        break;
      case F::CPPTYPE_INT64:
        rep ? rr->AddInt64(&msg, f, 1700000000 + ++n) : rr->SetInt64(&msg, f, 1700000000 + ++n);
        break;
      case F::CPPTYPE_UINT32:
        rep ? rr->AddUInt32(&msg, f, 100 + ++n) : rr->SetUInt32(&msg, f, 100 + ++n);
        break;
      case F::CPPTYPE_UINT64:
        rep ? rr->AddUInt64(&msg, f, 100000 + ++n) : rr->SetUInt64(&msg, f, 100000 + ++n);
        break;
      case F::CPPTYPE_DOUBLE:
        rep ? rr->AddDouble(&msg, f, 1.5 * ++n) : rr->SetDouble(&msg, f, 1.5 * ++n);
        break;
      case F::CPPTYPE_FLOAT:
        rep ? rr->AddFloat(&msg, f, 0.5f * ++n) : rr->SetFloat(&msg, f, 0.5f * ++n);
        break;
      case F::CPPTYPE_BOOL:
        rep ? rr->AddBool(&msg, f, true) : rr->SetBool(&msg, f, true);
        break;
      case F::CPPTYPE_ENUM:
        // Number 1 and not 0: a field without presence is left out of the encoding when it holds
        // zero.
        rep ? rr->AddEnumValue(&msg, f, 1) : rr->SetEnumValue(&msg, f, 1);
        break;
      // Message fields do not get here: the callers below send them to populate() instead.
      default:
        break;
    }
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // Setting a second member of a oneof would clear the first, so only the member at index 0 is
    // kept. The "real" variant passes over the synthetic oneofs behind proto3 optional fields,
    // which are therefore still set.
    if (f->real_containing_oneof() != nullptr && f->index_in_oneof() != 0) continue;
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Ends the recursion for types that contain themselves. The root has depth 0, so a message
      // at depth 4 still gets its scalar fields but no nested messages.
      if (depth >= 4) continue;
      int count = f->is_repeated() ? 3 : 1;
      for (int k = 0; k < count; ++k) {
        gp::Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        // Reflection shows a map as a repeated field of entry messages, so AddMessage above has
        // made an entry whose key and value are set here. String and integer keys come from n and
        // so differ between the three entries; equal keys would collapse into one.
        if (f->is_map()) {
          set_scalar(*sub, sub->GetDescriptor()->map_key());
          const gp::FieldDescriptor* value = sub->GetDescriptor()->map_value();
          if (value->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE)
            populate(*sub->GetReflection()->MutableMessage(sub, value), depth + 1, n);
          else
            set_scalar(*sub, value);
        } else {
          populate(*sub, depth + 1, n);
        }
      }
      continue;
    }
    int count = f->is_repeated() ? 3 : 1;
    for (int k = 0; k < count; ++k) set_scalar(m, f);
  }
}

std::string build_device() {
  base::Device device;
  int n = 0;
  // Starting n at 0 gives the record the same values on every run.
  populate(device, 0, n);
  return device.SerializeAsString();
}

const std::string& metrics_bytes() {
  // Built on the first call only. The library may call a benchmark function several times while it
  // settles the iteration count, and both codecs must read the same bytes. The callers fetch them
  // before their timed loop starts.
  static const std::string bytes = build_metrics();
  return bytes;
}
const std::string& device_bytes() {
  // Sharing one encoding matters more here, because libprotobuf does not promise a fixed order for
  // map entries from one serialization to the next.
  static const std::string bytes = build_device();
  return bytes;
}

// Times a decode and an encode together, including the destruction of the message at the end of
// each turn. The result is checked once, after the loop, so the comparison costs no measured time.
template <class M>
void ours_roundtrip(benchmark::State& state, const std::string& bytes) {
  std::string out;
  for (auto _ : state) {
    auto m = M::decode(bytes);
    // Clearing keeps the string's capacity, so later turns measure encoding without the growth of
    // the buffer.
    out.clear();
    m->encode(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes may differ (map order, -0.0 left out), the message may not.
  if (M::decode(out) != M::decode(bytes)) state.SkipWithError("re-encoding differs from the input");
  // Counts the input once per turn, although the turn both reads and writes about that much.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The libprotobuf side of the same loop, with the message declared inside it so that its
// construction and destruction are timed as well.
template <class M>
void base_roundtrip(benchmark::State& state, const std::string& bytes) {
  std::string out;
  for (auto _ : state) {
    M m;
    m.ParseFromString(bytes);
    // SerializeToString replaces the contents by itself; the clear keeps the steps equal to those
    // of ours_roundtrip.
    out.clear();
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The decoded message is destroyed inside the loop, so the time covers freeing it too. The decode
// and encode benchmarks report no byte rate, only time.
template <class M>
void ours_decode(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto m = M::decode(bytes);
    benchmark::DoNotOptimize(&m);
  }
}
template <class M>
void base_decode(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    M m;
    m.ParseFromString(bytes);
    benchmark::DoNotOptimize(&m);
  }
}
// Decodes once before the timed loop, then encodes that same message into a reused buffer, so
// decoding and freeing the message stay out of the figure.
template <class M>
void ours_encode(benchmark::State& state, const std::string& bytes) {
  auto m = M::decode(bytes).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    m.encode(out);
    benchmark::DoNotOptimize(out.data());
  }
}
// Each SerializeToString call computes the message's size before writing, so that pass is part of
// the time.
template <class M>
void base_encode(benchmark::State& state, const std::string& bytes) {
  M m;
  m.ParseFromString(bytes);
  std::string out;
  for (auto _ : state) {
    out.clear();
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_StoreMetrics_Ours(benchmark::State& s) {
  ours_roundtrip<ours::StoreMetricsRequest>(s, metrics_bytes());
}
void BM_StoreMetrics_Libprotobuf(benchmark::State& s) {
  base_roundtrip<base::StoreMetricsRequest>(s, metrics_bytes());
}
void BM_Device_Ours(benchmark::State& s) {
  ours_roundtrip<ours::Device>(s, device_bytes());
}
void BM_Device_Libprotobuf(benchmark::State& s) {
  base_roundtrip<base::Device>(s, device_bytes());
}
void BM_StoreMetricsDecode_Ours(benchmark::State& s) {
  ours_decode<ours::StoreMetricsRequest>(s, metrics_bytes());
}
void BM_StoreMetricsDecode_Libprotobuf(benchmark::State& s) {
  base_decode<base::StoreMetricsRequest>(s, metrics_bytes());
}
void BM_StoreMetricsEncode_Ours(benchmark::State& s) {
  ours_encode<ours::StoreMetricsRequest>(s, metrics_bytes());
}
void BM_StoreMetricsEncode_Libprotobuf(benchmark::State& s) {
  base_encode<base::StoreMetricsRequest>(s, metrics_bytes());
}
void BM_DeviceDecode_Ours(benchmark::State& s) {
  ours_decode<ours::Device>(s, device_bytes());
}
void BM_DeviceDecode_Libprotobuf(benchmark::State& s) {
  base_decode<base::Device>(s, device_bytes());
}
void BM_DeviceEncode_Ours(benchmark::State& s) {
  ours_encode<ours::Device>(s, device_bytes());
}
void BM_DeviceEncode_Libprotobuf(benchmark::State& s) {
  base_encode<base::Device>(s, device_bytes());
}

// Each pair is registered side by side, so the two codecs appear on neighbouring lines of the
// report.
BENCHMARK(BM_StoreMetrics_Ours);
BENCHMARK(BM_StoreMetrics_Libprotobuf);
BENCHMARK(BM_Device_Ours);
BENCHMARK(BM_Device_Libprotobuf);
BENCHMARK(BM_StoreMetricsDecode_Ours);
BENCHMARK(BM_StoreMetricsDecode_Libprotobuf);
BENCHMARK(BM_StoreMetricsEncode_Ours);
BENCHMARK(BM_StoreMetricsEncode_Libprotobuf);
BENCHMARK(BM_DeviceDecode_Ours);
BENCHMARK(BM_DeviceDecode_Libprotobuf);
BENCHMARK(BM_DeviceEncode_Ours);
BENCHMARK(BM_DeviceEncode_Libprotobuf);

}  // namespace

// The generated main reads the library's flags: --benchmark_filter=Decode, for example, runs four
// of the twelve benchmarks.
BENCHMARK_MAIN();
