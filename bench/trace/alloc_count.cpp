/*
 * Replaces the global operator new and delete with versions that keep process-wide counters of
 * heap use. Allocations go through counted, which raises the live figures and the peak; releases
 * go through released, which takes the same amounts off. A caller measuring growth reads
 * live_bytes, calls reset_peak, runs its work and then reads peak_bytes.
 */
#include "alloc_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace vs::bench {

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_blocks{0};

void* counted(size_t n, size_t align) {
  // A request for zero bytes still gets a block of its own. Over-aligned sizes are rounded up to a
  // multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n ? n : 1)
                                               : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  const size_t size = malloc_usable_size(p);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  const size_t now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void released(void* p) {
  if (!p) return;
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
  // The size has to be read before free, while the block is still valid.
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

size_t live_bytes() { return g_live.load(std::memory_order_relaxed); }
size_t live_blocks() { return g_blocks.load(std::memory_order_relaxed); }
size_t peak_bytes() { return g_peak.load(std::memory_order_relaxed); }
void reset_peak() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace vs::bench

void* operator new(size_t n) { return vs::bench::counted(n, 0); }
void* operator new[](size_t n) { return vs::bench::counted(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return vs::bench::counted(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return vs::bench::counted(n, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { vs::bench::released(p); }
void operator delete[](void* p) noexcept { vs::bench::released(p); }
void operator delete(void* p, size_t) noexcept { vs::bench::released(p); }
void operator delete[](void* p, size_t) noexcept { vs::bench::released(p); }
void operator delete(void* p, std::align_val_t) noexcept { vs::bench::released(p); }
void operator delete[](void* p, std::align_val_t) noexcept { vs::bench::released(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { vs::bench::released(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { vs::bench::released(p); }
