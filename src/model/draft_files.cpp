/*
 * Builds the model client of a drafting run and puts its texts on disk. check_draft_target looks
 * at the folder and the path without writing, so a caller can ask it before write_draft.
 * create_private_file carries its first error through sync and close, then removes the file it
 * made.
 */
#include "model/draft_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"

namespace vs::model {

Result<std::unique_ptr<ModelClient>, AgentError> drafting_client(const EnvLookup& env) {
  ClientOptions options;
  options.env = env;
  auto client = HttpModelClient::from_env_result(env, std::move(options));
  if (!client.ok()) return err(std::move(client).error());
  // An ok result can still hold a null client, which means no backend was set up.
  if (!*client) return err(AgentError::backend(AgentError::Fault::NotConfigured, std::string(kNoDraftingBackend)));
  return std::unique_ptr<ModelClient>(std::move(*client));
}

Result<void, int> check_draft_target(const Path& path) {
  // c_str() would end at an embedded NUL and name another file.
  if (path.str().find('\0') != std::string::npos) return err(EINVAL);
  const std::optional<Path> parent = path.parent();
  const std::string folder = parent && !parent->empty() ? parent->str() : std::string(".");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return err(errno);
  if (!S_ISDIR(st.st_mode)) return err(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return err(errno);
  // A failing stat passes here, since the file need not exist yet.
  if (::stat(path.str().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return err(EISDIR);
  return {};
}

Result<void, std::string> write_draft(const Path& path, std::string_view text) {
  return atomic_write(path.str(), text);
}

Result<void, int> create_private_file(const Path& path, std::string_view text) {
  if (path.str().find('\0') != std::string::npos) return err(EINVAL);
  int fd;
  do fd = ::open(path.str().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(errno);
  int failure = 0;
  // write may take just part of the text, so done advances by n until it reaches the size.
  for (size_t done = 0; done < text.size() && failure == 0;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) failure = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure != 0) {
    ::unlink(path.str().c_str());
    return err(failure);
  }
  return {};
}

}  // namespace vs::model
