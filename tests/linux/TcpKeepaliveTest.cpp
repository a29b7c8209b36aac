/*
 * Checks that enabling keepalive sets the options on a TCP socket of either IP family, and that a
 * datagram socket is refused with errno set.
 */
#include "network/TcpKeepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Gives -1 on failure, which no expected value equals.
int optionOf(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

TEST(TcpKeepaliveTest, SocketProbesItsPeerAfterAMinuteOfSilenceAndGivesUpHalfAMinuteLater) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(optionOf(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    ASSERT_TRUE(linuxhost::enableTcpKeepalive(fd));
    EXPECT_EQ(optionOf(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // The first probe follows 60 silent seconds; three probes 10 seconds apart then make up the 30
    // seconds before giving up.
    EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(optionOf(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    ::close(fd);
  }
}

TEST(TcpKeepaliveTest, WhatIsNoTcpSocketRefusesAndSaysWhy) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Cleared so that a nonzero value afterwards comes from the refused call.
  errno = 0;
  EXPECT_FALSE(linuxhost::enableTcpKeepalive(fd));
  EXPECT_NE(errno, 0);
  ::close(fd);
}

}  // namespace
