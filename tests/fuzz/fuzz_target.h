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

// JSON text as a YAML reader takes it: the JSON writer leaves characters
// inside strings as they are, but YAML reads NEL, LS and PS (U+0085,
// U+2028, U+2029) as line breaks and refuses DEL, the other C1 controls,
// U+FFFE and U+FFFF. Those become \u escapes, which mean the same string to
// both.
inline std::string yaml_readable_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    auto byte = [&](size_t k) { return i + k < json.size() ? static_cast<unsigned char>(json[i + k]) : 0u; };
    unsigned cp = 0;
    size_t len = 0;
    if (byte(0) == 0x7F) {
      cp = 0x7F, len = 1;
    } else if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
      cp = byte(1), len = 2;
    } else if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) {
      cp = 0x2000 + byte(2) - 0x80, len = 3;
    } else if (byte(0) == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF)) {
      cp = 0xFFC0 + byte(2) - 0x80, len = 3;
    }
    if (len == 0) {
      out += json[i++];
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    i += len;
  }
  return out;
}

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
  // The process's own folder that holds the file.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
};

}  // namespace vs::fuzz
