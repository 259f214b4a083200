/*
 * Stands between the callers and the client library: each entry of the timed table is a Thunk that
 * calls the same member of inner_library and hands the elapsed time to Record. The times collect
 * in process-wide atomics, so several threads can record at once. TimedLibrary has to set the
 * inner table before the first timed call, and ResetCallTimes and TakeCallTimes bracket the run to
 * be measured.
 */
#include "bench/call_timer.h"

#include <atomic>
#include <chrono>

namespace zep::bench {
namespace {

const wv::Library* inner_library = nullptr;

// Buckets of doubling width from 1 µs: bucket b holds the calls of 2^(b-1) to 2^b µs.
constexpr int kBuckets = 32;
std::atomic<std::int64_t> buckets[kBuckets];
std::atomic<std::int64_t> longest_ns{0};

void Record(std::chrono::steady_clock::duration took) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  std::int64_t seen = longest_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this time is stored or another thread
  // has stored one at least as long.
  while (ns > seen && !longest_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
  // A call of 5 µs is halved to 2, 1 and 0, three steps, and lands in bucket 3; the last bucket
  // also takes everything longer.
  int bucket = 0;
  for (std::int64_t us = ns / 1000; us > 0 && bucket < kBuckets - 1; us >>= 1) ++bucket;
  buckets[bucket].fetch_add(1, std::memory_order_relaxed);
}

template <typename Fn>
struct Thunk;

template <typename R, typename... A>
struct Thunk<R(ZEP_STDCALL*)(A...)> {
  template <R (ZEP_STDCALL* wv::Library::*Entry)(A...)>
  static R ZEP_STDCALL Call(A... args) {
    const auto start = std::chrono::steady_clock::now();
    // The result is held so that the clock is read before returning.
    const R result = (inner_library->*Entry)(args...);
    Record(std::chrono::steady_clock::now() - start);
    return result;
  }
};

#define ZEP_TIMED(member) \
  table.member = &Thunk<decltype(wv::Library::member)>::Call<&wv::Library::member>

wv::Library MakeTable() {
  wv::Library table;
  ZEP_TIMED(register_application);
  ZEP_TIMED(end_application);
  ZEP_TIMED(open_repository);
  ZEP_TIMED(close_repository);
  ZEP_TIMED(fetch_detail);
  ZEP_TIMED(prepare_default);
  ZEP_TIMED(get_default_repository);
  ZEP_TIMED(class_props_create);
  ZEP_TIMED(class_props_add);
  ZEP_TIMED(class_props_free);
  ZEP_TIMED(delete_class);
  ZEP_TIMED(set_class_properties);
  ZEP_TIMED(values_create);
  ZEP_TIMED(values_add);
  ZEP_TIMED(values_free);
  ZEP_TIMED(create_object);
  ZEP_TIMED(criteria_create);
  ZEP_TIMED(criteria_add);
  ZEP_TIMED(criteria_clear);
  ZEP_TIMED(criteria_free);
  ZEP_TIMED(delete_objects);
  ZEP_TIMED(update_objects);
  ZEP_TIMED(query_objects);
  ZEP_TIMED(free_result);
  ZEP_TIMED(column_values);
  ZEP_TIMED(next_object);
  ZEP_TIMED(get_property);
  ZEP_TIMED(value_text);
  ZEP_TIMED(value_uuid);
  ZEP_TIMED(value_int);
  ZEP_TIMED(subscribe);
  ZEP_TIMED(unsubscribe);
  ZEP_TIMED(stop_notify);
  ZEP_TIMED(decode_notification);
  ZEP_TIMED(release_notification);
  ZEP_TIMED(notify_window);
  return table;
}

#undef ZEP_TIMED

}  // namespace

const wv::Library* TimedLibrary(const wv::Library* inner) {
  static const wv::Library table = MakeTable();
  // There is one table, so a later call redirects everyone who holds it.
  inner_library = inner;
  return &table;
}

void ResetCallTimes() {
  for (auto& bucket : buckets) bucket.store(0);
  longest_ns.store(0);
}

CallTimes TakeCallTimes() {
  CallTimes times;
  std::int64_t counts[kBuckets];
  for (int b = 0; b < kBuckets; ++b) {
    counts[b] = buckets[b].load();
    times.calls += counts[b];
  }
  // The first bucket whose running count reaches 99.9 % of the calls.
  std::int64_t running = 0;
  for (int b = 0; b < kBuckets; ++b) {
    running += counts[b];
    // This is running / calls >= 0.999 in integers: of 10000 calls, the bucket that brings the
    // count to 9990 is taken. Bucket 13 gives 8.192 ms.
    if (running * 1000 >= times.calls * 999) {
      times.p999_ms = static_cast<double>(std::int64_t{1} << b) / 1000.0;
      break;
    }
  }
  times.max_ms = static_cast<double>(longest_ns.load()) / 1e6;
  return times;
}

}  // namespace zep::bench
