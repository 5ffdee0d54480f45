// What every fuzz target of this folder shares: the libFuzzer entry point's
// signature, the check that turns a broken property into a crash the fuzzer
// reports, and a scratch file for readers that take a path.
//
// A target defines LLVMFuzzerTestOneInput and nothing else. It is linked
// either with libFuzzer (the VORNSTEAD_FUZZ build) or with replay_main.cpp,
// which runs it once over every file of its seed corpus as a ctest test.
// Single-threaded: the scratch file is one per process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vs::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the process with the broken property and the texts that show it, so
// that the fuzzer keeps the input as a finding.
[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n%.*s\n", file, line, what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace vs::fuzz

// FUZZ_CHECK(condition, detail): `detail` (a std::string_view or text) is
// only evaluated when the condition fails.
#define FUZZ_CHECK(cond, detail)                                     \
  do {                                                               \
    if (!(cond)) ::vs::fuzz::fail(__FILE__, __LINE__, #cond, detail); \
  } while (0)

namespace vs::fuzz {

// A file of this process in the temporary folder, named `name` (the
// extension chooses a workbook reader), rewritten for every input. The
// folder and the file are removed when the process ends normally.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vs-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail(__FILE__, __LINE__, "mkdtemp", tmpl);
    dir_ = tmpl;
    path_ = dir_ + "/" + name;
  }
  ~ScratchFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the file's content with `bytes`; returns its path.
  const std::string& write(std::string_view bytes) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(__FILE__, __LINE__, "open scratch file", path_);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fail(__FILE__, __LINE__, "write scratch file", path_);
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

}  // namespace vs::fuzz
