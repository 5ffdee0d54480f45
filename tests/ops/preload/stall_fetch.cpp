// Loaded into the program (LD_PRELOAD) by the update-check tests: every
// HTTP client handle is created 3 s late, so that an update fetch is still
// inside the HTTP library when the check stops waiting for it, and an exit
// handler writes "exit handlers ran" to standard error, so that a test sees
// whether the program ran its exit handlers with that fetch still going.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

void say_exit_handlers_ran() {
  static constexpr char kText[] = "exit handlers ran\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
}

__attribute__((constructor)) void register_exit_handler() { std::atexit(say_exit_handlers_ran); }

}  // namespace

extern "C" void* curl_easy_init() {
  timespec left{3, 0};
  while (::nanosleep(&left, &left) != 0) {
  }
  using Init = void* (*)();
  auto real = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "curl_easy_init"));
  return real == nullptr ? nullptr : real();
}
