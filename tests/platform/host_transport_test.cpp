// The server's end of the host link: notifications go out without waiting for their answers, yet
// every one travels as a send, in order, and no answer is mistaken for another's.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/host_transport.h"
#include "platform/host_wire.h"

namespace tarsel {
namespace {

// The host's side: raw frames over the other end of the socket pair.
struct RawHost {
  int fd;
  FrameDecoder decoder;

  bool Readable(int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  HostFrame Read() {
    HostFrame f;
    while (decoder.Next(f) != FrameDecoder::kFrame) {
      uint8_t buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "link closed";
        return f;
      }
      decoder.Feed(buf, static_cast<size_t>(n));
    }
    return f;
  }
  void Write(uint8_t kind, uint16_t message, uint32_t lParam) {
    HostFrame f;
    f.kind = kind;
    f.message = message;
    f.lParam = lParam;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeFrame(f, bytes));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

HostFrame Message(uint16_t code, uint32_t value) {
  HostFrame f;
  f.message = 0xC123;
  f.wParam = code;
  f.lParam = value;
  return f;
}

TEST(SocketTransport, NotificationsArePipelinedButAnsweredInOrder) {
  alarm(30);  // a transport that blocks where it must not would hang the test
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::unique_ptr<HostTransport> server = ConnectHostSocket(sv[0]);
  ASSERT_TRUE(server);
  RawHost host{sv[1], {}};

  for (uint32_t i = 0; i < 3; ++i) server->Notify(Message(7, 1000 * i));  // nobody answers yet
  server->Flush();
  EXPECT_FALSE(host.Readable(0)) << "held for a moment, so that the host wakes once for a batch";
  uint32_t due = server->MsUntilFlush();
  EXPECT_GE(due, 1u);
  EXPECT_LE(due, 10u) << "a wait may block only this long";
  usleep(due * 1000 + 1000);
  server->Flush();
  for (uint32_t i = 0; i < 3; ++i) {
    HostFrame f = host.Read();
    EXPECT_EQ(f.kind, kFrameSend) << "a notification is still a send";
    EXPECT_EQ(f.wParam, 7);
    EXPECT_EQ(f.lParam, 1000 * i);
  }
  // Two answers and a close post arrive while the server runs on; its next query must get its own
  // answer, not one of the earlier notifications'.
  host.Write(kFrameReply, 0xC123, 111);
  host.Write(kFrameReply, 0xC123, 222);
  host.Write(kFramePost, kWmClose, 0);
  std::thread answerer([&] {
    HostFrame q = host.Read();
    EXPECT_EQ(q.wParam, 2);
    host.Write(kFrameReply, 0xC123, 333);  // the third notification's answer comes late
    host.Write(kFrameReply, 0xC123, 42);
  });
  EXPECT_EQ(server->Send(Message(2, 0), nullptr), 42u);
  answerer.join();
  HostFrame post;
  ASSERT_TRUE(server->TakePost(post));
  EXPECT_EQ(post.message, kWmClose);
  EXPECT_FALSE(server->Broken());

  // A post (the completion code) goes out only once everything before it is answered.
  server->Notify(Message(8, 0));
  std::thread poster([&] { server->Post(Message(5, 0)); });
  EXPECT_EQ(host.Read().wParam, 8);
  EXPECT_FALSE(host.Readable(200)) << "the post waits for the answer";
  host.Write(kFrameReply, 0xC123, 0);
  poster.join();
  HostFrame last = host.Read();
  EXPECT_EQ(last.kind, kFramePost);
  EXPECT_EQ(last.wParam, 5);
  EXPECT_FALSE(server->Broken());
  alarm(0);
  close(sv[0]);
  close(sv[1]);
}

// A quit signal while the server waits for an answer: a host that answers within the grace is
// served as ever; one that has stopped answering counts as gone, so that a SIGTERM still ends the
// session (and gives the line back) instead of waiting for ever.
TEST(SocketTransport, QuitSignalGivesAHungHostAGraceThenBreaksTheLink) {
  alarm(30);
  int sv[2], quit[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(pipe(quit), 0);
  std::unique_ptr<HostTransport> server = ConnectHostSocket(sv[0]);
  ASSERT_TRUE(server);
  server->WatchQuitSignals(quit[0]);
  RawHost host{sv[1], {}};
  ASSERT_EQ(write(quit[1], "q", 1), 1);  // the signal came; the pump has not taken it yet

  std::thread slow([&] {
    host.Read();
    usleep(300000);
    host.Write(kFrameReply, 0xC123, 7);
  });
  EXPECT_EQ(server->Send(Message(2, 0), nullptr), 7u) << "an answer within the grace is taken";
  slow.join();
  EXPECT_FALSE(server->Broken());

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Send(Message(4, 0), nullptr), 0u);  // nobody answers this one
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(server->Broken());
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 10.0);
  char c;
  EXPECT_EQ(read(quit[0], &c, 1), 1) << "the signal is left for the message pump";
  alarm(0);
  for (int fd : {sv[0], sv[1], quit[0], quit[1]}) close(fd);
}

// The same once the message pump has taken the signal (the pipe is empty again): every later wait
// for the host gets the grace from its start, each on its own, so a host that keeps answering
// within it is served to the end, and one that stops counts as gone.
TEST(SocketTransport, QuitTakenByThePumpBoundsEveryLaterWait) {
  alarm(30);
  int sv[2], quit[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(pipe(quit), 0);
  std::unique_ptr<HostTransport> server = ConnectHostSocket(sv[0]);
  ASSERT_TRUE(server);
  server->WatchQuitSignals(quit[0]);
  server->QuitTaken();
  RawHost host{sv[1], {}};
  std::thread slow([&] {
    for (uint32_t answer : {7u, 8u}) {  // each within its own grace, 3 s in all
      host.Read();
      usleep(1500000);
      host.Write(kFrameReply, 0xC123, answer);
    }
  });
  EXPECT_EQ(server->Send(Message(3, 0), nullptr), 7u);
  EXPECT_EQ(server->Send(Message(3, 0), nullptr), 8u);
  slow.join();
  EXPECT_FALSE(server->Broken());

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Send(Message(3, 0), nullptr), 0u);  // the owner window asked at the end: no answer
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(server->Broken());
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 10.0);
  alarm(0);
  for (int fd : {sv[0], sv[1], quit[0], quit[1]}) close(fd);
}

}  // namespace
}  // namespace tarsel
