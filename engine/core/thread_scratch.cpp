// Per-thread scratch blocks: see thread_scratch.h.
#include "thread_scratch.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace obrix {

namespace {

// Each block opens with this record, which chains a thread's blocks for
// their release when it ends.
struct alignas(64) BlockHead {
  BlockHead* next;
  size_t length;
};

void unmap_blocks(void* first) {
  for (auto* head = static_cast<BlockHead*>(first); head != nullptr;) {
    BlockHead* next = head->next;
    ::munmap(head, head->length);
    head = next;
  }
}

pthread_key_t blocks_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(&made, unmap_blocks) != 0) {
      std::fputs("obrix: no thread key for scratch blocks\n", stderr);
      std::abort();
    }
    return made;
  }();
  return key;
}

}  // namespace

void* map_thread_block(size_t size) {
  const pthread_key_t key = blocks_key();
  const size_t length = sizeof(BlockHead) + size;
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    std::fputs("obrix: no memory for a thread's scratch block\n", stderr);
    std::abort();
  }
  auto* head = new (block) BlockHead{static_cast<BlockHead*>(pthread_getspecific(key)), length};
  (void)pthread_setspecific(key, head);
  return head + 1;
}

}  // namespace obrix
