// Taking a local peer's file with the peer's rights: finding the owner of a
// connection's other end in the kernel's socket tables (captured tables and
// a real loopback connection), and opening files as a given user: plain
// files only, no links, no devices, no named pipes, no waiting.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "TempTree.h"
#include "TestFiles.h"
#include "core/Files.h"
#include "core/SocketOwner.h"
#include "core/UserFiles.h"

namespace {

using socketOwner::End;

// A socket address holds its port in network byte order, hence htons. The result of endOf is
// dereferenced unchecked, which holds because the family is one it knows.
End v4(const char* address, uint16_t port) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  return *socketOwner::endOf(s);
}

End v6(const char* address, uint16_t port) {
  sockaddr_storage s{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address, &in6.sin6_addr);
  return *socketOwner::endOf(s);
}

// An end as the kernel prints it: the address words as numbers of this
// machine's byte order, then the port.
std::string printed(const End& e, bool asV4) {
  std::string out;
  char buf[16];
  // An end keeps 16 address bytes, with an IPv4 address in the last four. The IPv4 table shows
  // only that last word, the IPv6 table all four.
  for (int w = asV4 ? 3 : 0; w < 4; ++w) {
    uint32_t word = 0;
    std::memcpy(&word, e.address.s6_addr + 4 * w, 4);
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  // The port is printed as a plain number, so 40000 becomes 9C40 whatever the byte order of the
  // machine.
  std::snprintf(buf, sizeof buf, ":%04X", e.port);
  return out + buf;
}

// Builds one row in the column order of the header below. Only the two ends and the user ID vary;
// the other columns are filler that keeps the user ID in its place.
std::string line(int n, const End& local, const End& remote, bool asV4, int uid) {
  return "  " + std::to_string(n) + ": " + printed(local, asV4) + " " + printed(remote, asV4) +
         " 01 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 4711 1 0 20 4 30 10 -1\n";
}

const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

class TempDir : public testsupport::TempTree {
 public:
  TempDir() : TempTree("ardpeer") {}
};

using testsupport::writeFile;

// Reads until the end of the file or an error, so a failed read shows up as missing content.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(SocketOwner, FindsThePeersSocketInATable) {
  End server = v4("127.0.0.1", 12411), client = v4("127.0.0.1", 40000);
  End other = v4("127.0.0.1", 40001);
  // Around the real rows stand a listening socket with no remote end, a line that is no row at all
  // and a row whose port is not hexadecimal. The search has to pass over them without failing or
  // matching.
  std::string table = kHeader + line(0, v4("0.0.0.0", 12411), v4("0.0.0.0", 0), true, 0) +
                      line(1, server, client, true, 0) +  // the daemon's own end
                      line(2, client, server, true, 1000) + line(3, other, server, true, 1001) + "garbage line\n" +
                      "  4: 0100007F:ZZZZ 0100007F:3063 01 0 0 0 5\n";
  struct Case {
    const char* what;
    End local, remote;
    std::optional<uid_t> uid;
  };
  // A connection over loopback appears twice in the table, once from each side. The order of local
  // and remote decides which owner is found: 1000 for the client's side, 0 for the same two ends
  // swapped.
  const Case cases[] = {
      {"the client's end", client, server, 1000},
      {"another client", other, server, 1001},
      {"the server's own end", server, client, 0},
      {"no such connection", v4("127.0.0.1", 40002), server, std::nullopt},
      {"the right ports on another address", v4("10.0.0.1", 40000), server, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(socketOwner::findOwner(table, c.local, c.remote), c.uid);
  }
  // Two sockets claiming one connection: nobody is trusted.
  EXPECT_EQ(socketOwner::findOwner(table + line(5, client, server, true, 0), client, server), std::nullopt);

  End v6client = v6("::1", 50000), v6server = v6("::1", 12411);
  // An IPv4 client of a socket that serves both families is listed in the IPv6 table in this
  // mapped form.
  End mapped = v6("::ffff:127.0.0.1", 50001);
  std::string table6 = kHeader + line(0, v6client, v6server, false, 1002) +
                       line(1, mapped, v6("::ffff:127.0.0.1", 12411), false, 1003);
  EXPECT_EQ(socketOwner::findOwner(table6, v6client, v6server), 1002u);
  // The remote end is given as plain IPv4 while the row holds the mapped form, so the two must
  // compare as equal.
  EXPECT_EQ(socketOwner::findOwner(table6, mapped, v4("127.0.0.1", 12411)), 1003u) << "IPv4 in the IPv6 table";
}

// The first part asks the running kernel about a real connection, the second points the lookup at
// a directory whose table the test writes itself.
TEST(SocketOwner, AsksTheKernelThroughThePlatformLayer) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back into the same
  // structure for the connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connecting before the accept does not block in this single thread, as the kernel completes the
  // connection in the listener's queue.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  const char* saved = std::getenv("ARDENTIS_PROC_ROOT");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is changed.
  std::string savedRoot = saved ? saved : "";
  ::unsetenv("ARDENTIS_PROC_ROOT");
  // Both ends were opened by this process, so the owner of the other end is its own effective
  // user.
  EXPECT_EQ(socketOwner::peerOwner(accepted), ::geteuid());

  // A root of its own: what its tables say, or nothing without them.
  TempDir proc;
  ::setenv("ARDENTIS_PROC_ROOT", proc.path().c_str(), 1);
  // The directory is still empty: without a table the owner is unknown, and there is no fallback
  // to the real one.
  EXPECT_EQ(socketOwner::peerOwner(accepted), std::nullopt);
  ::mkdir((proc / "net").c_str(), 0755);
  sockaddr_storage ours{}, theirs{};
  socklen_t l1 = sizeof ours, l2 = sizeof theirs;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&ours), &l1);
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&theirs), &l2);
  // The row is written from the client's side, so the peer's end comes first as the local one. The
  // user 4242 differs from the real owner, which proves that the answer was read from this table.
  writeFile(proc / "net/tcp", kHeader + line(0, *socketOwner::endOf(theirs), *socketOwner::endOf(ours), true, 4242));
  EXPECT_EQ(socketOwner::peerOwner(accepted), 4242u);
  if (saved) {
    ::setenv("ARDENTIS_PROC_ROOT", savedRoot.c_str(), 1);
  } else {
    ::unsetenv("ARDENTIS_PROC_ROOT");
  }
  // The environment is restored above, since later tests in the same process would otherwise look
  // into a directory that is gone.
  for (int fd : {accepted, client, listener}) ::close(fd);
}

