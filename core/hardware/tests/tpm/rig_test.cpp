// The software TPM rig tells its own simulator from a stranger on the same port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vk/test/tpm_rig.hpp"

namespace vk::test {
namespace {

// A loopback listener on a port the kernel picks, owned by this process.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
};

TEST(TpmRigPorts, OnlyTheProcessHoldingTheListenerOwnsThePort) {
  Listener listener;
  // A child that holds no listener: a connect to the port would succeed (this process answers),
  // yet the port is not the child's.
  const pid_t child = fork();
  if (child == 0) {
    close(listener.fd);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_listens_on(getpid(), listener.port));
  EXPECT_FALSE(process_listens_on(child, listener.port));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Closed: nobody listens there any more.
  close(listener.fd);
  listener.fd = -1;
  EXPECT_FALSE(process_listens_on(getpid(), listener.port));
}

}  // namespace
}  // namespace vk::test
