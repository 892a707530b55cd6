// The platform interfaces, on whichever system the tests run: temporary files and their mapping,
// free disk space, sockets, the wake-up, sending a file, the calendar.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "test_support.hpp"

namespace telemetry::platform {
namespace {

using telemetry::testing::TempDir;

// Bytes that differ from place to place, so that a piece out of place shows.
std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Closes the file and unmaps its view at the end of a test, whatever fails on the way.
struct OpenFile {
  NativeFile file = kNoFile;
  const char* view = nullptr;
  std::size_t view_size = 0;
  ~OpenFile() {
    Unmap(view, view_size);
    CloseFile(file);
  }
};

TEST(TempFile, ReadsAndMapsWhatWasWrittenAndLeavesNothingBehind) {
  TempDir dir;
  const std::string first = Pattern(100000);
  const std::string second = Pattern(70000, 3);
  {
    OpenFile f;
    std::string error;
    f.file = CreateTempFile(dir.path().string(), &error);
    ASSERT_NE(f.file, kNoFile) << error;
    EXPECT_GE(f.file, 0);
    ASSERT_TRUE(WriteAll(f.file, first, &error)) << error;
    // A read in between must not move where the next write goes.
    std::string piece(1000, '\0');
    ASSERT_TRUE(ReadAt(f.file, 5000, piece.data(), piece.size(), &error)) << error;
    EXPECT_EQ(piece, first.substr(5000, 1000));
    ASSERT_TRUE(WriteAll(f.file, second, &error)) << error;

    const std::string all = first + second;
    std::string back(all.size(), '\0');
    ASSERT_TRUE(ReadAt(f.file, 0, back.data(), back.size(), &error)) << error;
    EXPECT_TRUE(back == all);
    // Past the end is an error, not a short read.
    char extra[10];
    EXPECT_FALSE(ReadAt(f.file, all.size() - 5, extra, sizeof extra, &error));
    EXPECT_FALSE(error.empty());

    f.view = MapReadOnly(f.file, all.size(), &error);
    f.view_size = all.size();
    ASSERT_NE(f.view, nullptr) << error;
    EXPECT_TRUE(std::string_view(f.view, all.size()) == all);

    EXPECT_EQ(std::filesystem::is_empty(dir.path()), TempFilesAreUnnamed());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TempFile, MissingDirectoryGivesTheSystemsText) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(CreateTempFile(dir.file("missing"), &error), kNoFile);
  EXPECT_FALSE(error.empty());
}

TEST(DiskSpace, OfTheTempDirectoryIsKnownAndMissingOnesAreNot) {
  TempDir dir;
  std::uint64_t size = 0;
  std::uint64_t free = 0;
  ASSERT_TRUE(ReadDiskSpace(dir.path().string(), &size, &free));
  EXPECT_GT(size, 0u);
  EXPECT_GT(free, 0u);
  EXPECT_LE(free, size);
  EXPECT_FALSE(ReadDiskSpace(dir.file("missing"), &size, &free));
}

// A listener on a free port, a client connected to it and the accepted end.
struct Connected {
  Socket listener;
  int port = 0;
  Socket client;
  Socket server;
  std::string peer;