// Each refused case must also give a reason. The cases include a link as the last part of the
// path, a link on the way to the file, and a path that is not absolute.
TEST(UserFiles, OpensPlainFilesByTheirOwnNameOnly) {
  TempDir dir;
  writeFile(dir / "plain", "plain bytes");
  ::mkdir((dir / "sub").c_str(), 0755);
  writeFile(dir / "sub/inner", "inner bytes");
  ::symlink((dir / "plain").c_str(), (dir / "link").c_str());
  ::symlink((dir / "sub").c_str(), (dir / "sublink").c_str());
  // Nobody ever writes to this pipe, so an open that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  // Asks whether the running kernel can refuse links anywhere in a path. Where openat2 is not
  // available, a link in a directory part is followed, and the sublink case below expects the
  // content instead of a refusal.
  open_how how{};
  how.flags = O_PATH;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long probe = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  bool linksOnTheWay = probe >= 0;
  if (probe >= 0) ::close(static_cast<int>(probe));

  struct Case {
    std::string path;
    const char* content;  // nullptr: refused
  };
  const Case cases[] = {
      {dir / "plain", "plain bytes"},
      {dir / "sub/inner", "inner bytes"},
      {dir / "link", nullptr},
      {dir / "sub", nullptr},
      {dir / "fifo", nullptr},
      {"/dev/null", nullptr},
      {dir / "missing", nullptr},
      {"relative/name", nullptr},
      {dir / "sublink/inner", linksOnTheWay ? nullptr : "inner bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    sys::Fd fd = userFiles::openOwn(c.path, why);
    if (c.content) {
      ASSERT_TRUE(fd.valid()) << why;
      EXPECT_EQ(readAll(fd.get()), c.content);
    } else {
      EXPECT_FALSE(fd.valid());
      EXPECT_FALSE(why.empty());
    }
  }
}

// Only root can take on another user, so the test has two forms: as root it compares what nobody
// can and cannot open, otherwise it checks the refusal and ends there.
TEST(UserFiles, TakeTheRightsOfTheUserNamed) {
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  writeFile(dir / "rootonly", "secret", 0600);
  writeFile(dir / "everyone", "for all", 0644);
  writeFile(dir / "nobodys", "nobody's", 0600);
  std::string why;
  if (::geteuid() != 0) {
    // The file is readable by everyone, so the refusal is about the missing right to change user
    // and not about the file.
    EXPECT_FALSE(userFiles::openAs(nobody->pw_uid, dir / "everyone", why).valid());
    EXPECT_EQ(why, "the daemon cannot take another user's rights");
    return;
  }
  // Giving a file away needs root, so this comes after the early return above.
  ASSERT_EQ(::chown((dir / "nobodys").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  struct Case {
    std::string path;
    const char* content;
  };
  // The first file belongs to root with mode 0600 and must stay closed to nobody. The last has the
  // same mode but belongs to nobody, so it opens.
  const Case cases[] = {
      {dir / "rootonly", nullptr},
      {dir / "everyone", "for all"},
      {dir / "nobodys", "nobody's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sys::Fd fd = userFiles::openAs(nobody->pw_uid, c.path, why);
    EXPECT_EQ(fd.valid(), c.content != nullptr) << why;
    if (fd.valid()) {
      EXPECT_EQ(readAll(fd.get()), c.content);
    }
  }
  // A user ID the system does not know is nobody to take rights from.
  uid_t unknown = 54321;
  while (::getpwuid(unknown)) ++unknown;
  // The loop above counts up from 54321 to an ID without an account. The file is again one that
  // everyone may read, so only the unknown user can be the cause.
  EXPECT_FALSE(userFiles::openAs(unknown, dir / "everyone", why).valid());
  EXPECT_EQ(why, "the user is not known");
}
