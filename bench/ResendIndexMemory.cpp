// The resend index's memory per key: fills an index to its bound
// (kMaxResendKeys) with distinct keys of KEY_BYTES bytes each (1024 unless
// told) and prints, as one JSON object, the heap it holds per key (glibc's
// mallinfo2, in use after minus before). The keys are kept as digests, so
// the figure does not depend on their length.
//
//   merrowin_bench_resend_memory [KEY_BYTES]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/Limits.h"
#include "records/ResendIndex.h"

int main(int argc, char** argv) {
  const std::size_t keyBytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t n = merrowin::records::kMaxResendKeys;
  const std::size_t before = mallinfo2().uordblks;
  std::size_t total = 0;
  {
    merrowin::records::TResendIndex index;
    std::string key(keyBytes, 'k');
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      key.replace(0, id.size(), id);
      index.Note(key, "2026-12-24T09:15:02.123Z");
    }
    const std::size_t after = mallinfo2().uordblks;
    total = after - before;
    std::printf("{\"entries\":%zu,\"key_bytes\":%zu,\"heap_bytes\":%zu,\"bytes_per_entry\":%.1f}\n", index.Size(),
                keyBytes, total, static_cast<double>(total) / static_cast<double>(index.Size()));
    // One more round of distinct keys: the bound holds, the oldest go.
    for (std::size_t i = 0; i < n; ++i) index.Note("second round " + std::to_string(i), "2026-12-24T09:15:03.123Z");
    std::printf("{\"entries_after_a_second_round\":%zu,\"heap_bytes\":%zu}\n", index.Size(),
                mallinfo2().uordblks - before);
  }
  return total > 0 ? 0 : 1;
}