  Connected() {
    SysError err = Listen(0, &listener, &port);
    if (err) throw std::runtime_error(ErrorText(err));
    err = ConnectLoopback(port, false, &client);
    if (err) throw std::runtime_error(ErrorText(err));
    WaitEntry ready{listener.get()};
    if (WaitReadable(&ready, 1, 10000, &err) != 1) throw std::runtime_error("no connection");
    if (Accept(listener.get(), &server, &peer, &err) != AcceptStatus::kAccepted) {
      throw std::runtime_error(ErrorText(err));
    }
  }
};

// Receives until `n` bytes came or the stream ended.
std::string ReceiveUpTo(NativeSocket s, std::size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    WaitEntry entry{s};
    SysError err;
    if (WaitReadable(&entry, 1, 10000, &err) <= 0) break;
    const std::ptrdiff_t r = Receive(s, buf, sizeof buf);
    if (r == kRetry) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

TEST(Sockets, ASecondListenerOnTheSamePortFailsToBind) {
  Socket first;
  int port = 0;
  ASSERT_FALSE(Listen(0, &first, &port));
  Socket second;
  int second_port = 0;
  const SysError err = Listen(port, &second, &second_port);
  ASSERT_TRUE(err);
  EXPECT_EQ(std::string(err.call), "bind");
  EXPECT_FALSE(second);
  // The system's text, made to read inside a line.
  const std::string text = ErrorText(err);
  ASSERT_GT(text.size(), 7u) << text;
  EXPECT_EQ(text.substr(0, 6), "bind: ");
  EXPECT_FALSE(text[6] >= 'A' && text[6] <= 'Z' && text[7] >= 'a' && text[7] <= 'z') << text;
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_NE(text.back(), '\n') << text;
}

TEST(Sockets, AcceptedConnectionCarriesBytesBothWaysAndSeesTheEnd) {
  Connected c;
  EXPECT_EQ(c.peer.rfind("127.0.0.1:", 0), 0u) << c.peer;
  TuneConnection(c.server.get(), std::chrono::seconds(5));

  const std::string head = "head;";
  const std::string body = Pattern(300000);
  std::thread sender([&] {
    std::size_t sent = 0;
    while (sent < head.size() + body.size()) {
      // What is left of the two pieces.
      ConstBytes left[2];
      std::size_t n = 0;
      if (sent < head.size()) left[n++] = {head.data() + sent, head.size() - sent};
      const std::size_t in_body = sent > head.size() ? sent - head.size() : 0;
      left[n++] = {body.data() + in_body, body.size() - in_body};
      const std::ptrdiff_t r = SendSome(c.server.get(), left, n, false);
      if (r == kRetry) continue;
      if (r <= 0) return;
      sent += static_cast<std::size_t>(r);
    }
    Shutdown(c.server.get(), false);
  });
  const std::string got = ReceiveUpTo(c.client.get(), head.size() + body.size() + 1);
  sender.join();
  EXPECT_EQ(got.size(), head.size() + body.size());
  EXPECT_TRUE(got == head + body);
  // After the server's end of sending, a read gives the end of the stream.
  char byte;
  EXPECT_EQ(Receive(c.client.get(), &byte, 1), 0);
}

TEST(Sockets, WakeupMakesAWaitReturn) {
  Wakeup wake;
  ASSERT_FALSE(wake.Open());
  WaitEntry entry{wake.readable()};
  SysError err;
  EXPECT_EQ(WaitReadable(&entry, 1, 0, &err), 0);
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal();
  });
  EXPECT_EQ(WaitReadable(&entry, 1, 10000, &err), 1);
  EXPECT_TRUE(entry.ready);
  signaller.join();
  // It stays readable.
  EXPECT_EQ(WaitReadable(&entry, 1, 0, &err), 1);
}

// What Stop() does to an open connection: its client sees the end of the stream, while a
// wait on the server's side ends through the wake-up.
TEST(Sockets, ShutdownEndsThePeersStream) {
  Connected c;
  Wakeup wake;
  ASSERT_FALSE(wake.Open());
  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Shutdown(c.server.get(), true);
    wake.Signal();
  });
  std::array<WaitEntry, 2> entries = {WaitEntry{c.server.get()}, WaitEntry{wake.readable()}};
  SysError err;
  // Where the shutdown itself ends the wait (Linux), it may do so before the wake-up is sent.
  EXPECT_GE(WaitReadable(entries.data(), entries.size(), 10000, &err), 1);
  cutter.join();
  entries = {WaitEntry{c.server.get()}, WaitEntry{wake.readable()}};
  EXPECT_GE(WaitReadable(entries.data(), entries.size(), 0, &err), 1);
  EXPECT_TRUE(entries[1].ready);
  EXPECT_EQ(ReceiveUpTo(c.client.get(), 1), "");
}

TEST(Sockets, SendFileSendsTheFilesBytesAndFailsOnAShortFile) {
  TempDir dir;
  OpenFile f;
  std::string error;
  f.file = CreateTempFile(dir.path().string(), &error);
  ASSERT_NE(f.file, kNoFile) << error;
  const std::string data = Pattern(600000, 5);
  ASSERT_TRUE(WriteAll(f.file, data, &error)) << error;

  Connected c;
  bool sent = false;
  std::thread sender([&] {
    sent = SendFile(c.server.get(), f.file, data.size());
    Shutdown(c.server.get(), false);
  });
  const std::string got = ReceiveUpTo(c.client.get(), data.size() + 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(got == data);

  // A file shorter than the size asked for: what it has goes, then the failure.
  OpenFile small;
  small.file = CreateTempFile(dir.path().string(), &error);
  ASSERT_NE(small.file, kNoFile) << error;
  ASSERT_TRUE(WriteAll(small.file, "0123456789", &error)) << error;
  Connected d;
  EXPECT_FALSE(SendFile(d.server.get(), small.file, 20));
  EXPECT_EQ(ReceiveUpTo(d.client.get(), 10), "0123456789");
}

TEST(Calendar, UtcAndLocalTimesOfAKnownInstant) {
  std::tm t{};
  ASSERT_TRUE(UtcTime(86400 * 365 + 3661, &t));  // 1971-01-01 01:01:01 UTC
  EXPECT_EQ(t.tm_year, 71);
  EXPECT_EQ(t.tm_mon, 0);
  EXPECT_EQ(t.tm_mday, 1);
  EXPECT_EQ(t.tm_hour, 1);
  EXPECT_EQ(t.tm_min, 1);
  EXPECT_EQ(t.tm_sec, 1);
  std::tm local{};
  ASSERT_TRUE(LocalTime(86400 * 365 + 3661, &local));
  EXPECT_EQ(local.tm_year, 71 - (local.tm_mon == 11 ? 1 : 0));
  EXPECT_EQ(local.tm_sec, 1);
}

}  // namespace
}  // namespace telemetry::platform
