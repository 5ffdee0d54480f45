#include "harness/accept.h"

#include <cerrno>

namespace vs::harness {

AcceptFailure classify_accept_failure(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
      return AcceptFailure::Idle;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Exhausted;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return AcceptFailure::Broken;
    default:
      // ECONNABORTED, EPROTO, and the network errors Linux passes on from a
      // connection that failed while it waited in the queue.
      return AcceptFailure::Gone;
  }
}

}  // namespace vs::harness
