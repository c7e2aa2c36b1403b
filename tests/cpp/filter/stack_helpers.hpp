// Test helper: runs a callable on a thread with a deliberately small stack,
// so that any recursion proportional to a tree's depth fails loudly (a crash)
// instead of slipping through on a large main-thread stack.
#pragma once

#include <pthread.h>

#include <exception>
#include <functional>
#include <stdexcept>

namespace tulvo::test {

inline void run_with_small_stack(const std::function<void()>& fn,
                                 std::size_t stack_bytes = 512 * 1024) {
  struct Ctx {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } ctx{&fn, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Ctx*>(p);
        try {
          (*c->fn)();
        } catch (...) {
          c->error = std::current_exception();
        }
        return nullptr;
      },
      &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(t, nullptr);
  if (ctx.error) std::rethrow_exception(ctx.error);
}

}  // namespace tulvo::test
